// Shared by the HTTP connection tests: a loopback server that records every request it gets,
// and a minimal HTTP backend whose files live under one base URL.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection/HTTPConnection.h"
#include "services/ThreadPool.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace fmtest {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query string as sent
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

// An HTTP (or, with tls, HTTPS with the test CA's server certificate) server on 127.0.0.1.
// Every request is recorded, then answered by the current handler (default: 200 "ok").
class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit RecordingServer(bool tls = false) : server_("the recording server", tls) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({req.method, req.path, req.target, req.headers, req.body});
        handler = handler_;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.set_content("ok", "text/plain");
      }
    };
    httplib::Server& http = server_.http();
    http.Get(".*", record);
    http.Post(".*", record);
    http.Put(".*", record);
    http.Delete(".*", record);
    http.Patch(".*", record);
    http.Options(".*", record);
    http.set_keep_alive_max_count(100000);
    http.new_task_queue = [] { return new httplib::ThreadPool(40); };
    server_.start();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  void on(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  int port() const { return server_.port(); }
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(server_.tls() ? "https" : "http") + "://" + host + ":" + std::to_string(server_.port());
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  RecordedRequest last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  Handler handler_;
  LoopbackServer server_;  // last: stops before the state its handlers use goes away
};

// An HTTP backend whose file at path P is base_url + P. Already authorized, with HTTP basic
// authentication (kind 9) and no user name unless a test sets one.
class TestHTTPConnection : public fm::HTTPConnection {
 public:
  explicit TestHTTPConnection(std::string base = {}) : base_url(std::move(base)) {
    auth_kind = 9;
    authorized = 1;
    options["id"] = "ENGINE-T";
  }
  std::string base_url;

  std::shared_ptr<fm::HTTPDownloadHandle> open(const std::string& path, const std::string&,
                                               int64_t offset) override {
    opens++;
    auto handle = start_download(path, fm::HTTPConnectionRequest(base_url + path, {}), offset);
    std::lock_guard<std::mutex> lock(handles_mutex);
    handles.push_back(handle);
    return handle;
  }
  // Closes every download and waits until their transfers have ended (so none outlives the test).
  void finish_downloads() {
    std::vector<std::shared_ptr<fm::HTTPDownloadHandle>> all;
    {
      std::lock_guard<std::mutex> lock(handles_mutex);
      all.swap(handles);
    }
    for (auto& h : all) h->closed = true;
    for (int i = 0; i < 3000 && !fm::transfer_pool().idle(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TestHTTPConnection() override { finish_downloads(); }
  fm::ConnectionResult listdir(const std::string&, const std::string&, std::vector<fm::RepoObject>&) override {
    return fm::ConnectionResultSuccess();
  }
  fm::ConnectionResult mkdir(const std::string&, const std::string&, int) override { return {}; }
  fm::ConnectionResult upload(const std::string&, const std::string&, const std::string&,
                              std::shared_ptr<fm::CacheFD>, std::atomic<bool>*) override {
    return {};
  }
  fm::ConnectionResult rename(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&, bool) override {
    return {};
  }
  fm::ConnectionResult unlink(const std::string&, const std::string&, bool) override { return {}; }

  std::atomic<int> opens{0};
  std::mutex handles_mutex;
  std::vector<std::shared_ptr<fm::HTTPDownloadHandle>> handles;
};

}  // namespace fmtest
