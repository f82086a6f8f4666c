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
#include "engine/ThreadPool.h"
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

  explicit RecordingServer(bool tls = false) {
    if (tls) {
      server_ = std::make_unique<httplib::SSLServer>(test_server_cert().c_str(), test_server_key().c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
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
    server_->Get(".*", record);
    server_->Post(".*", record);
    server_->Put(".*", record);
    server_->Delete(".*", record);
    server_->Patch(".*", record);
    server_->Options(".*", record);
    server_->set_keep_alive_max_count(100000);
    server_->new_task_queue = [] { return new httplib::ThreadPool(40); };
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    server_->stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  void on(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(dynamic_cast<httplib::SSLServer*>(server_.get()) ? "https" : "http") + "://" + host + ":" +
           std::to_string(port_);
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
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  Handler handler_;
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

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

// The folder in which a running peer keeps its state ($FM_PEER_DIR/NAME).
inline std::filesystem::path peer_state_dir(const std::string& name) {
  const char* dir = std::getenv("FM_PEER_DIR");
  return std::filesystem::path(dir ? dir : ".") / name;
}

}  // namespace fmtest
