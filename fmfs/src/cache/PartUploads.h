// Uploads that start while a file is still being written. A file written from empty goes up
// in parts, from its cache file, as soon as each part's bytes are there; the upload is
// finished (and the file becomes the item on the service) only when the transfer queue sends
// the closed file, which then sends only the rest. Anything that changes bytes already handed
// to a part (a write further back, a truncation, a removal or rename) drops the upload, and the
// queue sends the file whole as before; so does a failed part. Of an upload only its record in
// the drive's store outlives the process: the row of the written file stays queued and is sent
// whole after a restart, and the upload that the end of the process cut off is dropped on the
// service then, so that its parts are not stored (and paid for) for ever. The same record keeps
// the uploads in parts that the backend begins by itself for a closed file too large for one
// request (the queue's resent or streamed files), which are dropped at the next start alike.
//
// A file another program writes (the File Provider host's staging file) is followed instead:
// its size is looked at every so often and its whole parts go up as they come; the file handed
// over when it is closed finishes that upload only when it is the very file followed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/CacheFD.h"
#include "connection/Connection.h"
#include "connection/ConnectionResult.h"

namespace fm {

class FilesDB;
class ThreadPool;

// A start of an upload in parts noted in the drive's store before it was asked of the service,
// whose upload id is not on record yet.
struct PartUploadStart {
  int64_t start = 0;       // its number (above 0)
  std::string path;
  int64_t started_ms = 0;  // local time when it was noted, in milliseconds since 1970
};

class PartUploads {
 public:
  // Parts of all files that are on their way at once.
  static constexpr int kPartsAtOnce = 4;

  // `store` (may be null) keeps a record of each upload from its start on the service to its
  // end, also of those the connection's own uploads begin (it is their record while this lives).
  explicit PartUploads(Connection* connection, FilesDB* store = nullptr);
  // Waits for the parts on their way; uploads not finished are dropped on the service.
  ~PartUploads();
  PartUploads(const PartUploads&) = delete;
  PartUploads& operator=(const PartUploads&) = delete;

  // Bytes [offset, offset + length) of `path` were written to its cache file through `fd`, whose
  // size was `size_before` before the write.
  void written(const std::string& path, const std::shared_ptr<CacheFD>& fd, int64_t offset,
               int64_t length, int64_t size_before);
  // The bytes of `path` change other than by writing on: its upload is dropped.
  void abandon(const std::string& path);
  // Sends the closed file of `size` bytes: the parts not yet sent, then the finishing request.
  // Nothing when the file has no usable upload in parts: the caller sends it whole.
  std::optional<ConnectionResult> finish(const std::string& path, int64_t size,
                                         std::atomic<bool>* cancel);
  // Sends a closed file of `size` bytes, read through `fd`, in parts several at once when it is
  // too large for the backend's single request. Nothing when it is not: the caller sends it.
  std::optional<ConnectionResult> send_whole(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                             int64_t size, std::atomic<bool>* cancel);

  // Follows the file `fd` (taken over) that another program writes from empty for `path`: its
  // whole parts go up as its size grows. The writer changes it only by writing on (it rewrites
  // or truncates a copy of its own, under the same name), so bytes below its size are final.
  // The upload is dropped when the file has no name left or has not grown for a while.
  void follow(const std::string& path, int fd);
  // Sends the closed file of `size` bytes read through `fd` when it is the very file followed
  // for `path`: only the parts not yet sent, then the finishing request. Nothing otherwise (the
  // caller sends it whole); any upload of another file followed for `path` is dropped.
  std::optional<ConnectionResult> finish_followed(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                                  int64_t size, std::atomic<bool>* cancel);

  // Drops on the service, in the background, the uploads recorded in the store by an earlier
  // process, as they are when called: call it before any file is written. For a start noted
  // without its upload's id (the process ended between the request and the record), the
  // unfinished uploads of its path are listed and those begun since the start was noted (less
  // clock_margin_ms) are dropped, except those this process begins; the start stays noted for
  // the next start when that listing or a drop fails.
  void drop_left_over_later();
  // The same at once; the number of uploads the service did not drop and of starts not looked
  // for, which stay for the next start.
  size_t drop_left_over();

  // How far the service's clock may lag behind ours when the uploads begun since a noted start
  // are looked for. An upload that another client began this long before the start may be
  // taken for the one the start asked for.
  static constexpr int64_t kClockMarginMs = 120000;
  int64_t clock_margin_ms = kClockMarginMs;

  // Uploads in parts that are under way (for tests).
  size_t under_way();

  // The upload's record in the store goes.
  void ended(const std::string& path, const std::string& upload_id);

 private:
  struct Upload;
  // An upload of `path` whose parts read the file open as `fd` (taken over).
  static std::shared_ptr<Upload> upload_from(const std::string& path, int fd);
  // An upload of `path` whose parts read the cache file through a copy of `fd`; null when the
  // descriptor cannot be copied.
  static std::shared_ptr<Upload> start(const std::string& path, const std::shared_ptr<CacheFD>& fd);
  // Sends the parts of bytes [handed, size) and joins all; `lock` holds mutex_. Nothing when a
  // part failed (the upload is dropped).
  std::optional<ConnectionResult> complete(const std::shared_ptr<Upload>& upload, int64_t size,
                                           std::atomic<bool>* cancel, std::unique_lock<std::mutex>& lock);
  void dispatch(const std::shared_ptr<Upload>& upload);
  void send(const std::shared_ptr<Upload>& upload, int32_t number, int64_t offset, int64_t length);
  // Takes its own reference: the map's may be the one it erases.
  void drop(std::shared_ptr<Upload> upload);
  // Asks the service to drop an upload; its record goes only once the service did.
  bool take_off(const std::string& path, const std::string& id);
  size_t drop_all(const std::vector<std::pair<std::string, std::string>>& uploads);
  size_t drop_started(const std::vector<PartUploadStart>& starts);
  // Drops the unfinished uploads of `path` begun on the service since `since` (milliseconds
  // since 1970) that this process did not begin; false when they could not all be dropped.
  bool drop_begun_since(const std::string& path, int64_t since);
  ThreadPool& pool();
  // Looks at the followed files until the end.
  void watch();
  void unfollow(const std::shared_ptr<Upload>& upload);

  // The store's record as the connection reaches it; it outlives this, recording nothing then.
  class Record;
  Connection* connection_;
  FilesDB* store_;
  std::shared_ptr<Record> record_;
  std::mutex mutex_;  // guards uploads_, every Upload's fields and pool_
  std::condition_variable part_done_;
  std::map<std::string, std::shared_ptr<Upload>> uploads_;
  std::unique_ptr<ThreadPool> pool_;
  std::vector<std::shared_ptr<Upload>> followed_;
  std::condition_variable follow_wake_;
  std::thread watcher_;
  std::atomic<bool> stopping_{false};
};

}  // namespace fm
