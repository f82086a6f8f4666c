// A backend that does nothing: every operation answers `answer` (by default the empty result)
// and the root's id is `root`. Tests derive from it and override only what they look at.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/Connection.h"

namespace fmtest {

class StubConnection : public fm::Connection {
 public:
  explicit StubConnection(std::string root_id = {}, fm::ConnectionResult result = {})
      : root(std::move(root_id)), answer(std::move(result)) {}
  void ensure_authorization() override {}
  fm::ConnectionResult listdir(const std::string&, const std::string&, std::vector<fm::RepoObject>&) override {
    return answer;
  }
  fm::ConnectionResult download(const std::string&, const std::string&, char*, int64_t, int64_t, int64_t,
                                int&) override {
    return answer;
  }
  void close(const std::string&) override {}
  fm::ConnectionResult mkdir(const std::string&, const std::string&, int) override { return answer; }
  fm::ConnectionResult upload(const std::string&, const std::string&, const std::string&,
                              std::shared_ptr<fm::CacheFD>, std::atomic<bool>*) override {
    return answer;
  }
  fm::ConnectionResult rename(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&, bool) override {
    return answer;
  }
  fm::ConnectionResult unlink(const std::string&, const std::string&, bool) override { return answer; }
  std::pair<uint64_t, uint64_t> usage() override { return {0, 0}; }
  std::string root_object_id() override { return root; }

  std::string root;
  fm::ConnectionResult answer;
};

}  // namespace fmtest
