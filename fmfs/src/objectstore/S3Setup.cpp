// S3 connection set-up: endpoint, signature version, credentials and mount point, and the
// backend's fixed answers.
#include <mutex>

#include "connection/MimeTypes.h"
#include "objectstore/S3Connection.h"

namespace fm {

S3Connection::S3Connection() : endpoint(s3::aws_global_endpoint()), creation_time(std::time(nullptr)) {}

void S3Connection::finish_setup() {
  get_credentials();
  preserves_mtime = 0;

  if (!option("host").empty()) endpoint = option("host");
  if (!option("server").empty()) endpoint = option("server");
  if (endpoint.find("http://") == std::string::npos && endpoint.find("https://") == std::string::npos)
    endpoint = "https://" + endpoint;
  if (endpoint.empty() || endpoint.back() != '/') endpoint += '/';

  mountpoint_from_options();

  auth_kind = s3::signs_with_v4(endpoint) ? kAuthS3V4 : kAuthS3V2;
}

void S3Connection::get_credentials() {
  std::string key_id, secret;
  std::string token;
  bool replace_token = false;
  if (option("requireMFA") == "true") {
    // Temporary credentials: one answer line "access key id|secret key|session token".
    std::vector<std::string> fields = split(ask("FERRYMOUNT_TEMPORARY_CREDENTIALS"), '|');
    fields.resize(3);
    key_id = fields[0];
    secret = fields[1];
    token = fields[2];
    replace_token = true;
  } else {
    key_id = option("username");
    secret = get_password();
    if (secret.find('|') != std::string::npos) {
      // A stored "access key id|secret key" pair.
      std::vector<std::string> fields = split(secret, '|');
      fields.resize(2);
      key_id = fields[0];
      secret = fields[1];
    }
  }
  // Other threads sign with these while they change: replace them under the lock the signer
  // reads them with, never while a prompt waits.
  std::lock_guard<std::recursive_mutex> lock(auth_mutex);
  access_key = key_id;
  secret_key = secret;
  if (replace_token) session_token = token;
}

std::string S3Connection::root_object_id() { return {}; }

bool S3Connection::can_rename_dir() { return false; }

int64_t S3Connection::cache_max_filesize() { return kCacheMaxFilesize; }

int64_t S3Connection::cache_max_size() { return kCacheMaxSize; }

namespace s3 {

std::string parent_path(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string upload_content_type(const std::string& path) {
  return mime_type_for(path, "application/octet-stream");
}

}  // namespace s3

}  // namespace fm
