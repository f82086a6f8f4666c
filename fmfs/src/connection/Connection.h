// The storage backend of one started drive. The engine core reaches a service only through
// these virtual operations; the base class also keeps what every backend shares: the drive's
// options, the remote root, the authorized and addressing flags, the two reply ports, request
// pacing and the credential prompts.
//
// The slot order of the virtual operations is part of the interface: every backend keeps it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/CacheFD.h"
#include "connection/ConnectionResult.h"
#include "connection/RepoObject.h"

namespace fm {

// A local message port (platform/message_port.h). Connections only keep and hand out
// references to the ports the message server gives them.
class MessagePort;
using MessagePortRef = std::shared_ptr<MessagePort>;

// Keeps each upload in parts on record from the moment it is asked of the service until the
// upload is finished or dropped there (the drive's store keeps it, PartUploads), so that one cut
// off by the end of the process is dropped at the next start instead of staying stored for ever.
// The start is noted before the request goes out, and the upload takes its place once the
// service's id is known: a process killed in between leaves the start, and the next start looks
// for the uploads of its key begun since then.
class UploadRecord {
 public:
  virtual ~UploadRecord() = default;
  // An upload of `path` is about to be asked for: the start's number (above 0), 0 when starts
  // are no longer kept, nothing when it could not be noted (the upload is then not asked for).
  virtual std::optional<int64_t> starting(const std::string& path) = 0;
  // The service began the upload of start `start` (0: none noted) as `upload_id`. False when it
  // could not be put on record.
  virtual bool begun(const std::string& path, const std::string& upload_id, int64_t start) = 0;
  // Start `start` gave no upload id. When the service may have begun one all the same (its
  // answer never came) the start stays noted for the next start to look for.
  virtual void not_begun(const std::string& path, int64_t start, bool may_have_begun) = 0;
  virtual void ended(const std::string& path, const std::string& upload_id) = 0;
};

// An upload in parts that the service holds unfinished.
struct UnfinishedUpload {
  std::string upload_id;
  int64_t started_ms = 0;  // when the service began it, its own clock, milliseconds since 1970
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // Default cache limits (bytes) of a backend that does not set its own.
  static constexpr int64_t kDefaultCacheMaxFilesize = 100000000;
  static constexpr int64_t kDefaultCacheMaxSize = 100000000;

