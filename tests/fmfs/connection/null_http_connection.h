// An HTTPConnection with no service behind it, for tests of the request layer: every backend
// operation fails and nothing is listed, so only the connection's own machinery runs.
#pragma once

#include <gtest/gtest.h>

#include "connection/HTTPConnection.h"

namespace fmtest {

class NullHTTPConnection : public fm::HTTPConnection {
 public:
  fm::ConnectionResult listdir(const std::string&, const std::string&, std::vector<fm::RepoObject>&) override {
    ++listings;
    return fm::ConnectionResultError();
  }
  fm::ConnectionResult mkdir(const std::string&, const std::string&, int) override {
    return fm::ConnectionResultError();
  }
  fm::ConnectionResult upload(const std::string&, const std::string&, const std::string&,
                              std::shared_ptr<fm::CacheFD>, std::atomic<bool>*) override {
    return fm::ConnectionResultError();
  }
  fm::ConnectionResult rename(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&, bool) override {
    return fm::ConnectionResultError();
  }
  fm::ConnectionResult unlink(const std::string&, const std::string&, bool) override {
    return fm::ConnectionResultError();
  }
  std::shared_ptr<fm::HTTPDownloadHandle> open(const std::string&, const std::string&, int64_t) override {
    return nullptr;
  }
  int listings = 0;
};

// The process keeps its pooled libcurl handles for ever; a test program frees them at its end
// so the leak checker sees only real leaks.
class DrainCurlPool : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(fm::curl_handle_queue_mutex);
    for (CURL* handle : fm::curl_handle_queue) curl_easy_cleanup(handle);
    fm::curl_handle_queue.clear();
  }
};
inline ::testing::Environment* const kDrainCurlPool = ::testing::AddGlobalTestEnvironment(new DrainCurlPool);

}  // namespace fmtest
