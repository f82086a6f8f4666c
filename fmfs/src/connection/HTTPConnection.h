// The connection of every backend that speaks HTTP, HTTPS or FTP through libcurl, with the
// records of its requests and transfers.
//
// A backend operation builds an HTTPConnectionRequest, hands it by value to `_perform`, which
// ensures authorization, attaches the connection's credentials, runs the transfer on a pooled
// libcurl handle and answers with an HTTPConnectionResponse. A request that streams a body up
// carries an HTTPUploadHandle; one that streams a file down carries an HTTPDownloadHandle and
// runs on the transfer pool (`tpool`) while the block reader (`download`) takes its bytes.
//
// Lock order: curl_handle_queue_mutex, then a cache file's mutex, then its stream's mutex.
// `auth_mutex` is held across whole authorizations (and their requests); nothing else nests
// under `download_handles_mutex`.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "connection/CacheFD.h"
#include "connection/Connection.h"
#include "connection/ConnectionResult.h"
#include "connection/DataStream.h"
#include "connection/LRUCache.h"
#include "services/EngineState.h"

namespace fm {

// The engine's one multipart boundary token.
inline constexpr char MULTIPART_BOUNDARY[] = "====olUrfuawAfXnardZmd7qGIRjcdRgutd6Flpx";

// Ranged downloads are served from blocks of this size; the message server fetches files in
// pieces of kDownloadPieceSize bytes.
inline constexpr int64_t kDownloadBlockSize = 1048576;
inline constexpr int64_t kDownloadPieceSize = 640000;
inline constexpr size_t kDownloadBlockCacheCapacity = 6;
// The transfer of a download waits while its stream holds more than this many bytes. The
// reader wakes it as soon as it takes a block, so a few blocks ahead keep the transfer busy;
// more would only hold memory for every file being read.
inline constexpr int32_t kDownloadStreamHighWater = 8 * kDownloadBlockSize;

// Redirects `_perform` follows in a row before it answers with the redirect itself.
inline constexpr int kMaxRedirects = 10;

// The extended attribute in which the message server stores the message id of an upload.
inline constexpr char kCompletionIdAttribute[] = "com.boldcellar.completionid";

// Process-wide pool of libcurl easy handles; handles are never freed. A handle is in the queue
// only while no request holds it, so no two transfers ever run on one handle.
extern std::mutex curl_handle_queue_mutex;
extern std::deque<CURL*>& curl_handle_queue;

class HTTPConnection;

namespace detail {
// The hold of one request (and its copies) on a pooled handle: the handle goes back to the pool
// exactly once, when the last copy lets go. `busy` is set while a transfer runs on it.
struct CurlLease {
  explicit CurlLease(CURL* handle) : curl(handle) {}
  ~CurlLease();
  CurlLease(const CurlLease&) = delete;
  CurlLease& operator=(const CurlLease&) = delete;
  CURL* curl;
  std::atomic<bool> busy{false};
};
// A hold on a handle from the pool (the front one when two or more are queued, else a new one).
std::shared_ptr<CurlLease> new_curl_lease();
}  // namespace detail

// The state of one streamed upload body, read by the upload callbacks. Made by the uploading
// backend for one transfer; the request refers to it without owning it.
class HTTPUploadHandle {
 public:
  // cancel: the caller's flag (may be null); when it reads true the next read aborts.
  HTTPUploadHandle(std::string path, std::atomic<bool>* cancel);
  HTTPUploadHandle(const HTTPUploadHandle&) = delete;
  HTTPUploadHandle& operator=(const HTTPUploadHandle&) = delete;

  HTTPConnection* connection = nullptr;  // whose client port gets progress replies; none = no replies
  int64_t last_progress = 0;             // wall-clock second of the last progress reply queued
  std::string preamble;                  // sent before the file, consumed from the front
  std::string trailer;                   // sent after the file, consumed from the front
  std::shared_ptr<CacheFD> source;       // the file whose bytes form the middle of the body
  uint64_t limit = 0;                    // most file bytes this transfer may send; 0 = no limit
  uint64_t sent = 0;                     // file bytes this transfer has sent
  std::atomic<bool>* cancel = nullptr;
  bool file_done = false;                // the file gave its last byte; stream buffer and trailer follow
  std::string path;                      // the remote path being uploaded
  std::mutex mutex;                      // held for the whole of every read and seek callback

