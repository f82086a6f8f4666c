// The HTTP connection's records: the handle pool, request copies, response defaults, the mount
// prefix, and the header and query helpers of the request engine.
#include <gtest/gtest.h>

#include <algorithm>

#include "connection/HTTPConnection.h"
#include "http_test_support.h"

namespace fm {
namespace {

// Reads the queue size under the queue's mutex, the same lock the tests below take when they touch
// the queue directly.
size_t pool_size() {
  std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
  return curl_handle_queue.size();
}

// The test empties the pool first, so the counts below start from zero whatever earlier tests
// left. The cases then show two things: the pool doesn't hand out its only queued handle, and a
// handle shared by copies is queued once.
TEST(HTTPRecords, PoolKeepsItsLastHandleAndReturnsEachOnce) {
  {
    std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
    // Each queued handle is freed with curl_easy_cleanup before the queue is cleared, because
    // clear alone would drop the pointers without freeing the handles.
    for (CURL* handle : curl_handle_queue) curl_easy_cleanup(handle);
    curl_handle_queue.clear();
  }
  CURL* first = nullptr;
  {
    HTTPConnectionRequest a;  // empty pool: a new handle
    EXPECT_EQ(pool_size(), 0u);
    // Kept so the next block can show that b does not get this handle back.
    first = a.curl;
    HTTPConnectionRequest copy = a;  // copies share the handle
    EXPECT_EQ(copy.curl, a.curl);
  }
  EXPECT_EQ(pool_size(), 1u);  // back once, though two copies let go
  {
    HTTPConnectionRequest b;  // one queued: it stays, b gets a new handle
    EXPECT_NE(b.curl, first);
    EXPECT_EQ(pool_size(), 1u);
  }
  ASSERT_EQ(pool_size(), 2u);
  CURL* older = nullptr;
  {
    std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
    // The front of the queue is the handle the next constructor takes when two or more are queued.
    older = curl_handle_queue.front();
  }
  HTTPConnectionRequest c(std::string("http://x/"), {{"k", "v"}});  // two queued: the older one
  EXPECT_EQ(c.curl, older);
  EXPECT_EQ(pool_size(), 1u);
  // The url-and-query constructor sets url and keeps the defaults: method GET, and content_length
  // -1, the value the streaming test leaves in place for its chunked upload.
  EXPECT_EQ(c.url, "http://x/");
  EXPECT_EQ(c.method, "GET");
  EXPECT_EQ(c.content_length, -1);
}

// Each _perform follows /r to /t, so one request object goes through three transfers of two hops
// each. Sorting the queue afterwards puts any repeated pointer next to its twin, and adjacent_find
// returns end only when no two neighbours are equal.
TEST(HTTPRecords, RepeatedTransfersOfOneRequestNeverQueueItsHandleTwice) {
  fmtest::RecordingServer server;
  fmtest::TestHTTPConnection conn;
  server.on([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/r") {
      res.set_redirect(server.url() + "/t", 302);
    } else {
      res.set_content("t", "text/plain");
    }
  });
  {
    HTTPConnectionRequest request(server.url() + "/r", {});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(conn._perform(request, 0, 0).body, "t");  // a caller's retries
  }
  std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
  std::vector<CURL*> handles(curl_handle_queue.begin(), curl_handle_queue.end());
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
}

TEST(HTTPRecords, ResponseAndConnectionDefaults) {
  HTTPConnectionResponse response;
  EXPECT_EQ(response.status, 200);
  // A fresh response reads status 200 but success 0, so status alone doesn't show that a transfer
  // succeeded.
  EXPECT_EQ(response.success, 0);

  fmtest::TestHTTPConnection conn;
  EXPECT_EQ(conn.redirect_uri, "http://127.0.0.1:28080/oauth");
  EXPECT_EQ(conn.usage(), (std::pair<uint64_t, uint64_t>(10000000000000ULL, 10000000000000ULL)));
  EXPECT_EQ(conn.cache_max_filesize(), 5000000000LL);
  EXPECT_EQ(conn.cache_max_size(), 10000000000LL);
  EXPECT_EQ(conn.preserves_mtime, 1);
}

TEST(HTTPRecords, MountPrefix) {
  fmtest::TestHTTPConnection conn;
  // With no mountpoint set, every path comes back unchanged.
  for (const char* path : {"/", "/a/b", "x"}) EXPECT_EQ(conn.prepend_mountpoint(path), path);
  conn.mountpoint = "/bucket/dir";
  // Once a mountpoint is set, "/" maps to the mountpoint itself, "/a/b" is appended as is, and "x"
  // is joined with no separator, giving "/bucket/dirx".
  EXPECT_EQ(conn.prepend_mountpoint("/"), "/bucket/dir");
  EXPECT_EQ(conn.prepend_mountpoint("/a/b"), "/bucket/dir/a/b");
  EXPECT_EQ(conn.prepend_mountpoint("x"), "/bucket/dirx");
}

TEST(HTTPRecords, HeaderLines) {
  struct Case {
    std::string line, name, value;
  };
  // The name ends at the first colon, so "a:b" and the FTP-style reply keep their later colons in
  // the value. Spaces after the colon are dropped but a tab and a trailing space stay, as "\tv "
  // shows, and the CRLF is removed.
  const std::vector<Case> cases = {
      {"Content-Type:   text/xml\r\n", "Content-Type", "text/xml"},
      {"X-Note: a:b\r\n", "X-Note", "a:b"},
      {"X-Tab:\tv \r\n", "X-Tab", "\tv "},
      {"530 Login incorrect: bad password\r\n", "530 Login incorrect", "bad password"},
  };
  for (const auto& c : cases) {
    HTTPConnectionResponse response;
    std::string line = c.line;
    // The callback returns size times count, here line.size(), which tells curl the whole line was
    // taken.
    EXPECT_EQ(WriteHeaderCallback(line.data(), 1, line.size(), &response), line.size());
    ASSERT_EQ(response.headers.count(c.name), 1u) << c.line;
    EXPECT_EQ(response.headers[c.name], c.value);
  }
  HTTPConnectionResponse response;
  // The status line and the blank end line add no entry, and a repeated name keeps its first
  // value, so only Set-Cookie with a=1 remains.
  for (std::string line : {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "Set-Cookie: b=2\r\n", "\r\n"}) {
    WriteHeaderCallback(line.data(), 1, line.size(), &response);
  }
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers["Set-Cookie"], "a=1");
}

TEST(HTTPRecords, QueryValueEscaping) {
  HTTPConnectionRequest request;
  // Unreserved characters and "/" pass through and a space becomes %20. "é" becomes its two UTF-8
  // bytes, %C3%A9, and each of &=?+ is escaped. The call needs a curl handle, taken here from a
  // fresh request.
  EXPECT_EQ(HTTPConnection::URLEscapeString(request.curl, "a b/c~d.e_f-g"), "a%20b/c~d.e_f-g");
  EXPECT_EQ(HTTPConnection::URLEscapeString(request.curl, "é&=?+"), "%C3%A9%26%3D%3F%2B");
  EXPECT_EQ(HTTPConnection::URLEscapeString(request.curl, ""), "");
}

}  // namespace
}  // namespace fm
