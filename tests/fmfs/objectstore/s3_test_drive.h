// Object-store drives for the tests, as the application starts them: options, the secret in the
// keyring (service = the drive's host, account = its access key id or user), set-up and
// authorization.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection/utils.h"
#include "objectstore/S3Connection.h"
#include "objectstore/SwiftConnection.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fmtest {

// Runs the aws command line against a running peer, with `key` as both access key id and secret.
inline RunResult aws_cli(const std::string& peer, const std::string& key, const std::vector<std::string>& args,
                         const std::string& input = {}) {
  std::vector<std::string> argv = {"env", "AWS_ACCESS_KEY_ID=" + key, "AWS_SECRET_ACCESS_KEY=" + key,
                                   "AWS_DEFAULT_REGION=us-east-1", "aws", "--endpoint-url", peer_url(peer)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

// `prefix` and `length` random characters, in lower case as bucket names must be.
inline std::string bucket_name(const std::string& prefix, int length = 8) {
  std::string name = prefix + fm::random_string(length);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The AWS service addresses (S3, regional and virtual-hosted S3, KMS) lead to `url`, whose host is
// "localhost", the AWS domain from then on; `extra` sets further variables.
inline void route_aws_to(const std::string& url, const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env = {
      {"FERRYMOUNT_SERVICE_AWS_DOMAIN", "localhost"},
      {"FERRYMOUNT_SERVICE_AWS_S3", url},
      {"FERRYMOUNT_SERVICE_AWS_S3_REGIONAL", url},
      {"FERRYMOUNT_SERVICE_AWS_S3_VIRTUAL_HOSTED", url + "/{bucket}"},
      {"FERRYMOUNT_SERVICE_AWS_KMS", url},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
}

template <class Drive = fm::S3Connection>
std::unique_ptr<Drive> s3_drive(const std::string& host, const std::string& key_id, const std::string& secret,
                                const std::map<std::string, std::string>& extra = {}) {
  EXPECT_EQ(fm::keychain::store(host, key_id, secret), fm::keychain::Status::ok);
  auto drive = std::make_unique<Drive>();
  drive->options = {{"id", "S3TEST-" + fm::random_string(8)}, {"type", "s3"}, {"host", host},
                    {"username", key_id}, {"boldsync", "1"}};
  for (const auto& [k, v] : extra) drive->options[k] = v;
  drive->finish_setup();
  drive->ensure_authorization();
  return drive;
}

// A Swift drive (type "swift" unless `options` says otherwise; "host" and "username" given).
inline std::unique_ptr<fm::SwiftConnection> swift_drive(const std::map<std::string, std::string>& options,
                                                        const std::string& secret, bool authorize = true) {
  auto drive = std::make_unique<fm::SwiftConnection>();
  drive->options = {{"id", "SWIFTTEST-" + fm::random_string(8)}, {"type", "swift"}, {"boldsync", "1"}};
  for (const auto& [k, v] : options) drive->options[k] = v;
  EXPECT_EQ(fm::keychain::store(drive->options["host"], drive->options["username"], secret),
            fm::keychain::Status::ok);
  drive->finish_setup();
  if (authorize) drive->ensure_authorization();
  return drive;
}

// A cache-file record for a local file, complete and ready to upload.
inline std::shared_ptr<fm::CacheFD> cache_fd_for(const std::string& file) {
  auto fd = std::make_shared<fm::CacheFD>();
  fd->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd->fd, 0) << file;
  fd->size = static_cast<uint64_t>(::lseek(static_cast<int>(fd->fd), 0, SEEK_END));
  fd->done_writing = 1;
  fd->path = file;
  fd->open_count = 1;
  return fd;
}

inline void close_cache_fd(fm::CacheFD& fd) {
  if (fd.fd > 0) ::close(static_cast<int>(fd.fd));
  fd.fd = 0;
}

inline std::vector<std::string> names_of(const std::vector<fm::RepoObject>& items, int isdir) {
  std::vector<std::string> names;
  for (const auto& o : items)
    if (o.isdir == isdir) names.push_back(o.name);
  return names;
}

}  // namespace fmtest
