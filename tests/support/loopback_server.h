// A server on 127.0.0.1 for the fakes and recorders of the tests: HTTPS with the test CA's server
// certificate (or plain HTTP), listening on a port of its own on a thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace fmtest {

// The owner sets its routes (and any other server settings) on http(), then calls start().
// The destructor stops the server and waits for its thread; an owner whose handlers use its other
// members declares the LoopbackServer after them, so that it stops before they go away.
class LoopbackServer {
 public:
  // `name` says whose server it is in the errors of start().
  explicit LoopbackServer(std::string name, bool tls = true) : name_(std::move(name)), tls_(tls) {
    if (tls) {
      server_ = std::make_unique<httplib::SSLServer>(test_server_cert().c_str(), test_server_key().c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
  }
  ~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return *server_; }

  // Listens on a free port and returns once the server takes connections.
  void start() {
    if (!server_->is_valid()) throw std::runtime_error(name_ + " has no certificate; run through ctest");
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error(name_ + " cannot listen");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  bool tls() const { return tls_; }

 private:
  std::string name_;
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = true;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace fmtest
