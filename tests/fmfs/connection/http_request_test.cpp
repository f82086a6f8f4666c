// The request engine against a loopback server that records what arrives: URLs and query
// strings, headers, bodies, streamed multipart bodies, redirects, refusals and time-outs; TLS
// with the test CA; FTP with and without TLS.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "connection/HTTPConnection.h"
#include "services/Nativity.h"
#include "http_test_support.h"

namespace fm {
namespace {

using fmtest::RecordingServer;
using fmtest::TestHTTPConnection;

std::vector<std::string> prompts;
std::mutex prompts_mutex;
// Copies exactly length bytes, so the text need not end in a NUL; the mutex guards prompts against
// readers in messages().
void record_prompt(const char* text, unsigned long length) {
  std::lock_guard<std::mutex> lock(prompts_mutex);
  prompts.emplace_back(text, static_cast<size_t>(length));
}

// While alive, it routes prompts to record_prompt and swaps its own Nativity channel into the
// global nativity pointer. The destructor puts the previous channel back before removing the
// callback, so one test's capture doesn't carry into the next.
class PromptCapture {
 public:
  PromptCapture() {
    prompts.clear();
    set_prompt_callback(&record_prompt);
    // exchange returns the channel that was installed, which is kept for the destructor to
    // restore.
    previous_ = nativity.exchange(&channel_);
  }
  ~PromptCapture() {
    nativity = previous_;
    set_prompt_callback(nullptr);
  }
  // Returns a copy taken under the lock, so the caller can read it while more prompts arrive.
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(prompts_mutex);
    return prompts;
  }

 private:
  Nativity channel_{"/mnt", "ENGINE-T", nullptr, ""};
  Nativity* previous_ = nullptr;
};

// Each case builds on a fresh request to the server's root, then checks the last request the
// server recorded. The default handler answers 200 "ok", which every case also expects.
TEST(HTTPRequest, QueryHeadersAndBodiesArriveAsBuilt) {
  RecordingServer server;
  TestHTTPConnection conn;

  struct Case {
    const char* name;
    std::function<void(HTTPConnectionRequest&)> build;
    std::function<void(const fmtest::RecordedRequest&)> check;
  };
  const std::vector<Case> cases = {
      {"query: names ascending, empty value bare, space escaped, slashes kept",
       [](HTTPConnectionRequest& r) {
         r.url += "/bucket";
         // These go out with names ascending whatever the order here: delimiter, list-type,
         // prefix. The empty list-type value is sent as the bare name, and "a b/c" becomes
         // a%20b/c.
         r.query = {{"prefix", "a b/c"}, {"delimiter", "/"}, {"list-type", ""}};
       },
       [](const fmtest::RecordedRequest& got) {
         EXPECT_EQ(got.target, "/bucket?delimiter=/&list-type&prefix=a%20b/c");
         EXPECT_EQ(got.method, "GET");
       }},
      {"# in a path is sent as %23",
       [](HTTPConnectionRequest& r) { r.url += "/a#b.txt"; },
       [](const fmtest::RecordedRequest& got) { EXPECT_EQ(got.target, "/a%23b.txt"); }},
      {"JSON body: compact, with its headers",
       [](HTTPConnectionRequest& r) {
         r.url += "/json";
         r.method = "POST";
         // Given b before a, the body comes out as {"a":"é","b":1}: keys sorted, no spaces, and é
         // kept as UTF-8.
         r.json_body = {{"b", 1}, {"a", "é"}};
       },
       [](const fmtest::RecordedRequest& got) {
         EXPECT_EQ(got.body, "{\"a\":\"é\",\"b\":1}");
         EXPECT_EQ(got.header("Accept"), "application/json");
         EXPECT_EQ(got.header("charsets"), "utf-8");
         EXPECT_EQ(got.header("Content-Type"), "application/json");
       }},
      {"text body with caller's headers and content type; no Expect",
       [](HTTPConnectionRequest& r) {
         r.url += "/put";
         r.method = "PUT";
         // The check below shows that even a 200000-byte body goes without an Expect header.
         r.body = std::string(200000, 'x');
         r.content_type = "text/xml";
         r.headers["X-Note"] = "a:b";
       },
       [](const fmtest::RecordedRequest& got) {
         EXPECT_EQ(got.method, "PUT");
         EXPECT_EQ(got.body, std::string(200000, 'x'));
         EXPECT_EQ(got.header("Content-Type"), "text/xml");
         EXPECT_EQ(got.header("X-Note"), "a:b");
         EXPECT_FALSE(got.has_header("Expect"));
       }},
      {"DELETE without a body sends an empty one",
       [](HTTPConnectionRequest& r) {
         r.url += "/gone";
         r.method = "DELETE";
       },
       [](const fmtest::RecordedRequest& got) {
         EXPECT_EQ(got.method, "DELETE");
         // An empty body still carries an explicit Content-Length of 0, here and for the POST case
         // below.
         EXPECT_EQ(got.header("Content-Length"), "0");
         EXPECT_EQ(got.body, "");
       }},
      {"POST without a body sends an empty one",
       [](HTTPConnectionRequest& r) {
         r.url += "/post";
         r.method = "POST";
       },
       [](const fmtest::RecordedRequest& got) {
         EXPECT_EQ(got.method, "POST");
         EXPECT_EQ(got.header("Content-Length"), "0");
       }},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    HTTPConnectionRequest request(server.url(), {});
    c.build(request);
    HTTPConnectionResponse response = conn._perform(request, 0, 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.success, 1);
    EXPECT_EQ(response.body, "ok");
    c.check(server.last());
  }
}

// A 404 still yields its body and headers, with success 0. Of two Set-Cookie headers the first is
// kept, the same rule WriteHeaderCallback shows.
TEST(HTTPRequest, ResponseHeadersKeepTheirFirstOccurrence) {
  RecordingServer server;
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "first=1");
    res.headers.emplace("Set-Cookie", "second=2");
    res.set_header("X-Note", "a:b");
    res.status = 404;
    res.set_content("missing \"thing\"", "text/plain");
  });
  TestHTTPConnection conn;
  auto response = conn._perform(HTTPConnectionRequest(server.url() + "/h", {}), 0, 0);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.success, 0);
  EXPECT_EQ(response.body, "missing \"thing\"");
  EXPECT_EQ(response.headers["Set-Cookie"], "first=1");
  EXPECT_EQ(response.headers["X-Note"], "a:b");
}

