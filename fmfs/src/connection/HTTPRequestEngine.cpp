// The request engine: one HTTPConnectionRequest through libcurl, at once on the caller's
// thread, or (ranged downloads) as a task on the transfer pool.
#include <easylogging++.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "connection/HTTPConnection.h"
#include "connection/utils.h"
#include "services/ThreadPool.h"
#include "platform/settings.h"

namespace fm {
namespace {

el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

constexpr long kExpect100TimeoutMs = 3000;
constexpr long kLowSpeedLimit = 30;        // bytes per second
constexpr long kLowSpeedTime = 30;         // seconds, synchronous transfers
constexpr long kDownloadLowSpeedTime = 60;  // seconds, ranged downloads
constexpr long kDownloadReceiveBuffer = 512 * 1024;
// Bodies sent from a file: larger pieces per read callback and per send than curl's 64 KiB.
constexpr long kUploadSendBuffer = 1024 * 1024;
constexpr char kSharePointUserAgent[] = "ISV|Ferrymount|Ferrymount/6.2.0";
constexpr char kSharePointInteractiveUserAgent[] = "ISV|Ferrymount|Ferrymount/6.2.0|Interactive";

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist make_slist(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      throw std::bad_alloc();
    }
    list = next;
  }
  return Slist(list);
}

// What a transfer needs to outlive its setup: libcurl keeps pointers to these.
struct TransferData {
  Slist header_list;
  Slist postquote_list;
  std::string post_body;
  std::string collected;  // synchronous body
};

bool starts_with_ci(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool is_ftp_url(const std::string& url) { return starts_with_ci(url, "ftp://") || starts_with_ci(url, "ftps://"); }

bool is_redirect_status(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Headers that carry a credential or a signature; dropped from a request before it follows a
// redirect (and re-added by authorize_request only when it stays on the same origin).
bool is_credential_header(const std::string& name) {
  static const char* const names[] = {"authorization", "x-auth-token", "x-amz-date", "x-amz-security-token",
                                      "x-amz-content-sha256", "date", "cookie", "proxy-authorization"};
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* n : names) {
    if (lower == n) return true;
  }
  return false;
}

void strip_credentials(HTTPConnectionRequest& request) {
  for (auto it = request.headers.begin(); it != request.headers.end();) {
    it = is_credential_header(it->first) ? request.headers.erase(it) : std::next(it);
  }
}

std::string escape_quotes(const std::string& text) { return ReplaceString(text, "\"", "\\\""); }

// Gives the request a handle that no other transfer is using: its own, unless a copy of the
// request is running a transfer on it right now, then a fresh one from the pool.
void claim_transfer_handle(HTTPConnectionRequest& request) {
  if (!request.curl_lease || request.curl_lease->busy.exchange(true)) {
    request.curl_lease = detail::new_curl_lease();
    request.curl_lease->busy = true;
  }
  request.curl = request.curl_lease->curl;
  if (request.download_handle) request.download_handle->curl = request.curl;
}

// Marks the handle free for the next transfer when the transfer is over.
struct BusyRelease {
  std::shared_ptr<detail::CurlLease> lease;
  BusyRelease() = default;
  explicit BusyRelease(std::shared_ptr<detail::CurlLease> l) : lease(std::move(l)) {}
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  ~BusyRelease() { release(); }
  void release() {
    if (lease) lease->busy = false;
    lease.reset();
  }
};

std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

// A whole-file upload body starts at the file's first byte. Parts of a multipart upload (a
// limit) and files still being written (a stream) carry their position across transfers.
void rewind_whole_file_upload(HTTPUploadHandle* upload) {
  if (!upload || !upload->source || upload->limit != 0 || upload->sent != 0 || upload->file_done) return;
  std::lock_guard<std::recursive_mutex> lock(upload->source->mutex);
  if (!upload->source->stream) upload->source->upload_offset = 0;
}

// The FTP reply that explains a refused login: the first response "header" whose name begins
// with the reply code ("530 Login incorrect: bad password" -> "bad password").
std::string login_failure_reason(const HTTPConnectionResponse& response, long code) {
  if (!response.headers.empty()) {
    const auto& first = *response.headers.begin();
    std::string code_text = std::to_string(code);
    if (first.first.substr(0, 3) == code_text) return first.second;
  }
  return "Invalid credentials";
}

}  // namespace

