/*
 * Provides an FTP or FTPS backend through the HTTP layer's request machinery. Each operation
 * builds an HTTPConnectionRequest with method "FTP" and passes it to _perform. Listings and
 * uploads go by URL, while changes (MKD, RNFR/RNTO, RMD, DELE) go as postquote commands sent after
 * entering the drive root. Every drive path passes usable_path before use, and every listed name
 * passes usable_name. Listing uses list_command_, which switches for good to kListAll when kMlsd
 * fails but LIST succeeds. Uploads land in a hidden .part file that is then renamed over the
 * target, and ftp_mutex serializes the operations.
 */
#include "fileprotocol/FTPConnection.h"

#include <easylogging++.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <ctime>
#include <map>
#include <utility>

#include "connection/utils.h"
#include "fileprotocol/FTPListParser.h"

namespace fm {
namespace {

el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

// Every listed entry gets these permissions, whatever the server reports.
constexpr int64_t kEntryPermissions = 0755;
// Items are addressed by path; the top folder's id is fixed.
constexpr char kRootId[] = "0";
// One of the names is_root accepts for the top folder.
constexpr char kRootContainer[] = "NSFileProviderRootContainerItemIdentifier";

// Negative times become 0, and times past the 32-bit range become INT32_MAX.
int32_t clamp_time(int64_t seconds) {
  return static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, INT32_MAX));
}

std::string without_line_breaks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
  return text;
}