// Streams preamble, file and trailer as one body, twice. Without a content_length the body goes
// out chunked and the engine supplies its own Content-Type with the boundary quoted. With
// content_length set to the sum of the three parts, the server sees that Content-Length and no
// Transfer-Encoding.
TEST(HTTPRequest, StreamedMultipartBodies) {
  RecordingServer server;
  TestHTTPConnection conn;
  fmtest::TempDir dir;
  const std::string content = fmtest::random_bytes(300000, 7);
  fmtest::write_file(dir / "f.bin", content);
  const std::string preamble = std::string("--") + MULTIPART_BOUNDARY + "\r\nContent-Type: application/json\r\n\r\n{}\r\n--" +
                               MULTIPART_BOUNDARY + "\r\n\r\n";
  const std::string trailer = std::string("\r\n--") + MULTIPART_BOUNDARY + "--";

  for (bool known_length : {false, true}) {
    SCOPED_TRACE(known_length ? "known length" : "chunked");
    // The CacheFD hands the upload its descriptor, size and path; the test itself closes the
    // descriptor once the transfer is over.
    auto fd = std::make_shared<CacheFD>();
    fd->fd = ::open((dir / "f.bin").c_str(), O_RDONLY);
    fd->size = content.size();
    fd->path = (dir / "f.bin").string();
    HTTPUploadHandle upload("/f.bin", nullptr);
    upload.source = fd;
    upload.preamble = preamble;
    upload.trailer = trailer;
    HTTPConnectionRequest request(server.url() + "/upload", {});
    request.method = "POST";
    request.upload_handle = &upload;
    if (known_length) {
      // With the 300000-byte file, the declared length is preamble.size() + 300000 +
      // trailer.size().
      request.content_length = static_cast<int64_t>(preamble.size() + content.size() + trailer.size());
      request.content_type = std::string("multipart/related; boundary=") + MULTIPART_BOUNDARY;
    }
    auto response = conn._perform(request, 0, 0);
    ::close(static_cast<int>(fd->fd));
    EXPECT_EQ(response.success, 1);
    auto got = server.last();
    // EXPECT_TRUE on == keeps a failure from printing bodies of over 300000 bytes.
    EXPECT_TRUE(got.body == preamble + content + trailer);
    EXPECT_FALSE(got.has_header("Expect"));
    // sent counts only the file's bytes, not the preamble or the trailer.
    EXPECT_EQ(upload.sent, content.size());
    if (known_length) {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(preamble.size() + content.size() + trailer.size()));
      EXPECT_FALSE(got.has_header("Transfer-Encoding"));
    } else {
      EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
      EXPECT_EQ(got.header("Content-Type"), std::string("multipart/related;boundary=\"") + MULTIPART_BOUNDARY + "\"");
    }
  }
}

