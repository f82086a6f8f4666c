// Settings that the system would otherwise build in: every service host and base URL (by role),
// the CA bundle for TLS, and the OAuth client identifiers and secrets. Each has its real value
// as the default and can be overridden
//   1. by an environment variable: FERRYMOUNT_ plus the key in upper case with every
//      character that is not a letter or digit turned into "_"
//      ("service.aws.s3" -> FERRYMOUNT_SERVICE_AWS_S3), then
//   2. by the settings file: a JSON object of key -> string in settings.json of the config
//      folder (fm::folders::config()), or the file named by FERRYMOUNT_SETTINGS_FILE.
// A settings file that exists but cannot be read or parsed, or holds a non-string value, is an
// error that names the file (and the key); it never falls back silently.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace fm::settings {

class Error : public std::runtime_error {
 public:
  Error(const std::string& file, const std::string& key, const std::string& what);
  const std::string& file() const { return file_; }
  const std::string& key() const { return key_; }

 private:
  std::string file_;
  std::string key_;
};

// The value of a known key (see the table in settings.cpp). Throws Error for an unknown key
// or a bad settings file.
std::string get(const std::string& key);

// Base URL or host of a service by role, e.g. service("aws.s3"): the same as get("service." + role).
std::string service(const std::string& role);

// Path of a CA bundle for TLS peers (key "tls.ca_bundle"); empty means the system's store.
std::string ca_bundle();

// Every known key with its built-in default.
const std::map<std::string, std::string>& defaults();

// The environment variable that overrides a key.
std::string env_name(const std::string& key);

// Forget the cached settings file (tests that rewrite it).
void reload();

}  // namespace fm::settings
