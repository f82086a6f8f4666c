// The services' token endpoints and account lookups on one HTTPS server on 127.0.0.1 (test CA):
// every request is recorded; each route answers what the test scripted for it.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/test_support.h"

namespace fmtest::signin {

// Runs the event loop until `f` holds or `limitMs` passes; the last answer of `f`.
template <typename F>
bool settle(F f, int limitMs = 30000) {
  QElapsedTimer t;
  t.start();
  while (!f() && t.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return f();
}

struct Seen {
  std::string method, path, body, authorization, contentType;
};

struct Answer {
  int status = 200;
  std::string type = "application/json";
  std::string body = "{}";
};

class TokenFake {
 public:
  // `more` adds routes of the test's own before the server takes connections.
  explicit TokenFake(const std::function<void(httplib::Server&)>& more = {}) {
    for (const char* path : {"/oauth2/token", "/o/oauth2/token", "/common/oauth2/token", "/2/users/get_account"}) {
      server_.http().Post(path, [this](const httplib::Request& req, httplib::Response& res) { answer("POST", req, res); });
    }
    for (const char* path : {"/oauth2/v1/userinfo", "/2.0/users/me", "/v1.0/me/drive",
                             "/v1.0/sites/root/sharepointIds/siteUrl"}) {
      server_.http().Get(path, [this](const httplib::Request& req, httplib::Response& res) { answer("GET", req, res); });
    }
    if (more) more(server_.http());
    server_.start();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

  // Points every sign-in service of the settings at this server.
  void route() const {
    setenv("FERRYMOUNT_TLS_CA_BUNDLE", test_ca_file().c_str(), 1);
    for (const char* role : {"MICROSOFT_LOGIN", "MICROSOFT_GRAPH", "BOX_API", "DROPBOX_API", "GOOGLE_ACCOUNTS",
                             "GOOGLE_API"}) {
      setenv((std::string("FERRYMOUNT_SERVICE_") + role).c_str(), base().c_str(), 1);
    }
  }

  void script(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(m_);
    answers_[path] = std::move(answer);
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    seen_.clear();
    answers_.clear();
  }

 private:
  void answer(const char* method, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m_);
    seen_.push_back({method, req.path, req.body, req.get_header_value("Authorization"),
                     req.get_header_value("Content-Type")});
    const Answer a = answers_.count(req.path) ? answers_[req.path] : Answer{404, "application/json", "{}"};
    res.status = a.status;
    res.set_content(a.body, a.type);
  }

  std::mutex m_;
  std::vector<Seen> seen_;
  std::map<std::string, Answer> answers_;
  LoopbackServer server_{"token fake"};  // last: it stops before the records go
};

}  // namespace fmtest::signin