  /* 0 */ virtual MessagePortRef get_clientPort();
  /* 1 */ virtual MessagePortRef get_clientUIPort();
  // Pacing: the cache store calls these around each request to the service.
  /* 2 */ virtual void sleep_for_rate();
  /* 3 */ virtual void back_off(int retry);
  /* 4 */ virtual void reset_sleep();
  /* 5 */ virtual void bump_sleep_baseline();
  /* 6 */ virtual void ensure_authorization() = 0;
  /* 7 */ virtual ConnectionResult searchBucket(const std::string& path, const std::string& query,
                                                std::string& cursor, std::vector<RepoObject>& out);
  /* 8 */ virtual bool is_listdirfull_supported();
  /* 9 */ virtual ConnectionResult listdirfull(std::vector<RepoObject>& out, std::string& cursor);
  /* 10 */ virtual bool is_list_changes_supported();
  /* 11 */ virtual ConnectionResult list_changes(std::vector<RepoObject>& out, std::string& token);
  /* 12 */ virtual ConnectionResult listdir(const std::string& path, const std::string& id,
                                            std::vector<RepoObject>& out) = 0;
  /* 13 */ virtual ConnectionResult download(const std::string& path, const std::string& id,
                                             char* buffer, int64_t offset, int64_t length,
                                             int64_t file_size, int& bytes_read) = 0;
  /* 14 */ virtual void close(const std::string& path) = 0;
  // parent: the folder's path for path-addressed backends, its id for id-addressed ones.
  /* 15 */ virtual ConnectionResult mkdir(const std::string& name, const std::string& parent,
                                          int mtime) = 0;
  // cancel is set by another thread to stop the upload (result kind 3).
  /* 16 */ virtual ConnectionResult upload(const std::string& path, const std::string& id,
                                           const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                           std::atomic<bool>* cancel) = 0;
  /* 17 */ virtual ConnectionResult rename(const std::string& src_path, const std::string& id,
                                           const std::string& src_parent_id,
                                           const std::string& dst_path,
                                           const std::string& dst_parent_id, bool is_dir) = 0;
  /* 18 */ virtual ConnectionResult unlink(const std::string& path, const std::string& id,
                                           bool is_dir) = 0;
  // (available bytes, total bytes)
  /* 19 */ virtual std::pair<uint64_t, uint64_t> usage() = 0;
  /* 20 */ virtual std::string root_object_id() = 0;
  /* 21 */ virtual void finish_setup();
  /* 22 */ virtual void setClientPort(MessagePortRef port);
  /* 23 */ virtual void setClientUIPort(MessagePortRef port);
  /* 24 */ virtual std::string pathForID(const std::string& id);
  /* 25 */ virtual void set_root_id_path(const std::string& path);
  /* 26 */ virtual void do_set_root_id_path();
  /* 27 */ virtual bool can_rename_dir();
  /* 28 */ virtual bool can_rename();
  /* 29 */ virtual int64_t cache_max_filesize();
  /* 30 */ virtual int64_t cache_max_size();
  /* 31 */ virtual bool valid_rename_name(const std::string& name);
  /* 32 */ virtual std::string valid_upload_name(const std::string& name);
  /* 33 */ virtual std::string valid_mkdir_name(const std::string& name);
  // The connect step: proves the drive's address and credentials with one request to the
  // service, after ensure_authorization. The default lists the drive's top folder; a backend
  // with a cheaper call that still needs valid credentials (an account or quota request, a
  // PROPFIND of depth 0, a stat after the SSH login) overrides it. A failure carries in its
  // message the reason the user is shown ("Invalid credentials", "Could not reach ...").
  /* 34 */ virtual ConnectionResult check_connection();
  // The drive has stopped: a backend ends the threads and connections of its own. The object
  // stays alive (queued work may still call it) and answers later operations with failures.
  /* 35 */ virtual void shutdown();

  // Uploads assembled from parts, so that a file can go up while it is still being written and
  // becomes the item only when the upload is finished. A backend without them answers 0 from
  // part_upload_size and fails the rest.
  // The size of every part but the last; 0 when the backend has no part uploads.
  /* 36 */ virtual int64_t part_upload_size();
  // The most parts one upload may have.
  /* 37 */ virtual int32_t part_upload_limit();
  // Starts an upload to `path`, on record (upload_starting, upload_begun) as upload() puts its
  // own; its id, or empty text when the service refused or did not answer, or when the upload
  // could not be put on record (it is then dropped at once).
  /* 38 */ virtual std::string begin_part_upload(const std::string& path);
  // Sends bytes [offset, offset + length) of `source` as part `number` (from 1); `tag` gets the
  // service's tag of the part, which finish_part_upload needs.
  /* 39 */ virtual ConnectionResult send_part(const std::string& path, const std::string& upload_id,
                                              int32_t number, const std::shared_ptr<CacheFD>& source,
                                              int64_t offset, int64_t length, std::string& tag,
                                              std::atomic<bool>* cancel);
  // Joins the parts (their tags in part order) into the item of `size` bytes at `path`.
  /* 40 */ virtual ConnectionResult finish_part_upload(const std::string& path, const std::string& upload_id,
                                                       const std::vector<std::string>& tags, int64_t size);
  // Drops an unfinished upload and the parts the service holds of it. True once the service no
  // longer holds it (an upload it does not know counts as dropped); false when it refused or did
  // not answer.
  /* 41 */ virtual bool abort_part_upload(const std::string& path, const std::string& upload_id);
  // The largest file the backend sends in one request; a larger closed file goes in parts, several
  // at once, when the backend has part uploads.
  /* 42 */ virtual int64_t whole_upload_limit();
  // Whether lookup_item asks the service for the one name, without listing its folder.
  /* 43 */ virtual bool can_lookup_item();
  // The item `name` directly inside `folder` (the drive's top folder is empty text; `folder_id` is
  // its id), asked of the service on its own: `found` says whether the service has it, and `out`
  // is then its entry as a listing of the folder gives it. By default the folder is listed and the
  // name picked from it; a backend that can ask for one name answers without the listing.
  /* 44 */ virtual ConnectionResult lookup_item(const std::string& folder, const std::string& folder_id,
                                                const std::string& name, RepoObject& out, bool& found);
  // The unfinished uploads in parts of exactly `path` on the service, those of every client. A
  // failure when they cannot be listed (by default: the backend has no such uploads).
  /* 45 */ virtual ConnectionResult list_part_uploads(const std::string& path, std::vector<UnfinishedUpload>& out);