TEST(HTTPRequest, WholeFileUploadStartsAtTheFirstByteOnEveryTry) {
  // A record left at its end by an earlier try must not give an empty or truncated body.
  RecordingServer server;
  TestHTTPConnection conn;
  fmtest::TempDir dir;
  const std::string content = fmtest::random_bytes(50000, 3);
  fmtest::write_file(dir / "f.bin", content);
  // Both attempts share this one CacheFD and its descriptor, each with a fresh upload handle, so
  // success on the second shows the position left by the first read isn't used.
  auto fd = std::make_shared<CacheFD>();
  fd->fd = ::open((dir / "f.bin").c_str(), O_RDONLY);
  fd->size = content.size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    HTTPUploadHandle upload("/f.bin", nullptr);
    upload.source = fd;
    HTTPConnectionRequest request(server.url() + "/again", {});
    request.method = "PUT";
    request.content_type = "application/octet-stream";
    request.content_length = static_cast<int64_t>(content.size());
    request.upload_handle = &upload;
    EXPECT_EQ(conn._perform(request, 0, 0).success, 1);
    EXPECT_TRUE(server.last().body == content) << "attempt " << attempt;
  }
  ::close(static_cast<int>(fd->fd));
}

// auth_kind 0 with an access token makes requests carry "Bearer tok-123". A 302 is followed with
// the query sent again, and a 307 is returned unfollowed. A self-redirect stops after
// kMaxRedirects follow-ups. A 301 to the other server, on another port and so another origin, is
// followed without the Authorization header.
TEST(HTTPRequest, RedirectsAreBoundedAndCarryCredentialsOnlyToTheirOrigin) {
  RecordingServer server;
  RecordingServer other;
  TestHTTPConnection conn;
  conn.auth_kind = 0;
  conn.access_token = "tok-123";
  const std::string base = server.url();
  server.on([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/302") {
      res.set_redirect(base + "/target", 302);
    } else if (req.path == "/307") {
      res.set_redirect(base + "/target", 307);
    } else if (req.path == "/loop") {
      res.set_redirect(base + "/loop", 302);
    } else if (req.path == "/away") {
      res.set_redirect(other.url() + "/elsewhere", 301);
    } else {
      res.set_content("target body", "text/plain");
    }
  });

  auto followed = conn._perform(HTTPConnectionRequest(base + "/302", {{"q", "1"}}), 1, 0);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "target body");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/target?q=1");  // the query goes along again
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-123");

  server.clear();
  auto kept = conn._perform(HTTPConnectionRequest(base + "/307", {}), 1, 0);
  EXPECT_EQ(kept.status, 307);
  // One request only: the 307 was not followed.
  EXPECT_EQ(server.count(), 1u);

  server.clear();
  auto loop = conn._perform(HTTPConnectionRequest(base + "/loop", {}), 1, 0);
  EXPECT_EQ(loop.status, 302);
  EXPECT_EQ(loop.success, 0);
  // The first request plus kMaxRedirects follow-ups; the last 302 is then returned, with success
  // 0.
  EXPECT_EQ(server.count(), static_cast<size_t>(kMaxRedirects + 1));

  server.clear();
  auto away = conn._perform(HTTPConnectionRequest(base + "/away", {}), 1, 0);
  EXPECT_EQ(away.status, 200);
  // The first hop, to the same origin, still carried the token.
  EXPECT_EQ(server.last().header("Authorization"), "Bearer tok-123");
  ASSERT_EQ(other.count(), 1u);
  EXPECT_FALSE(other.last().has_header("Authorization"));
}

TEST(HTTPRequest, UnauthorizedConnectionSendsNothing) {
  RecordingServer server;
  TestHTTPConnection conn;
  conn.auth_kind = 3;  // a kind whose authorization obtains nothing
  conn.authorized = 0;
  // The 401 is produced without any request reaching the server.
  auto response = conn._perform(HTTPConnectionRequest(server.url() + "/x", {}), 1, 0);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.success, 0);
  EXPECT_EQ(server.count(), 0u);
}