  // What this body has given so far, so that libcurl can start it again (a request answered
  // before its body went out, a reused connection that died and is opened anew): the file's
  // bytes are read again from the offset of the first read, the rest is kept here.
  bool started = false;
  uint64_t start_offset = 0;  // the source's upload offset at the first read
  uint64_t position = 0;      // body bytes given since the start
  std::string preamble_given;
  std::string trailer_given;
  std::string stream_given;  // bytes taken from the source's stream, up to kRewindStreamLimit
  std::string replay;        // stream bytes given before a rewind and not yet given again
  bool stream_forgotten = false;  // more stream bytes went out than are kept: no rewind
  static constexpr size_t kRewindStreamLimit = 16 * 1024 * 1024;
};

// One block of a ranged download.
struct DownloadBlock {
  DownloadBlock();
  std::unique_ptr<char[]> data;  // kDownloadBlockSize bytes
  int64_t length = 0;            // valid bytes in data
  int64_t index = 0;             // block number
};

// The body of a ranged download between its transfer and its reader, held as the blocks the
// reader will cache: the transfer's write copies the bytes it receives straight into the block
// being filled (the only copy between libcurl and the block cache), and the reader takes whole
// blocks off the front without copying them. The stream starts at a block boundary; every block
// but the one being filled holds kDownloadBlockSize bytes. Blocks the reader lets go of (out of
// its cache, or dropped) come back to the stream for reuse, a few at most, so a long download
// does not allocate and fault in fresh memory for every megabyte.
class DownloadStream {
 public:
  DownloadStream();
  DownloadStream(const DownloadStream&) = delete;
  DownloadStream& operator=(const DownloadStream&) = delete;

  // The transfer's side: appends n bytes (n < 0 counts as 0); returns n. `filled`, when given,
  // tells whether a block became complete. Throws std::bad_alloc when no new block can be had;
  // the bytes that fit before that are kept.
  int64_t put(const char* src, int64_t n, bool* filled = nullptr);
  // The reader's side: the front block, cut to `want` bytes (want <= kDownloadBlockSize), once it
  // holds at least that many; null, and nothing taken, while it holds fewer or want <= 0. Bytes
  // of the taken block beyond `want` are dropped with it.
  std::shared_ptr<DownloadBlock> take(int64_t want);
  // Drops every byte held.
  void clear();
  // Number of bytes held (the holders keep this far below 2 GiB).
  int32_t avail() const;

 private:
  struct Spares;
  std::shared_ptr<DownloadBlock> new_block();

  mutable std::mutex mutex_;
  int32_t avail_ = 0;
  std::deque<std::shared_ptr<DownloadBlock>> blocks_;  // front: next for the reader; back: being filled
  std::shared_ptr<Spares> spares_;                     // shared with the blocks handed out
};

// The state of one open ranged download, shared by the connection's map, the request and the
// transfer task. The reader polls the atomic fields that the transfer sets.
class HTTPDownloadHandle {
 public:
  HTTPDownloadHandle(int64_t offset, CURL* curl);
  HTTPDownloadHandle(const HTTPDownloadHandle&) = delete;
  HTTPDownloadHandle& operator=(const HTTPDownloadHandle&) = delete;

  // File offset of the next byte `stream` yields; the reader's alone. A new handle's stream
  // starts at `offset`.
  int64_t stream_offset = 0;
  int64_t offset = 0;                  // first byte the transfer asks for ("Range: bytes=offset-")
  DownloadStream stream;               // body bytes received and not yet taken
  CURL* curl = nullptr;                // the transfer's handle (response code)
  std::atomic<int32_t> status{0};      // HTTP status; 0 until the first bytes or the end; 600 transport failure
  std::atomic<int32_t> state{1};       // 1 made, 0 registered and started, 2 failed
  std::atomic<bool> closed{false};     // set by close(): the transfer stops at its next write
  std::atomic<int32_t> finished{0};    // 1 once the transfer has ended and given back its handle
  LRUCache<int64_t, std::shared_ptr<DownloadBlock>> blocks{kDownloadBlockCacheCapacity};
  // Serialises readers of one handle (two reads of one path share it): held while a read takes
  // blocks and moves `stream_offset`.
  std::mutex reader_mutex;
  // Wakes a reader that waits for bytes and a transfer that waits for room (both also look
  // again on their own every 100 ms). Taken after `reader_mutex`, never with the stream's lock.
  std::mutex wake_mutex;
  std::condition_variable wake;
  void notify() {
    std::lock_guard<std::mutex> lock(wake_mutex);
    wake.notify_all();
  }
};

// One request. Copies share the pooled curl handle and the download handle, and refer to the
// same upload handle.
class HTTPConnectionRequest {
 public:
  HTTPConnectionRequest();
  HTTPConnectionRequest(std::string url, std::map<std::string, std::string> query);
  HTTPConnectionRequest(const HTTPConnectionRequest&) = default;
  HTTPConnectionRequest& operator=(const HTTPConnectionRequest&) = default;
  ~HTTPConnectionRequest() = default;

