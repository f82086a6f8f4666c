// The HTTP connection's records: the handle pool, requests, transfer handles and the
// connection's own small operations.
#include "connection/HTTPConnection.h"

#include <strings.h>

namespace fm {

std::mutex curl_handle_queue_mutex;
// Lives as long as the process, past static destruction: transfers of the pool's workers may
// still hand handles back while the process ends.
std::deque<CURL*>& curl_handle_queue = *new std::deque<CURL*>;

namespace {

// The front handle when at least two are queued (the last one always stays), else a new one.
CURL* take_pooled_handle() {
  {
    std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
    if (curl_handle_queue.size() >= 2) {
      CURL* handle = curl_handle_queue.front();
      curl_handle_queue.pop_front();
      return handle;
    }
  }
  return curl_easy_init();
}

}  // namespace

namespace detail {

std::shared_ptr<CurlLease> new_curl_lease() { return std::make_shared<CurlLease>(take_pooled_handle()); }

CurlLease::~CurlLease() {
  if (!curl) return;
  std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
  curl_handle_queue.push_back(curl);
}

}  // namespace detail

HTTPUploadHandle::HTTPUploadHandle(std::string remote_path, std::atomic<bool>* cancel_flag)
    : cancel(cancel_flag), path(std::move(remote_path)) {}

DownloadBlock::DownloadBlock() : data(std::make_unique_for_overwrite<char[]>(kDownloadBlockSize)) {}

HTTPDownloadHandle::HTTPDownloadHandle(int64_t start, CURL* handle)
    : stream_offset(start), offset(start), curl(handle) {}

HTTPConnectionRequest::HTTPConnectionRequest()
    : curl_lease(detail::new_curl_lease()) {
  curl = curl_lease->curl;
}

HTTPConnectionRequest::HTTPConnectionRequest(std::string request_url,
                                             std::map<std::string, std::string> query_params)
    : HTTPConnectionRequest() {
  url = std::move(request_url);
  query = std::move(query_params);
}

HTTPConnection::HTTPConnection() { preserves_mtime = 1; }

HTTPConnection::~HTTPConnection() = default;

std::pair<uint64_t, uint64_t> HTTPConnection::usage() { return {kUnknownUsage, kUnknownUsage}; }

std::string HTTPConnection::root_object_id() { return root_id; }

int64_t HTTPConnection::cache_max_filesize() { return 5000000000LL; }

int64_t HTTPConnection::cache_max_size() { return 10000000000LL; }

std::string HTTPConnection::prepend_mountpoint(const std::string& path) const {
  if (mountpoint.empty()) return path;
  if (path == "/") return mountpoint;
  return mountpoint + path;
}

const std::string* header_value(const std::map<std::string, std::string>& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
  }
  return nullptr;
}

void HTTPConnection::mountpoint_from_options() {
  if (!has_option("remotePath")) return;
  mountpoint = option("remotePath");
  if (!mountpoint.empty() && mountpoint.front() != '/') mountpoint = "/" + mountpoint;
}

void HTTPConnection::discover_authorization() {}

}  // namespace fm