TEST(HTTPRequest, RefusedConnectionMarksTheEngineOfflineUntilTheNextSuccess) {
  int closed_port = 0;
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port is left at 0, so bind picks a free port, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    closed_port = ntohs(addr.sin_port);
    ::close(s);  // bound once, never listening: connections are refused
  }
  TestHTTPConnection conn;
  // Set to 1 first so the drop to 0 comes from the refusal; the answered request below sets it
  // back to 1.
  fmfs_online = 1;
  auto refused = conn._perform(HTTPConnectionRequest("http://127.0.0.1:" + std::to_string(closed_port) + "/x", {}), 0, 0);
  EXPECT_EQ(refused.status, kTransportFailureStatus);
  EXPECT_EQ(refused.success, 0);
  // ConnectionResult maps kTransportFailureStatus to the transport kind.
  EXPECT_EQ(ConnectionResult(refused.status, refused.body).kind, result_kind::transport);
  EXPECT_EQ(fmfs_online.load(), 0);

  RecordingServer server;
  auto answered = conn._perform(HTTPConnectionRequest(server.url() + "/x", {}), 0, 0);
  EXPECT_EQ(answered.success, 1);
  EXPECT_EQ(fmfs_online.load(), 1);
}

TEST(HTTPRequest, StalledTransferEndsThroughTheLowSpeedRule) {
  // Headers arrive, then nothing: the transfer ends after 30 seconds below 30 bytes a second
  // (there is no overall time-out that would cut off a slow but moving transfer).
  std::atomic<bool> release{false};  // outlives the server, whose handler reads it
  RecordingServer server;
  server.on([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      // The handler holds the response for up to 450 × 100 ms = 45 s, or until release. The
      // 44-second bound below is under that, so ending in time shows the engine ended the
      // transfer, not the server.
      for (int i = 0; i < 450 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    });
  });
  TestHTTPConnection conn;
  auto start = std::chrono::steady_clock::now();
  auto response = conn._perform(HTTPConnectionRequest(server.url() + "/stall", {}), 0, 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // Lets the handler thread stop sleeping, so the server can shut down without waiting out the 45
  // seconds.
  release = true;
  EXPECT_EQ(response.status, kTransportFailureStatus);
  // 29 to 44 seconds: the 30-second low-speed window with some slack on either side.
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_LT(waited, std::chrono::seconds(44));
}

TEST(HTTPRequest, HttpsChecksTheServerAgainstTheConfiguredCA) {
  RecordingServer server(/*tls=*/true);
  TestHTTPConnection conn;
  auto ok = conn._perform(HTTPConnectionRequest(server.url("localhost") + "/secure", {}), 0, 0);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");

  // Without the test CA the same server is refused: checks are on.
  ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", "/nonexistent-ca.pem", 1);
  auto refused = conn._perform(HTTPConnectionRequest(server.url("localhost") + "/secure", {}), 0, 0);
  ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
  EXPECT_EQ(refused.status, kTransportFailureStatus);
}

TEST(HTTPRequest, HttpsRedirectToPlainHttpIsNotFollowed) {
  RecordingServer secure(/*tls=*/true);
  RecordingServer plain;
  secure.on([&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url() + "/x", 302); });
  TestHTTPConnection conn;
  // The 302 is returned as it is, and the plain server gets no request.
  auto response = conn._perform(HTTPConnectionRequest(secure.url("localhost") + "/go", {}), 0, 0);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(plain.count(), 0u);
}

// --- FTP ---

class FTPRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips every test of the fixture when either FTP peer isn't running.
    if (!fmtest::peer_running("ftp") || !fmtest::peer_running("ftps")) GTEST_SKIP() << "FTP peers not installed";
  }
  // Builds an FTP connection with auth_kind 14 and user fmuser. ftp_security is either "ENC_REQ",
  // which the tests below show requires TLS, or empty. The default password is the one the peers
  // accept; the wrong one gives 401 below.
  static std::unique_ptr<TestHTTPConnection> connection(const std::string& security, const std::string& password = "fmpass") {
    auto conn = std::make_unique<TestHTTPConnection>();
    conn->auth_kind = 14;
    conn->http_username = "fmuser";
    conn->http_password = password;
    conn->ftp_security = security;
    return conn;
  }
  static std::string ftp_url(const std::string& peer) {
    return "ftp://127.0.0.1:" + std::to_string(fmtest::peer_port(peer)) + "/";
  }
};

