// Many threads sending requests at once: every body comes back intact and no pooled handle is
// ever in two transfers at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "connection/HTTPConnection.h"
#include "http_test_support.h"

namespace fm {
namespace {

TEST(HTTPConcurrency, ThirtyTwoThreadsOfOneHundredRequests) {
  constexpr int kThreads = 32;
  constexpr int kRequests = 100;
  fmtest::RecordingServer server;
  server.on([](const httplib::Request& req, httplib::Response& res) {
    // The body names the request and grows with it, so a mixed-up transfer cannot pass.
    std::string body = req.path + "|" + req.body + "|";
    body.append(static_cast<size_t>(req.path.size() * 97 % 5000), '#');
    res.set_content(body, "text/plain");
  });
  fmtest::TestHTTPConnection conn;

  struct Use {
    CURL* handle;
    std::chrono::steady_clock::time_point start, end;
  };
  std::vector<std::vector<Use>> uses(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        HTTPConnectionRequest request(server.url() + "/t" + std::to_string(t) + "/r" + std::to_string(i), {});
        request.method = i % 2 ? "POST" : "GET";
        if (i % 2) request.body = "payload-" + std::to_string(t) + "-" + std::to_string(i);
        std::string expected = "/t" + std::to_string(t) + "/r" + std::to_string(i) + "|" + request.body + "|";
        expected.append(static_cast<size_t>((expected.find('|')) * 97 % 5000), '#');
        Use use{request.curl, std::chrono::steady_clock::now(), {}};
        HTTPConnectionResponse response = conn._perform(request, 0, 0);
        use.end = std::chrono::steady_clock::now();
        uses[t].push_back(use);
        if (response.status != 200 || response.body != expected) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.count(), static_cast<size_t>(kThreads * kRequests));

  // A request holds its handle from construction to destruction, and the transfer runs inside
  // that span: two spans of one handle on different threads must not overlap.
  std::map<CURL*, std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>> spans;
  for (const auto& per_thread : uses) {
    for (const auto& use : per_thread) spans[use.handle].emplace_back(use.start, use.end);
  }
  int overlaps = 0;
  for (auto& [handle, list] : spans) {
    std::sort(list.begin(), list.end());
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i].first < list[i - 1].second) ++overlaps;
    }
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_LE(spans.size(), static_cast<size_t>(kThreads + 2));  // handles are reused, not made per request
}

TEST(HTTPConcurrency, ParallelDownloadsOfOneFile) {
  // Readers of one path share its transfer; each gets its own bytes right.
  const std::string data = fmtest::random_bytes(3 * 1048576 + 100, 77);
  fmtest::RecordingServer server;
  server.on([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(data, "application/octet-stream");
  });
  fmtest::TestHTTPConnection conn(server.url());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        int64_t offset = (t * 131071 + i * 65537) % static_cast<int64_t>(data.size() - 70000);
        std::string buf(70000, '\0');
        int out = 0;
        auto result = conn.download("/f", "", buf.data(), offset, 70000, static_cast<int64_t>(data.size()), out);
        if (result.kind != result_kind::success || out != 70000 || buf != data.substr(static_cast<size_t>(offset), 70000)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  conn.close("/f");
}

}  // namespace
}  // namespace fm