  CURL* curl = nullptr;
  CURLcode curl_code = CURLE_OK;
  std::string url;                             // without the query string
  std::map<std::string, std::string> query;    // unescaped; `_perform` escapes and appends them
  std::map<std::string, std::string> headers;  // by name
  std::string content_type;                    // becomes "Content-Type" when not empty
  int64_t content_length = -1;                 // length of a streamed upload; -1 = chunked
  std::string method = "GET";                  // HTTP method, or "FTP" for an FTP command
  std::string ftp_command;
  std::string body;
  nlohmann::json json_body;                    // when not null, serialised in place of body
  std::vector<std::string> postquote;          // FTP commands sent after the transfer
  HTTPUploadHandle* upload_handle = nullptr;   // not owned
  // False for an address that carries its own authorization (a pre-authenticated upload
  // address): the connection's credentials are not sent with it.
  bool with_credentials = true;
  std::shared_ptr<HTTPDownloadHandle> download_handle;

  // The pool's hold on `curl` (internal to the request engine).
  std::shared_ptr<detail::CurlLease> curl_lease;
};

// The answer to one request.
struct HTTPConnectionResponse {
  int32_t status = 200;  // HTTP or FTP status; 600 transport failure; 401 not authorized
  int32_t success = 0;   // 1 when the transfer completed with a status below 300
  int32_t curl_code = 0; // libcurl's result of a transfer run at once (CURLE_OK when it completed)
  std::string body;
  std::map<std::string, std::string> headers;  // first occurrence of each name
};

class HTTPConnection : public Connection {
 public:
  HTTPConnection();
  ~HTTPConnection() override;

  // Base URL on the loopback host of the local web interface's OAuth route.
  static constexpr char kRedirectUri[] = "http://127.0.0.1:28080/oauth";
  static constexpr uint64_t kUnknownUsage = 10000000000000ULL;

  // The authorization kinds (`auth_kind`).
  enum AuthKind : int32_t {
    kAuthOAuth2 = 0,
    kAuthSwift1 = 3,
    kAuthKeystone2 = 4,
    kAuthHubic = 5,
    kAuthB2 = 6,
    kAuthS3V2 = 7,
    kAuthS3V4 = 8,
    kAuthHttpBasic = 9,
    kAuthFtp = 14,
  };

  // --- Backend interface ---
  /* 6 */ void ensure_authorization() override;
  /* 13 */ ConnectionResult download(const std::string& path, const std::string& id, char* buffer,
                                     int64_t offset, int64_t length, int64_t file_size,
                                     int& bytes_read) override;
  /* 14 */ void close(const std::string& path) override;
  /* 19 */ std::pair<uint64_t, uint64_t> usage() override;
  /* 20 */ std::string root_object_id() override;
  /* 29 */ int64_t cache_max_filesize() override;
  /* 30 */ int64_t cache_max_size() override;
  // Returns the path's registered download handle, or starts a transfer from `offset` and
  // registers its handle (see start_download).
  /* 34 */ virtual std::shared_ptr<HTTPDownloadHandle> open(const std::string& path,
                                                            const std::string& id,
                                                            int64_t offset) = 0;

  std::string prepend_mountpoint(const std::string& path) const;
  // Sets `mountpoint` from the option "remotePath", when the drive has one, with a leading "/".
  void mountpoint_from_options();
  void discover_authorization();

  // --- Request engine ---
  HTTPConnectionResponse _perform(HTTPConnectionRequest request, int ensure = 1, int interactive = 0);
  static std::string URLEscapeString(CURL* curl, const std::string& text);

  // The contract of `open` for backends: the path's registered handle whatever its offset, or a
  // new handle for `request` (a GET of the whole file, without a Range header) started at
  // `offset` through `_perform` and registered under the path.
  std::shared_ptr<HTTPDownloadHandle> start_download(const std::string& path,
                                                     HTTPConnectionRequest request, int64_t offset);