TEST_F(FTPRequest, RequiredTlsIsUsedOnEveryRequest) {
  // The TLS peer refuses every login and transfer that is not under TLS.
  auto root = fmtest::peer_state_dir("ftps") / "root";
  fmtest::write_file(root / "pub" / "listed.txt", "hello");
  auto conn = connection("ENC_REQ");
  // The TLS peer is logged into as anonymous, replacing fmuser.
  conn->http_username = "anonymous";

  // A listing without a command.
  auto listing = conn->_perform(HTTPConnectionRequest(ftp_url("ftps") + "pub/", {}), 1, 0);
  // A URL ending in "/" returns the directory listing as the body.
  EXPECT_EQ(listing.success, 1);
  EXPECT_NE(listing.body.find("listed.txt"), std::string::npos);

  // An upload through the read callback.
  fmtest::TempDir dir;
  const std::string content = fmtest::random_bytes(100000, 11);
  fmtest::write_file(dir / "up.bin", content);
  auto fd = std::make_shared<CacheFD>();
  fd->fd = ::open((dir / "up.bin").c_str(), O_RDONLY);
  fd->size = content.size();
  HTTPUploadHandle upload("/pub/up.bin", nullptr);
  upload.source = fd;
  HTTPConnectionRequest put(ftp_url("ftps") + "pub/up.bin", {});
  // Method FTP with an upload handle sends the file through the read callback to the URL's path.
  put.method = "FTP";
  put.upload_handle = &upload;
  EXPECT_EQ(conn->_perform(put, 1, 0).success, 1);
  ::close(static_cast<int>(fd->fd));
  EXPECT_TRUE(fmtest::read_file(root / "pub" / "up.bin") == content);

  // A command request.
  HTTPConnectionRequest remove(ftp_url("ftps"), {});
  remove.method = "FTP";
  remove.ftp_command = "DELE pub/up.bin";
  remove.headers.clear();
  conn->_perform(remove, 1, 0);
  // The command's response isn't checked; the file's absence shows DELE ran over the TLS
  // connection.
  EXPECT_FALSE(std::filesystem::exists(root / "pub" / "up.bin"));

  // The same listing without TLS is refused by that server.
  auto clear = connection("");
  clear->http_username = "anonymous";
  // The same anonymous listing with ftp_security empty fails against the TLS-only peer.
  EXPECT_EQ(clear->_perform(HTTPConnectionRequest(ftp_url("ftps") + "pub/", {}), 1, 0).success, 0);
}

TEST_F(FTPRequest, PlainFtpAndItsRefusals) {
  fmtest::write_file(fmtest::peer_state_dir("ftp") / "root" / "plain.txt", "x");
  auto plain = connection("");
  auto listing = plain->_perform(HTTPConnectionRequest(ftp_url("ftp"), {}), 1, 0);
  EXPECT_EQ(listing.success, 1);
  EXPECT_NE(listing.body.find("plain.txt"), std::string::npos);

  // The capture starts after the successful listing, so only the two refusals below post prompts,
  // in call order.
  PromptCapture capture;
  auto required = connection("ENC_REQ");
  auto no_tls = required->_perform(HTTPConnectionRequest(ftp_url("ftp"), {}), 1, 0);
  EXPECT_EQ(no_tls.success, 0);
  EXPECT_NE(no_tls.status, 200);  // a refusal is never reported as an answer

  auto wrong = connection("", "not-the-password");
  auto denied = wrong->_perform(HTTPConnectionRequest(ftp_url("ftp"), {}), 1, 0);
  EXPECT_EQ(denied.success, 0);
  // Wrong credentials are reported as 401.
  EXPECT_EQ(denied.status, 401);

  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  // Each message joins the id ENGINE-T, the FERRYMOUNT_CONNECT_FAILURE tag and the reason with
  // colons.
  EXPECT_EQ(messages[0], "ENGINE-T:FERRYMOUNT_CONNECT_FAILURE:This server doesn't support TLS/SSL connections");
  EXPECT_EQ(messages[1], "ENGINE-T:FERRYMOUNT_CONNECT_FAILURE:Invalid credentials");
}

}  // namespace
}  // namespace fm
