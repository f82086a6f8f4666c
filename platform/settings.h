// Settings that the system would otherwise build in: every service host and base URL (by role),
// the CA bundle for TLS, and the OAuth client identifiers and secrets. Each has its real value
// as the default and can be overridden
//   1. by an environment variable: FERRYMOUNT_ plus the key in upper case with every
//      character that is not a letter or digit turned into "_"
//      ("service.aws.s3" -> FERRYMOUNT_SERVICE_AWS_S3), then
//   2. by the settings file: a JSON object of key -> string in settings.json of the config
//      folder (fm::folders::config()), or the file named by FERRYMOUNT_SETTINGS_FILE.
// A settings file that exists but cannot be read or parsed, or holds a non-string value, is an
// error that names the file (and the key); it never falls back silently. So is a key that the
// table does not know, in a call or in the file, and a FERRYMOUNT_SETTINGS_FILE that names no
// file. An environment variable that is set but empty counts as unset (as the XDG variables do).
//
// Key forms:
//   service.<family>.<role>          base URL, scheme and host without a trailing "/"
//                                    ("https://api.box.com"); callers append paths beginning "/"
//   service.<family>.domain and service.<family>.<role>_domain
//                                    a bare domain (no scheme), for host tests and host building
//   service.<family>.<role> holding "{region}" or "{bucket}": a template; expand it with
//                                    service(role, {{"region", r}})
//   oauth.<service>.client_id / .client_secret
//   oauth.loopback_redirect          the sign-in redirect the application serves itself
//   tls.ca_bundle                    path of a PEM bundle; empty means the system's store
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace fm::settings {

class Error : public std::runtime_error {
 public:
  // The message names the file and the key when they are given; `what` says what is wrong.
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

// A templated service address with its placeholders filled in:
// service("aws.kms", {{"region", "eu-west-1"}}) -> "https://kms.eu-west-1.amazonaws.com".
// A placeholder without a value is an Error naming the key.
std::string service(const std::string& role, const std::map<std::string, std::string>& values);

// Path of a CA bundle for TLS peers (key "tls.ca_bundle"); empty means the system's store.
std::string ca_bundle();

// Every known key with its built-in default.
const std::map<std::string, std::string>& defaults();

// True for keys whose value is a secret (the OAuth client secrets): never log or show them.
bool is_secret(const std::string& key);

// The environment variable that overrides a key.
std::string env_name(const std::string& key);

// The settings file in use: FERRYMOUNT_SETTINGS_FILE, else settings.json in the config folder.
std::string file_path();

// Forget the cached settings file (tests that rewrite it).
void reload();

}  // namespace fm::settings