// "a/b/c.txt" gives "c.txt"; a trailing slash gives the empty text.
std::string last_segment(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// False when the text is too short to hold count characters from `from`.
bool all_digits(const std::string& text, size_t from, size_t count) {
  if (text.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// An RFC 3659 time "YYYYMMDDHHMMSS[.fraction]" in UTC; 0 when it is not one.
int64_t mlsd_time(const std::string& value) {
  // Needs 14 leading digits and ignores any fraction. The year, the zero-based month and the day
  // go to totai, and the time of day is added as seconds.
  if (!all_digits(value, 0, 14)) return 0;
  auto number = [&](size_t from, size_t count) { return std::stoll(value.substr(from, count)); };
  return totai(number(0, 4), number(4, 2) - 1, number(6, 2)) + number(8, 2) * 3600 + number(10, 2) * 60 +
         number(12, 2);
}

// A decimal size; 0 when the value is not one.
int64_t mlsd_size(const std::string& value) {
  int64_t size = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
  // The whole text must be the number: "12x", "-5", the empty text and an overflowing value all
  // give 0.
  if (error != std::errc() || end != value.data() + value.size() || size < 0) return 0;
  return size;
}

// A name that can be one entry of its folder: not empty, no "/" and no NUL.
bool usable_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// A drive path that may go into a URL or a command: no line breaks or NUL (which would end the
// command and start another), and no "." or ".." component (which would leave the drive root).
bool usable_path(const std::string& path) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  for (const auto& part : Connection::split(path, '/')) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

bool is_root(const std::string& folder) {
  // The empty path, "/", the fixed root id and the file provider's root name all mean the drive
  // root.
  return folder.empty() || folder == "/" || folder == "0" || folder == kRootContainer;
}

// The result keeps its default kind and carries the message "Invalid name"; the path is logged
// quoted.
ConnectionResult refused_path(const std::string& path) {
  http_logger()->info("ftp: refused path with a line break or a dot component: %v", quote_uri(path));
  ConnectionResult result;
  result.message = "Invalid name";
  return result;
}

}  // namespace

FTPConnection::FTPConnection() {
  auth_kind = kAuthFtp;
  // Items are addressed by path, so only the root needs an id.
  root_id = std::string(kRootId);
}

void FTPConnection::finish_setup() {
  http_username = option("username");
  // Example: host "files.example" with port "2121" gives "files.example:2121"; the port is
  // appended only when it is present and not empty.
  std::string address = option("host");
  if (has_option("port") && !option("port").empty()) address += ":" + option("port");
  ftp_security = option("authMethods");
  // Only "ENC_REQ" selects ftps; any other value, including none, gives plain ftp.
  const std::string scheme = ftp_security == "ENC_REQ" ? "ftps" : "ftp";
  server_url = scheme + "://" + address;
  if (has_option("remotePath")) {
    std::string remote = option("remotePath");
    // remotePath "data/" becomes "/data/" before quoting; its trailing slash is removed below.
    if (!remote.empty() && remote.front() != '/') remote = "/" + remote;
    server_url += quote_uri(remote);
  }
  while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  http_password = get_password();
}

std::string FTPConnection::root_object_id() { return kRootId; }

std::string FTPConnection::full_uri_from_path(const std::string& path) const {
  std::string full = prepend_mountpoint(path);
  // The root maps to server_url itself; other paths get a leading slash and are quoted.
  if (full.empty() || full == "/") return server_url;
  if (full.front() != '/') full = "/" + full;
  return server_url + quote_uri(full);
}

std::string FTPConnection::list_command() {
  // Read under ftp_mutex because listdir may switch the command.
  std::lock_guard<std::recursive_mutex> lock(ftp_mutex);
  return list_command_;
}

// Commands are relative to the drive root that send_commands enters, so leading slashes go: "/a/b"
// gives "a/b", "/" gives ".", and "/ x" gives "./ x".
std::string FTPConnection::command_path(const std::string& path) {
  size_t start = path.find_first_not_of('/');
  std::string relative = start == std::string::npos ? std::string() : path.substr(start);
  if (relative.empty()) return ".";
  // Servers drop the blanks in front of an argument; "./" keeps them part of the name.
  if (relative.front() == ' ') relative = "./" + relative;
  return relative;
}

HTTPConnectionRequest FTPConnection::ftp_request(const std::string& url) const {
  HTTPConnectionRequest request(url, {});
  request.method = "FTP";
  return request;
}

HTTPConnectionResponse FTPConnection::send_commands(std::vector<std::string> commands) {
  // libcurl enters the drive root (from the login folder, as for every URL of the drive) and
  // then sends the commands, whose paths are relative to it.
  HTTPConnectionRequest request = ftp_request(server_url + "/");
  request.postquote = std::move(commands);
  return _perform(std::move(request), 1, 0);
}

ConnectionResult FTPConnection::failure(const HTTPConnectionResponse& response) const {
  ConnectionResult result;
  // A 401 status or a refused login is reported as forbidden with "Invalid credentials".
  if (response.status == 401 || response.curl_code == CURLE_LOGIN_DENIED) {
    result.kind = result_kind::forbidden;
    result.message = "Invalid credentials";
    return result;
  }
  switch (response.curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      // Network failures are marked as transport failures without a message.
      result.kind = result_kind::transport;
      break;
    // TLS failures carry a message but keep the default kind.
    case CURLE_PEER_FAILED_VERIFICATION:
      result.message = "The server's certificate is not trusted";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      result.message = "The TLS connection to the server failed";
      break;
    case CURLE_USE_SSL_FAILED:
      result.message = "This server doesn't support TLS/SSL connections";
      break;
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
      // A refused access is reported as not found, the same as a missing file.
      result.kind = result_kind::not_found;
      break;
    default:
      break;
  }
  return result;
}

std::vector<RepoObject> FTPConnection::parse_mlsd(const std::string& body, bool* readable) {
  std::vector<RepoObject> entries;
  bool any_line = false;
  bool any_mlsd_line = false;
  for (const auto& raw : Connection::split(body, '\n')) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    any_line = true;
    // "fact=value;fact=value; name": the name may itself hold ";" and blanks. A line whose
    // first word holds no fact is not an MLSD line (a LIST line, a message).
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    // An '=' after the first blank, or none at all (npos), means the first word holds no fact, as
    // in a LIST line such as "drwxr-xr-x 2 ...".
    if (line.find('=') > blank) continue;
    any_mlsd_line = true;
    RepoObject entry;
    entry.name = without_line_breaks(line.substr(blank + 1));
    // A line whose name is empty or holds '/' is skipped, but it still counts as an MLSD line.
    if (!usable_name(entry.name)) continue;

    std::map<std::string, std::string> facts;
    for (const auto& fact : Connection::split(line.substr(0, blank), ';')) {
      const auto equals = fact.find('=');
      if (equals == std::string::npos) continue;
      // Fact names are lowercased so "Type" and "TYPE" match; values keep their case.
      facts[lower(fact.substr(0, equals))] = fact.substr(equals + 1);
    }
    // An entry with no type fact is kept as a file. Types other than "dir" and "file", such as
    // "cdir" and "pdir", are skipped.
    if (auto type = facts.find("type"); type != facts.end()) {
      if (type->second == "dir") {
        entry.isdir = 1;
      } else if (type->second != "file") {
        continue;  // the folder itself, its parent, links and other special entries
      }
    }
    if (auto size = facts.find("size"); size != facts.end()) entry.size = mlsd_size(size->second);
    if (auto modify = facts.find("modify"); modify != facts.end()) entry.mtime = clamp_time(mlsd_time(modify->second));
    entry.permissions = kEntryPermissions;
    entries.push_back(std::move(entry));
  }
  // False only when the body had non-empty lines but none looked like MLSD; an empty body is an
  // empty folder.
  if (readable) *readable = any_mlsd_line || !any_line;
  return entries;
}

std::vector<RepoObject> FTPConnection::parse_list(const std::string& body, int64_t now) {
  std::vector<RepoObject> entries;
  for (const auto& line : Connection::split(body, '\n')) {
    // Lines longer than INT32_MAX are skipped because their length is passed as int32_t.
    if (line.size() > INT32_MAX) continue;
    ftpparse record;
    // Lines that ftpparse1 cannot read, such as totals or server messages, are skipped.
    if (ftpparse1(&record, line.data(), static_cast<int32_t>(line.size()), now) != 1) continue;
    RepoObject entry;
    entry.name = without_line_breaks(std::string(record.name, static_cast<size_t>(record.name_length)));
    if (!usable_name(entry.name)) continue;
    // try_cwd marks an entry as a folder.
    entry.isdir = record.try_cwd ? 1 : 0;
    entry.size = record.size;
    entry.mtime = clamp_time(record.mtime);
    entry.permissions = kEntryPermissions;
    entries.push_back(std::move(entry));
  }
  return entries;
}

ConnectionResult FTPConnection::listdir(const std::string& path, const std::string& id,
                                        std::vector<RepoObject>& out) {
  // The whole listing, including the fallback and the switch of list_command_, runs under
  // ftp_mutex.
  std::lock_guard<std::recursive_mutex> lock(ftp_mutex);
  if (!usable_path(path)) return refused_path(path);
  // A URL ending in "/" asks libcurl for a folder listing rather than a file.
  const std::string url = full_uri_from_path(path) + "/";
  HTTPConnectionRequest request = ftp_request(url);
  request.ftp_command = list_command_;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  // The fallback runs only when an MLSD transfer failed with kTransportFailureStatus.
  if (!response.success && response.status == kTransportFailureStatus && list_command_ == kMlsd) {
    // A server without MLSD fails the transfer; one that lists the same folder with LIST is
    // listed with LIST from now on. When LIST fails as well the cause was not MLSD (a missing
    // folder, a lost connection), and MLSD stays.
    HTTPConnectionRequest fallback = ftp_request(url);
    fallback.ftp_command = kListAll;
    HTTPConnectionResponse listed = _perform(fallback, 1, 0);
    if (listed.success) {
      http_logger()->info("ftp: MLSD failed, listing with LIST -a from now on");
      list_command_ = kListAll;
    }
    // Replaced even when LIST failed too, so the failure reported is LIST's.
    response = std::move(listed);
  }
  if (!response.success) return failure(response);

  bool readable = true;
  // The parser follows the command in effect after any fallback.
  std::vector<RepoObject> entries = list_command_ == kMlsd
                                        ? parse_mlsd(response.body, &readable)
                                        : parse_list(response.body, static_cast<int64_t>(std::time(nullptr)));
  if (!readable) {
    http_logger()->info("ftp: the MLSD answer for %v is not an MLSD listing", quote_uri(path));
    ConnectionResult unreadable;
    unreadable.message = "Unreadable folder listing";
    return unreadable;
  }
  // Entries are appended to `out`; on every failure `out` is left as it was.
  out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return ConnectionResultSuccess();
}

ConnectionResult FTPConnection::mkdir(const std::string& name, const std::string& parent, int mtime) {
  std::lock_guard<std::recursive_mutex> lock(ftp_mutex);
  // A root parent gives "/name".
  const std::string path = (is_root(parent) ? std::string() : parent) + "/" + name;
  // The name must be exactly one non-empty segment.
  if (!usable_path(path) || name.empty() || name.find('/') != std::string::npos) return refused_path(path);
  HTTPConnectionResponse response = send_commands({"MKD " + command_path(path)});
  if (!response.success) return failure(response);
  return ConnectionResultSuccess();
}

ConnectionResult FTPConnection::rename(const std::string& src_path, const std::string& id,
                                       const std::string& src_parent_id, const std::string& dst_path,
                                       const std::string& dst_parent_id, bool is_dir) {
  std::lock_guard<std::recursive_mutex> lock(ftp_mutex);
  if (!usable_path(src_path)) return refused_path(src_path);
  if (!usable_path(dst_path)) return refused_path(dst_path);
  HTTPConnectionResponse response =
      send_commands({"RNFR " + command_path(src_path), "RNTO " + command_path(dst_path)});
  if (!response.success) return failure(response);
  // The returned item is built locally, with no request to the server: the last segment as name,
  // the current time, size 0 and the kind passed in.
  RepoObject item;
  item.name = last_segment(dst_path);
  item.mtime = clamp_time(static_cast<int64_t>(std::time(nullptr)));
  item.size = 0;
  item.isdir = is_dir ? 1 : 0;
  return ConnectionResult(std::move(item));
}

ConnectionResult FTPConnection::unlink(const std::string& path, const std::string& id, bool is_dir) {
  std::lock_guard<std::recursive_mutex> lock(ftp_mutex);
  // command_path "." means the drive root itself, which cannot be removed or overwritten.
  if (!usable_path(path) || command_path(path) == ".") return refused_path(path);
  // RMD for folders and DELE for files.
  HTTPConnectionResponse response = send_commands({(is_dir ? "RMD " : "DELE ") + command_path(path)});
  if (!response.success) return failure(response);
  return ConnectionResultSuccess();
}

HTTPConnectionResponse FTPConnection::replace_file(const std::string& from, const std::string& to) {
  HTTPConnectionResponse moved = send_commands({"RNFR " + command_path(from), "RNTO " + command_path(to)});
  if (moved.success) return moved;
  // A server that renames only onto a free name: the old file steps aside until the new one is
  // in its place, and comes back when that fails.
  const std::string aside = to + "." + random_string(10) + ".orig";
  // If the target cannot be moved aside, the first rename's failure is returned.
  if (!send_commands({"RNFR " + command_path(to), "RNTO " + command_path(aside)}).success) return moved;
  moved = send_commands({"RNFR " + command_path(from), "RNTO " + command_path(to)});
  if (!moved.success) {
    // The outcome of moving the old file back is not checked; the second rename's failure is
    // returned.
    send_commands({"RNFR " + command_path(aside), "RNTO " + command_path(to)});
    return moved;
  }
  // The outcome of the DELE is ignored; the replacement already succeeded.
  send_commands({"DELE " + command_path(aside)});
  return moved;
}

ConnectionResult FTPConnection::upload(const std::string& path, const std::string& id,
                                       const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                       std::atomic<bool>* cancel) {
  std::lock_guard<std::recursive_mutex> lock(ftp_mutex);
  if (!usable_path(path) || command_path(path) == ".") return refused_path(path);
  // The data goes to a new file beside the target, which replaces the target only once every
  // byte is there: a cut upload leaves the old file as it was.
  const std::string written =
      path.substr(0, path.rfind('/') + 1) + "." + last_segment(path) + "." + random_string(10) + ".part";
  // The handle lives on the stack and request.upload_handle points to it, so it must outlive
  // _perform.
  HTTPUploadHandle handle(path, cancel);
  handle.connection = this;
  handle.source = fd;
  HTTPConnectionRequest request = ftp_request(full_uri_from_path(written));
  request.ftp_command = "UPLOAD";
  request.upload_handle = &handle;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  // The target is replaced only after the whole transfer has succeeded.
  if (response.success) response = replace_file(written, path);
  if (!response.success) {
    http_logger()->info("ftp: upload of %v failed", quote_uri(path));
    // The .part file is deleted whether the transfer or the rename failed; the outcome of that
    // DELE is ignored.
    send_commands({"DELE " + command_path(written)});
    // A set cancel flag is reported as cancelled, taking precedence over the failure mapping.
    if (cancel && cancel->load()) {
      ConnectionResult cancelled;
      cancelled.kind = result_kind::cancelled;
      return cancelled;
    }
    return failure(response);
  }
  RepoObject item;
  item.name = last_segment(path);
  item.mtime = clamp_time(static_cast<int64_t>(std::time(nullptr)));
  {
    // The size is read under the cache descriptor's own mutex.
    std::lock_guard<std::recursive_mutex> fd_lock(fd->mutex);
    item.size = static_cast<int64_t>(fd->size);
  }
  item.isdir = 0;
  return ConnectionResult(std::move(item));
}

std::shared_ptr<HTTPDownloadHandle> FTPConnection::open(const std::string& path, const std::string& id,
                                                       int64_t offset) {
  // A refused path gets an already finished handle with status 404, so the caller sees "not found"
  // without any network request.
  if (!usable_path(path)) {
    // Answered like a transfer that found no such file.
    auto refused = std::make_shared<HTTPDownloadHandle>(offset, nullptr);
    refused->state = 2;
    refused->status = 404;
    refused->finished = 1;
    return refused;
  }
  return start_download(path, HTTPConnectionRequest(full_uri_from_path(path), {}), offset);
}

}  // namespace fm