std::string url_origin(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin = url.substr(0, host_end);
  // Credentials in the authority are no part of the origin.
  auto at = origin.find('@', scheme_end + 3);
  if (at != std::string::npos) origin = origin.substr(0, scheme_end + 3) + origin.substr(at + 1);
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

std::string HTTPConnection::URLEscapeString(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string result(escaped);
  curl_free(escaped);
  return ReplaceString(result, "%2F", "/");
}

size_t WriteStringCallback(char* data, size_t size, size_t nmemb, void* target_string) {
  size_t n = size * nmemb;
  static_cast<std::string*>(target_string)->append(data, n);
  return n;
}

size_t WriteHeaderCallback(char* data, size_t size, size_t nmemb, void* target_response) {
  size_t n = size * nmemb;
  auto* response = static_cast<HTTPConnectionResponse*>(target_response);
  std::string_view line(data, n);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  response->headers.emplace(std::move(name), std::string(value));  // the first occurrence stays
  return n;
}

HTTPConnectionResponse HTTPConnection::_perform(HTTPConnectionRequest request, int ensure, int interactive) {
  std::string origin = url_origin(request.url);
  if (!ensure || request.download_handle) {
    return perform_once(std::move(request), ensure, interactive, kMaxRedirects, origin);
  }
  // An expired token is renewed on 401 and the request sent once more; a streamed upload body
  // cannot be sent twice, so its caller sees the 401 (with the token renewed).
  const uint64_t generation = credential_generation.load();
  HTTPConnectionResponse response = perform_once(request, ensure, interactive, kMaxRedirects, origin);
  if (response.status == 401 && renew_authorization(generation) && !request.upload_handle) {
    response = perform_once(std::move(request), ensure, interactive, kMaxRedirects, origin);
  }
  return response;
}

namespace {

// Runs on a transfer pool worker: the transfer of one ranged download.
struct DownloadTask {
  HTTPConnectionRequest request;
  HTTPConnectionResponse response;
  std::shared_ptr<TransferData> data;
  std::vector<std::string> header_lines;
  std::string origin;
  BusyRelease busy;

  void run() {
    CURL* curl = request.curl;
    auto handle = request.download_handle;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kDownloadLowSpeedTime);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    http_logger()->info("enqueued, about to perform");
    CURLcode code = CURLE_OK;
    long status = 0;
    // Redirects are followed here rather than by libcurl, so credentials reach only the origin
    // the request was made for, and never over plain HTTP after HTTPS.
    for (int hops = 0;; ++hops) {
      code = curl_easy_perform(curl);
      status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (code != CURLE_OK || !is_redirect_status(status) || hops >= kMaxRedirects || handle->closed) break;
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (!location) break;
      std::string target(location);
      if (starts_with_ci(request.url, "https://") && !starts_with_ci(target, "https://")) break;
      if (url_origin(target) != origin) {
        std::vector<std::string> kept;
        for (const auto& line : header_lines) {
          if (!is_credential_header(line.substr(0, line.find(':')))) kept.push_back(line);
        }
        header_lines = std::move(kept);
        Slist list = make_slist(header_lines);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
        data->header_list = std::move(list);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
        curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
      }
      request.url = target;
      curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
      response.headers.clear();
    }
    http_logger()->info("perform finished");
    request.curl_code = code;
    int32_t final_status = static_cast<int32_t>(status);
    if (code != CURLE_OK) {
      final_status = kTransportFailureStatus;
      http_logger()->info("Curl request failure with code: %v", static_cast<int>(code));
      handle->state = 2;
    }
    if (final_status > 390) {
      http_logger()->info("request at:%v (%v)", without_query(request.url), final_status);
      handle->state = 2;
    }
    handle->status = final_status;
    // The task's hold on the handle ends before `finished` is set; the handle goes back to the
    // pool once no copy of the request holds it.
    busy.release();
    request.curl_lease.reset();
    request.curl = nullptr;
    {
      std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
      handle->finished = 1;
    }
    handle->notify();
  }
};

}  // namespace