  // Obtains the drive's password (keychain inside the application, else a prompt) and stores
  // it as option "password". Never fails: every miss gives an empty password.
  std::string get_password();
  std::string do_oauth();
  std::string get_proxy_credentials();
  // Inside the application, replaces the keychain item of (option "host", option "username").
  void update_refresh_token(const std::string& token);
  void update_access_token(const std::string& token);
  void update_endpoint(const std::string& url);

  // Pieces between delimiters as successive line reads would give them: a leading delimiter
  // gives an empty first piece, a trailing one no empty last piece, an empty text no pieces.
  static std::vector<std::string> split(const std::string& text, char delimiter);

  // The option's value, or empty text when it is absent.
  std::string option(const std::string& key) const;
  bool has_option(const std::string& key) const;

  // Where the uploads in parts that upload() begins by itself (a file too large for one request)
  // are put on record; abort_part_upload drops them. Without a record (null) nothing is noted.
  void keep_upload_record(std::shared_ptr<UploadRecord> record);
  // Notes that an upload of `path` is about to be asked of the service: the start's number for
  // upload_begun / upload_not_begun (0 without a record), nothing when it could not be noted
  // (the upload must then not be asked for).
  std::optional<int64_t> upload_starting(const std::string& path);
  // Puts an upload the service just began (for start `start`) on record; false when it could
  // not be, and the backend then drops the upload (one that outlived the process would not be
  // known).
  bool upload_begun(const std::string& path, const std::string& upload_id, int64_t start);
  // The start gave no upload; `may_have_begun` when the service's answer never came.
  void upload_not_begun(const std::string& path, int64_t start, bool may_have_begun);
  // The upload is finished or dropped on the service: its record goes.
  void upload_ended(const std::string& path, const std::string& upload_id);

  // The listing of the drive's top folder that the last check_connection() read, taken once
  // and only within a few seconds of the check: the first pull of the top folder then asks the
  // service nothing more. False when there is none (another backend's check, a top folder
  // other than "/", taken already, or too old).
  bool take_checked_listing(std::vector<RepoObject>& out);

  std::atomic<int32_t> sleep_ms{0};
  std::atomic<int32_t> sleep_baseline_ms{0};
  std::string root_id;
  std::string root_path;
  std::atomic<int32_t> authorized{0};
  int32_t id_addressed = 0;
  int32_t preserves_mtime = 1;
  std::atomic<bool> root_id_set{false};
  std::map<std::string, std::string> options;

 protected:
  // Sends a prompt message for this drive (key: option "id"); nothing without a prompt channel.
  void tell_ui(const std::string& message);
  // Asks a question and returns its one answer line: `message` goes out as a prompt message
  // (ask_after: `announce` shows the question), then the answer comes, inside the application
  // (option "boldsync") from the drive's answer queue, on the command line from standard input.
  // Empty at end of input or when the question was cancelled.
  std::string ask(const std::string& message);
  std::string ask_after(const std::function<void()>& announce);

 private:
  std::mutex ports_mutex_;
  MessagePortRef client_port_;
  MessagePortRef client_ui_port_;
  std::shared_ptr<UploadRecord> upload_record();
  std::mutex upload_record_mutex_;
  std::shared_ptr<UploadRecord> upload_record_;  // guarded by upload_record_mutex_
  std::mutex checked_mutex_;
  std::optional<std::vector<RepoObject>> checked_listing_;  // guarded by checked_mutex_
  std::chrono::steady_clock::time_point checked_at_;        // guarded by checked_mutex_
};

}  // namespace fm