  // The length of the multipart part that starts at `offset` of a cache file that may still be
  // growing: `part_size` once that many bytes are there, the rest once the writer is done; waits
  // `wait_ms` between looks. -1 when `cancel` is set while waiting.
  static int64_t wait_for_part(CacheFD& fd, int64_t offset, int64_t part_size, int wait_ms,
                               const std::atomic<bool>* cancel);

  // The result of an upload request that did not succeed: kind cancelled when the caller's
  // flag is set, else the failure for the reply's status.
  static ConnectionResult upload_failure(const HTTPConnectionResponse& response,
                                         const std::atomic<bool>* cancel);

  // --- Authorization (HTTPConnectionAuth.cpp) ---
  void authorize_request(HTTPConnectionRequest& request);
  std::string get_refresh_token(const std::string& form);
  void ensure_authorization_oauth2();
  void ensure_authorization_swift1();
  void ensure_authorization_swift2();
  void ensure_authorization_hubic();
  void ensure_authorization_b2();
  void ensure_authorization_s3();
  void ensure_authorization_http_basic();
  void ensure_authorization_http_digest();
  void ensure_authorization_ftp();
  // The request engine's hook for a 401 answered to a request sent with `ensure` set.
  // `generation` is `credential_generation` as read before the request was made. When the
  // connection's kind uses a token that expires (OAuth 2 with a token endpoint, Swift v1,
  // Keystone, hubiC, B2), the token is obtained anew, unless another request renewed it
  // meanwhile. True when the request may be sent once more with the current credentials.
  // Raises what a failed authorization raises.
  bool renew_authorization(uint64_t generation);

  // --- Fields ---
  std::mutex download_handles_mutex;
  std::map<std::string, std::shared_ptr<HTTPDownloadHandle>> download_handles;
  std::atomic<int32_t> auth_kind{0};
  std::string mountpoint;
  std::string token_endpoint;
  std::string client_secret;
  std::string client_id;
  std::string scope;
  std::string access_token;
  std::string redirect_uri = kRedirectUri;
  int32_t token_expiry = 0;
  std::string refresh_token;
  std::string resource;
  std::string http_username;
  std::string http_password;
  std::string server_url;
  std::string swift_username;
  std::string swift_password;
  std::string swift_tenant;
  std::string auth_url;
  std::string swift_region;
  std::string storage_url;
  std::string swift_token;
  int64_t swift_token_expiry = 0;
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  nlohmann::json b2_account;
  std::string ftp_security;
  std::recursive_mutex auth_mutex;
  // Counts the credentials obtained (tokens, account replies), so a 401 can tell whether the
  // credentials changed since its request was made.
  std::atomic<uint64_t> credential_generation{0};

 private:
  HTTPConnectionResponse perform_once(HTTPConnectionRequest request, int ensure, int interactive,
                                      int redirects_left, const std::string& origin);
};

// A header's value looked up without regard to letter case (services differ: "ETag", "Etag",
// "etag"): the first match in the map's order; null when absent.
const std::string* header_value(const std::map<std::string, std::string>& headers, const std::string& name);

// libcurl callbacks of the request engine, the uploads and the downloads.
size_t WriteStringCallback(char* data, size_t size, size_t nmemb, void* target_string);
size_t WriteHeaderCallback(char* data, size_t size, size_t nmemb, void* target_response);
size_t ReadStreamCallback(char* buffer, size_t size, size_t nmemb, void* upload_handle);
int ReadStreamSeekCallback(void* upload_handle, curl_off_t offset, int origin);
// "scheme://host[:port]" of a URL in lower case (credentials in the authority left out), empty
// when it has none.
std::string url_origin(const std::string& url);
int ProgressCallback(void* upload_handle, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow);
size_t WriteStreamCallback(char* data, size_t size, size_t nmemb, void* download_handle);

// The extended attribute `name` of the file at `path` itself (links are not followed), at most
// 4,096 bytes; empty when it cannot be read.
std::string xattr_at_path(const std::string& path, const std::string& name);

// The text of a progress reply for `offset` bytes of `size` handed to the upload.
std::string progress_reply_text(uint64_t offset, uint64_t size);
// Sends the progress reply of the cache file's upload (its `upload_offset` of its `size`) to the
// port, under the message id kept in the file's completion-id attribute; waits at most one
// second for the send and logs the outcome. Uploads queue it on a global dispatch queue.
void send_progress_reply(const std::shared_ptr<CacheFD>& source, const MessagePortRef& port);

}  // namespace fm