HTTPConnectionResponse HTTPConnection::perform_once(HTTPConnectionRequest request, int ensure, int interactive,
                                                    int redirects_left, const std::string& origin) {
  HTTPConnectionResponse response;
  if (ensure) {
    ensure_authorization();
    if (!authorized) {
      response.status = 401;
      return response;
    }
  }

  claim_transfer_handle(request);
  BusyRelease busy(request.curl_lease);
  CURL* curl = request.curl;
  curl_easy_reset(curl);
  auto data_holder = std::make_shared<TransferData>();
  TransferData& data = *data_holder;
  const bool ftp_method = request.method == "FTP";
  const bool ftp = ftp_method || is_ftp_url(request.url);
  const bool with_credentials = request.with_credentials && url_origin(request.url) == origin;

  if (!request.json_body.is_null()) {
    request.headers["Accept"] = "application/json";
    request.headers["charsets"] = "utf-8";
    request.content_type = "application/json";
  }
  const std::string type = option("type");
  if (type == "sharepoint" || type == "onedrivebusiness") {
    request.headers["User-Agent"] = interactive ? kSharePointInteractiveUserAgent : kSharePointUserAgent;
  }
  if (request.upload_handle) {
    if (ftp_method) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    } else {
      if (request.content_type.empty() && request.content_length < 0) {
        request.content_type = std::string("multipart/related;boundary=\"") + MULTIPART_BOUNDARY + "\"";
      }
      if (request.content_length < 0) {
        request.headers["Transfer-Encoding"] = "chunked";
      } else {
        request.headers["Content-Length"] = std::to_string(request.content_length);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.content_length));
      }
    }
    rewind_whole_file_upload(request.upload_handle);
  }

  std::string url = request.url;
  if (!ftp_method) url = ReplaceString(url, "#", "%23");
  if (!request.query.empty()) {
    url += "?";
    bool first = true;
    for (const auto& [name, value] : request.query) {
      if (!first) url += "&";
      first = false;
      url += name;
      std::string escaped = URLEscapeString(curl, value);
      if (!escaped.empty()) url += "=" + escaped;
    }
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpect100TimeoutMs);

  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (!ftp_method) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // TLS for FTP applies to every request of the drive, not only to commands: a drive that
  // requires it never logs in or moves data in the clear.
  if (ftp) {
    if (ftp_method && !request.ftp_command.empty()) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.ftp_command.c_str());
    }
    if (ftp_security == "ENC_REQ") {
      curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    } else if (ftp_security == "ENC_WANT") {
      // Required, never merely tried: a server (or a man in the middle) that does not offer
      // TLS must not receive the login in the clear.
      curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_CONTROL));
    }
    // Commands without a command text are sent on their own: no listing of the URL's folder
    // comes before them.
    if (ftp_method && request.ftp_command.empty() && !request.postquote.empty() && !request.upload_handle) {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const std::string ca_bundle = settings::ca_bundle();
  if (!ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());

  data.post_body = request.json_body.is_null() ? request.body : request.json_body.dump();
  if (!data.post_body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.post_body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.post_body.size()));
  } else if (!request.postquote.empty()) {
    data.postquote_list = make_slist(request.postquote);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, data.postquote_list.get());
  } else if (request.upload_handle) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadStreamCallback);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, ReadStreamSeekCallback);
    curl_easy_setopt(curl, CURLOPT_READDATA, request.upload_handle);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadSendBuffer);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, request.upload_handle);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.upload_handle);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  } else if (request.method != "GET" && !ftp_method) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.download_handle) {
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, request.download_handle.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteStreamCallback);
    // Larger pieces per write: fewer stream chunks, locks and wake-ups per block.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kDownloadReceiveBuffer);
    if (request.download_handle->offset != 0) {
      if (ftp) {
        // FTP has no headers: the transfer starts at the offset with REST.
        curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.download_handle->offset));
      } else {
        request.headers["Range"] = "bytes=" + std::to_string(request.download_handle->offset) + "-";
      }
    }
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &data.collected);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteStringCallback);
  }
  if (!request.content_type.empty()) request.headers["Content-Type"] = request.content_type;

  // A followed redirect never re-sends the first hop's credentials or signature; they are made
  // anew for the same origin and left off for any other.
  if (redirects_left < kMaxRedirects) strip_credentials(request);
  if (with_credentials) authorize_request(request);
  // libcurl's own trace would show credentials and signatures: it stays off.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  request.headers["Expect"] = "";

  std::vector<std::string> header_lines;
  header_lines.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) header_lines.push_back(name + ": " + value);
  if (!ftp_method) {
    data.header_list = make_slist(header_lines);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, data.header_list.get());
  }

  if (request.download_handle) {
    auto task = std::make_shared<DownloadTask>();
    task->request = request;
    task->response = response;
    task->data = data_holder;
    task->header_lines = ftp_method ? std::vector<std::string>{} : std::move(header_lines);
    task->origin = origin;
    task->busy.lease = std::move(busy.lease);
    busy.lease = nullptr;
    // The task owns the header list now; the handle still points at it.
    transfer_pool().enqueue([task] { task->run(); });
    return response;
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeaderCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  CURLcode code = curl_easy_perform(curl);
  request.curl_code = code;
  response.curl_code = static_cast<int32_t>(code);

  if (request.upload_handle && request.upload_handle->source) {
    std::lock_guard<std::mutex> queue_lock(curl_handle_queue_mutex);
    auto& source = *request.upload_handle->source;
    std::lock_guard<std::recursive_mutex> lock(source.mutex);
    if (source.uploading == 0) source.upload_offset = 0;
  }
  response.body = std::move(data.collected);
  long response_code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response_code);
  char* redirect_target = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect_target);
  std::string resolved_location = redirect_target ? redirect_target : "";
  busy.release();  // the handle is free for the next transfer from here on

  bool transport_failure = false;
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) {
    fmfs_online = 0;
    transport_failure = true;
  } else if (code == CURLE_OK) {
    response.status = static_cast<int32_t>(response_code);
    fmfs_online = 1;
  } else {
    transport_failure = true;
  }

  if (transport_failure) {
    http_logger()->info("Curl request failure with code: %v", static_cast<int>(code));
    if (code == CURLE_LOGIN_DENIED) {
      tell_ui("FERRYMOUNT_CONNECT_FAILURE:" + login_failure_reason(response, response_code));
      // A refused login is a failure for every caller, also those that read the status.
      response.status = 401;
      return response;
    }
    if (code == CURLE_USE_SSL_FAILED) {
      tell_ui("FERRYMOUNT_CONNECT_FAILURE:This server doesn't support TLS/SSL connections");
      response.status = kTransportFailureStatus;
      return response;
    }
    response.status = kTransportFailureStatus;
  }

  if (response.status < 300) {
    http_logger()->info("SUCCESS - request at:%v (%v) %v", without_query(request.url), response_code, request.method);
    response.success = 1;
    return response;
  }

  auto location = response.headers.find("Location");
  if ((response.status == 301 || response.status == 302) && location != response.headers.end()) {
    std::string target = resolved_location.empty() ? location->second : resolved_location;
    const bool downgrade = starts_with_ci(request.url, "https://") && !starts_with_ci(target, "https://");
    if (redirects_left > 0 && !downgrade) {
      request.url = target;
      http_logger()->info("redirecting to %v", without_query(target));
      return perform_once(request, ensure, interactive, redirects_left - 1, origin);
    }
    http_logger()->info("redirect not followed: %v", downgrade ? "it leaves HTTPS" : "too many redirects");
  }

  http_logger()->info("error: { url: %v, code: %v, body: %v}", without_query(request.url), response_code,
                      escape_quotes(cut_for_log(without_signing_echo(response.body))));
  return response;
}

}  // namespace fm
