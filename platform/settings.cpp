#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/folders.h"

namespace fm::settings {
namespace {

struct Setting {
  const char* key;
  const char* value;
  bool secret;
};

// Every address and client credential the system would otherwise build in. The services'
// own published hosts are the defaults; tests and unusual deployments override them.
constexpr Setting kTable[] = {
    // Amazon Web Services. The domain decides Signature V4 and region-based addressing.
    {"service.aws.domain", "amazonaws.com", false},
    {"service.aws.s3", "https://s3.amazonaws.com", false},  // global endpoint, Amazon S3 drives' default server
    {"service.aws.s3_regional", "https://s3.{region}.amazonaws.com", false},
    {"service.aws.s3_virtual_hosted", "https://{bucket}.s3.{region}.amazonaws.com", false},  // bucket creation
    {"service.aws.s3_accelerate_domain", "s3-accelerate.amazonaws.com", false},
    {"service.aws.kms", "https://kms.{region}.amazonaws.com", false},
    // Other S3-compatible stores.
    {"service.wasabi.domain", "wasabisys.com", false},
    {"service.wasabi.s3", "https://s3.wasabisys.com", false},
    {"service.wasabi.s3_regional", "https://s3.{region}.wasabisys.com", false},
    {"service.oracle.domain", "oraclecloud.com", false},
    // Backblaze B2: the account authorization host, also the B2 drives' default server.
    {"service.b2.domain", "backblazeb2.com", false},
    {"service.b2.api", "https://api.backblazeb2.com", false},
    // OpenStack Swift family: the auth URL itself is a drive setting.
    {"service.rackspace.identity_domain", "identity.api.rackspacecloud.com", false},
    {"service.hubic.domain", "hubic.com", false},
    {"service.hubic.api", "https://api.hubic.com", false},  // OAuth token endpoint and Swift credentials
    // Google: one API host for Drive, Cloud Storage, the token refresh and user info.
    {"service.google.api", "https://www.googleapis.com", false},
    {"service.google.accounts", "https://accounts.google.com", false},  // sign-in and code exchange
    {"service.google.storage", "https://storage.googleapis.com", false},  // Cloud Storage drives' default server
    {"service.google.drive_web", "https://drive.google.com", false},      // Google Drive drives' default server
    // Dropbox: RPC calls and the token endpoint; file contents; the web site (sign-in, default server).
    {"service.dropbox.api", "https://api.dropboxapi.com", false},
    {"service.dropbox.content", "https://content.dropboxapi.com", false},
    {"service.dropbox.web", "https://www.dropbox.com", false},
    // Microsoft: sign-in and tokens, Graph (also the OAuth resource), SharePoint Online.
    {"service.microsoft.login", "https://login.microsoftonline.com", false},
    {"service.microsoft.graph", "https://graph.microsoft.com", false},
    {"service.microsoft.sharepoint_domain", "sharepoint.com", false},
    {"service.microsoft.onedrive_web", "https://onedrive.live.com", false},  // OneDrive drives' default server
    // Box: API and token endpoint, uploads, sign-in, web site (default server).
    {"service.box.api", "https://api.box.com", false},
    {"service.box.upload", "https://upload.box.com", false},
    {"service.box.account", "https://account.box.com", false},
    {"service.box.web", "https://www.box.com", false},
    // Amazon Cloud Drive: the endpoint lookup host and the Login with Amazon token host.
    {"service.clouddrive.api", "https://drive.amazonaws.com", false},
    {"service.clouddrive.login", "https://api.amazon.com", false},
    // The maker's own storage service (its application server, used for sign-in code exchanges).
    {"service.boldcellar.server", "https://app.boldcellar.com", false},
    // The maker's web site (OAuth web redirect "/oauth", completed sign-ins) and update feed.
    {"service.maker.web", "https://www.ferrymount.com", false},
    {"service.maker.update_feed", "https://updates.ferrymount.com/appcast/ferrymount7.xml", false},
    // Where the browser goes once a sign-in has brought its code back to the application.
    {"service.maker.authorized_page", "https://www.ferrymount.com/ferrymount-authorized", false},

    {"tls.ca_bundle", "", false},

    // Where the browser brings a sign-in code back to the application (served on 127.0.0.1 only).
    {"oauth.loopback_redirect", "http://127.0.0.1:19080/oauth", false},
    // OAuth clients registered for the system.
    {"oauth.google.client_id", "5739260417385-q2kr8vmw5xj3cz9pg6td4nfy7hbl2usk.apps.googleusercontent.com", false},
    {"oauth.google.client_secret", "Hq4-WcTr7kLe_buYs2gDn_w6", true},
    {"oauth.dropbox.client_id", "r4xkvnq2sfe7gcu", false},
    {"oauth.dropbox.client_secret", "p9eh3mz5uvk1ra6", true},
    {"oauth.box.client_id", "k5vd2hq9wzr6mxa1fjt8cgb3ly7uen4p", false},
    {"oauth.box.client_secret", "Wm4TkQ8sLxR2vNa7YcHd9JfE3gPzUb6K", true},
    // Microsoft clients are public: no secret. OneDrive for Business shares the OneDrive id.
    {"oauth.onedrive.client_id", "4e17a2d0-6b3c-4f85-a2e9-d05b81c6f3a7", false},
    {"oauth.sharepoint.client_id", "c3f05e82-97ab-4d16-8e0c-2a64fb7d19e5", false},
    {"oauth.clouddrive.client_id", "amzn1.application-oa2-client.3e9c07f4b6d21a58c0e7f93b2d48a6c1", false},
    {"oauth.clouddrive.client_secret", "d07e3c9a4f12b58e60c7a9d3e21f84b07c5e9a36d1f0b28c4e7a93d6b10f52e8", true},
    {"oauth.boldcellar.client_id", "7a2d9e04c6b13f8e5d0a7c92b4e61f38a0c5d9e27b14f6a83e0d2c97b5a41e6f", false},
    {"oauth.boldcellar.client_secret", "b8e04d7a2c96f13e5a0d8b7c4f29e61a03d5c8b7e942a6f10c3e7d85b4a92f06", true},
    // No hubiC client is registered for this system: a hubiC drive needs these set.
    {"oauth.hubic.client_id", "", false},
    {"oauth.hubic.client_secret", "", true},
};

const Setting* find_setting(const std::string& key) {
  for (const auto& s : kTable) {
    if (key == s.key) return &s;
  }
  return nullptr;
}

const Setting& known(const std::string& key) {
  const Setting* s = find_setting(key);
  if (!s) throw Error({}, key, "unknown setting");
  return *s;
}

// Line and column (both from 1) of a byte offset, so a parse error points into the file
// without quoting its text, which may hold client secrets.
std::string position_of(const std::string& text, size_t byte) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Closes a descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_whole(int fd, const std::string& path) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(path, {}, std::string("cannot read it: ") + std::strerror(errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

// The settings file's values; nullopt when the file is absent (and may be).
std::optional<std::map<std::string, std::string>> load_file(const std::string& path, bool must_exist) {
  // Non-blocking, so a FIFO in the file's place is reported instead of waited on.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    int err = errno;
    struct stat st {};
    // A dangling link or an explicitly named file is a mistake, not "no settings".
    if (err == ENOENT && !must_exist && ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    throw Error(path, {}, std::string("cannot open it: ") + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw Error(path, {}, "it is not a regular file");
  const std::string text = read_whole(file.fd, path);

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw Error(path, {}, "it is not valid JSON (at " + position_of(text, e.byte) + ")");
  } catch (const nlohmann::json::exception& e) {
    // A number beyond what a double holds ("1e400") is refused as well, not thrown past the caller.
    throw Error(path, {}, std::string("it is not valid JSON (") + e.what() + ")");
  }
  if (!doc.is_object()) throw Error(path, {}, "it must hold a JSON object of setting names and texts");

  std::map<std::string, std::string> values;
  for (const auto& [key, value] : doc.items()) {
    if (!find_setting(key)) throw Error(path, key, "unknown setting");
    if (!value.is_string()) throw Error(path, key, "the value must be a JSON string");
    values[key] = value.get<std::string>();
  }
  return values;
}

// The settings file, read once and kept until reload() or until another file is named.
struct FileCache {
  std::mutex mutex;
  bool loaded = false;
  std::string path;
  std::map<std::string, std::string> values;
};

FileCache& cache() {
  static FileCache c;
  return c;
}

std::optional<std::string> from_file(const std::string& key) {
  const bool named = folders::nonempty_env("FERRYMOUNT_SETTINGS_FILE") != nullptr;
  const std::string path = file_path();
  FileCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.loaded || c.path != path) {
    // A failed load leaves the cache empty, so the next call reports the file again
    // (or picks up the repaired one).
    c.loaded = false;
    auto values = load_file(path, named);
    c.values = values ? std::move(*values) : std::map<std::string, std::string>{};
    c.path = path;
    c.loaded = true;
  }
  auto it = c.values.find(key);
  if (it == c.values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Error::Error(const std::string& file, const std::string& key, const std::string& what)
    : std::runtime_error((file.empty() ? std::string() : "settings file " + file + ": ") +
                         (key.empty() ? std::string() : "setting \"" + key + "\": ") + what),
      file_(file),
      key_(key) {}

std::string env_name(const std::string& key) {
  std::string name = "FERRYMOUNT_";
  for (unsigned char ch : key) name += std::isalnum(ch) ? static_cast<char>(std::toupper(ch)) : '_';
  return name;
}

std::string file_path() {
  if (const char* f = folders::nonempty_env("FERRYMOUNT_SETTINGS_FILE")) return f;
  return (fm::folders::config() / "settings.json").string();
}

std::string get(const std::string& key) {
  const Setting& s = known(key);
  // The file is read even when the environment decides, so a broken file is always reported.
  std::optional<std::string> file_value = from_file(key);
  if (const char* v = folders::nonempty_env(env_name(key).c_str())) return v;
  if (file_value) return *file_value;
  return s.value;
}

std::string service(const std::string& role) { return get("service." + role); }

std::string service(const std::string& role, const std::map<std::string, std::string>& values) {
  const std::string key = "service." + role;
  const std::string tmpl = get(key);
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find('{', pos);
    if (open == std::string::npos) break;
    size_t close = tmpl.find('}', open);
    if (close == std::string::npos) break;
    const std::string name = tmpl.substr(open + 1, close - open - 1);
    auto it = values.find(name);
    if (it == values.end()) throw Error({}, key, "no value for the placeholder {" + name + "}");
    out.append(tmpl, pos, open - pos);
    out += it->second;
    pos = close + 1;
  }
  out.append(tmpl, pos, std::string::npos);
  return out;
}

std::string ca_bundle() { return get("tls.ca_bundle"); }

const std::map<std::string, std::string>& defaults() {
  static const std::map<std::string, std::string> all = [] {
    std::map<std::string, std::string> m;
    for (const auto& s : kTable) m.emplace(s.key, s.value);
    return m;
  }();
  return all;
}

bool is_secret(const std::string& key) { return known(key).secret; }

void reload() {
  FileCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.loaded = false;
  c.path.clear();
  c.values.clear();
}

}  // namespace fm::settings
