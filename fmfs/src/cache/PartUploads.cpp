#include "cache/PartUploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/utils.h"
#include "services/ThreadPool.h"

namespace fm {

namespace {

// A file written in many scattered pieces is not written from its start: tracking it would
// only cost memory.
constexpr size_t kMostPendingPieces = 1024;

// How often a followed file's size is looked at, and how long it may stay as it is before its
// writer is taken to have left it (the file is then sent whole, if at all).
constexpr auto kFollowInterval = std::chrono::milliseconds(20);
constexpr auto kFollowIdle = std::chrono::seconds(60);

}  // namespace

struct PartUploads::Upload {
  ~Upload() {
    if (source && source->fd > 0) ::close(static_cast<int>(source->fd));
  }

  std::string path;
  // The parts read the cache file through a descriptor of their own, which stays open while a
  // part is on its way even after the writer has closed the file.
  std::shared_ptr<CacheFD> source;
  std::mutex begin_mutex;  // one start request per upload
  std::string id;          // the service's id of the upload, once started
  bool begun = false;
  std::map<int64_t, int64_t> pieces;  // written ranges beyond `ready`: start -> end
  int64_t ready = 0;                  // bytes written from the first one without a gap
  int64_t handed = 0;                 // bytes handed to parts
  int32_t next_number = 1;
  std::map<int32_t, std::string> tags;
  int on_way = 0;  // parts queued or being sent
  bool failed = false;
  bool dropped = false;
  std::atomic<bool> cancel{false};
  // A followed file: which one, and when it last grew.
  bool followed = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::chrono::steady_clock::time_point grown;
};

class PartUploads::Record : public UploadRecord {
 public:
  explicit Record(FilesDB* store) : store_(store) {}
  std::optional<int64_t> starting(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (!store_) return 0;
    const int64_t start = store_->note_part_upload_start(path, now_ms());
    if (start == 0) return std::nullopt;
    starting_.insert(path);
    return start;
  }
  bool begun(const std::string& path, const std::string& upload_id, int64_t start) override {
    std::lock_guard lock(mutex_);
    unmark(path, start);
    begun_.insert(upload_id);
    return !store_ || store_->record_part_upload(path, upload_id, start);
  }
  void not_begun(const std::string& path, int64_t start, bool may_have_begun) override {
    std::lock_guard lock(mutex_);
    if (start <= 0) return;
    unmark(path, start);
    if (store_ && !may_have_begun) store_->forget_part_upload_start(start);
  }
  void ended(const std::string& path, const std::string& upload_id) override {
    std::lock_guard lock(mutex_);
    if (store_) store_->forget_part_upload(path, upload_id);
  }
  void close() {
    std::lock_guard lock(mutex_);
    store_ = nullptr;
  }
  // Of `listed`, the uploads of `path` that this process did not begin; nothing while this
  // process is starting one of `path` (which the listing may hold without its id being known).
  std::optional<std::vector<std::string>> not_ours(const std::string& path, const std::vector<std::string>& listed) {
    std::lock_guard lock(mutex_);
    if (starting_.count(path)) return std::nullopt;
    std::vector<std::string> out;
    for (const std::string& id : listed) {
      if (!begun_.count(id)) out.push_back(id);
    }
    return out;
  }

 private:
  // Caller holds mutex_.
  void unmark(const std::string& path, int64_t start) {
    if (start <= 0) return;
    auto it = starting_.find(path);
    if (it != starting_.end()) starting_.erase(it);
  }
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::mutex mutex_;
  FilesDB* store_;                        // guarded by mutex_; null once closed
  std::multiset<std::string> starting_;   // paths whose start is on its way (only noted ones)
  std::set<std::string> begun_;           // ids of the uploads this process began
};

PartUploads::PartUploads(Connection* connection, FilesDB* store)
    : connection_(connection), store_(store), record_(std::make_shared<Record>(store)) {
  if (store_) connection_->keep_upload_record(record_);
}

PartUploads::~PartUploads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  follow_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::unique_lock lock(mutex_);
  followed_.clear();
  for (auto& [path, upload] : uploads_) upload->cancel = true;
  std::unique_ptr<ThreadPool> pool = std::move(pool_);
  std::map<std::string, std::shared_ptr<Upload>> left = std::move(uploads_);
  lock.unlock();
  if (pool) pool->stop();
  for (auto& [path, upload] : left) {
    if (!upload->id.empty()) take_off(path, upload->id);
  }
  // An upload of the connection's own that ends after this is left on record, and the next
  // start drops it (an upload the service no longer knows counts as dropped). The connection
  // may be gone already: only the record it holds is told.
  record_->close();
}

bool PartUploads::take_off(const std::string& path, const std::string& id) {
  if (!connection_->abort_part_upload(path, id)) {
    log_http("The unfinished upload of " + path + " stays on the service; it is dropped at the next start");
    return false;
  }
  ended(path, id);
  return true;
}

void PartUploads::ended(const std::string& path, const std::string& id) { record_->ended(path, id); }

void PartUploads::drop_left_over_later() {
  if (!store_) return;
  std::vector<std::pair<std::string, std::string>> left = store_->part_uploads();
  std::vector<PartUploadStart> starts = store_->part_upload_starts();
  if (left.empty() && starts.empty()) return;
  std::lock_guard lock(mutex_);
  pool().enqueue([this, left = std::move(left), starts = std::move(starts)] {
    drop_all(left);
    drop_started(starts);
  });
}

size_t PartUploads::drop_left_over() {
  return store_ ? drop_all(store_->part_uploads()) + drop_started(store_->part_upload_starts()) : 0;
}

size_t PartUploads::drop_all(const std::vector<std::pair<std::string, std::string>>& uploads) {
  size_t kept = 0;
  for (const auto& [path, id] : uploads) {
    if (stopping_ || !take_off(path, id)) ++kept;
  }
  if (!uploads.empty()) {
    log_http("Unfinished uploads of an earlier run: " + std::to_string(uploads.size() - kept) +
             " dropped, " + std::to_string(kept) + " kept for the next start");
  }
  return kept;
}

size_t PartUploads::drop_started(const std::vector<PartUploadStart>& starts) {
  // The starts of one path are looked for together, since the time of the earliest.
  std::map<std::string, std::vector<PartUploadStart>> by_path;
  for (const PartUploadStart& start : starts) by_path[start.path].push_back(start);
  size_t kept = 0;
  size_t kept_paths = 0;
  for (const auto& [path, noted] : by_path) {
    int64_t since = noted.front().started_ms;
    for (const PartUploadStart& start : noted) since = std::min(since, start.started_ms);
    since -= clock_margin_ms;
    if (stopping_ || !drop_begun_since(path, since)) {
      kept += noted.size();
      ++kept_paths;
      continue;
    }
    for (const PartUploadStart& start : noted) store_->forget_part_upload_start(start.start);
  }
  if (!starts.empty()) {
    log_http("Uploads an earlier run was starting: looked for at " + std::to_string(by_path.size() - kept_paths) +
             " of " + std::to_string(by_path.size()) + " paths, the rest at the next start");
  }
  return kept;
}

bool PartUploads::drop_begun_since(const std::string& path, int64_t since) {
  std::vector<UnfinishedUpload> listed;
  if (const ConnectionResult result = connection_->list_part_uploads(path, listed); !result.ok()) {
    log_http("The unfinished uploads of " + path + " could not be listed" +
             (result.message.empty() ? std::string() : " (" + result.message + ")") +
             "; an upload begun there by an earlier run is looked for again at the next start");
    return false;
  }
  // Only those begun since the start was noted (the service's clock may be behind ours by the
  // margin): earlier ones are other clients'.
  std::vector<std::string> candidates;
  for (const UnfinishedUpload& upload : listed) {
    if (upload.started_ms >= since) candidates.push_back(upload.upload_id);
  }
  const std::optional<std::vector<std::string>> left = record_->not_ours(path, candidates);
  if (!left) {
    log_http("An upload of " + path + " is being begun: the upload an earlier run began there is looked for at the next start");
    return false;
  }
  bool dropped = true;
  for (const std::string& id : *left) {
    if (!connection_->abort_part_upload(path, id)) dropped = false;
  }
  if (!dropped) {
    log_http("An unfinished upload of " + path + " that an earlier run began stays on the service; it is looked for again at the next start");
  }
  return dropped;
}

ThreadPool& PartUploads::pool() {
  if (!pool_) pool_ = std::make_unique<ThreadPool>(kPartsAtOnce);
  return *pool_;
}

size_t PartUploads::under_way() {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}

void PartUploads::written(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                          int64_t offset, int64_t length, int64_t size_before) {
  if (length <= 0 || stopping_) return;
  const int64_t part_size = connection_->part_upload_size();
  if (part_size <= 0) return;
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(path);
  if (it == uploads_.end()) {
    // Only a file written from empty goes up while it is written (its first writes may come
    // out of order, from the file system's several threads).
    if (size_before != 0) return;
    std::shared_ptr<Upload> upload = start(path, fd);
    if (!upload) return;
    it = uploads_.emplace(path, std::move(upload)).first;
  }
  const std::shared_ptr<Upload> upload = it->second;
  if (offset < upload->handed) {
    // Bytes already handed to a part change: the parts no longer make up the file.
    drop(upload);
    return;
  }
  int64_t& end = upload->pieces[offset];
  end = std::max(end, offset + length);
  for (auto piece = upload->pieces.begin(); piece != upload->pieces.end() && piece->first <= upload->ready;) {
    upload->ready = std::max(upload->ready, piece->second);
    piece = upload->pieces.erase(piece);
  }
  if (upload->pieces.size() > kMostPendingPieces) {
    drop(upload);
    return;
  }
  dispatch(upload);
}

std::shared_ptr<PartUploads::Upload> PartUploads::upload_from(const std::string& path, int fd) {
  auto upload = std::make_shared<Upload>();
  upload->path = path;
  upload->source = std::make_shared<CacheFD>();
  upload->source->fd = fd;
  return upload;
}

std::shared_ptr<PartUploads::Upload> PartUploads::start(const std::string& path,
                                                        const std::shared_ptr<CacheFD>& fd) {
  std::lock_guard file(fd->mutex);
  const int copy = ::fcntl(static_cast<int>(fd->fd), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  std::shared_ptr<Upload> upload = upload_from(path, copy);
  upload->source->path = fd->path;
  return upload;
}

void PartUploads::dispatch(const std::shared_ptr<Upload>& upload) {
  const int64_t part_size = connection_->part_upload_size();
  while (!upload->dropped && upload->ready - upload->handed >= part_size) {
    // A last part must remain for the bytes still to come.
    if (upload->next_number >= connection_->part_upload_limit()) {
      drop(upload);
      return;
    }
    const int32_t number = upload->next_number++;
    const int64_t offset = upload->handed;
    upload->handed += part_size;
    ++upload->on_way;
    pool().enqueue([this, upload, number, offset, part_size] { send(upload, number, offset, part_size); });
  }
}

void PartUploads::send(const std::shared_ptr<Upload>& upload, int32_t number, int64_t offset,
                       int64_t length) {
  bool ok = false;
  std::string tag;
  if (!upload->cancel && !stopping_) {
    std::string id;
    {
      std::lock_guard begin(upload->begin_mutex);
      if (!upload->begun) {
        // On record from before its start (an upload that cannot be recorded is not made).
        id = connection_->begin_part_upload(upload->path);
        upload->begun = true;
        std::lock_guard lock(mutex_);
        upload->id = id;
      } else {
        std::lock_guard lock(mutex_);
        id = upload->id;
      }
    }
    if (!id.empty()) {
      ok = connection_->send_part(upload->path, id, number, upload->source, offset, length, tag,
                                  &upload->cancel)
               .ok();
    }
  }
  std::string abandoned;
  {
    std::lock_guard lock(mutex_);
    --upload->on_way;
    if (ok) {
      upload->tags[number] = tag;
    } else {
      upload->failed = true;
    }
    // The last part of a dropped upload to come back takes the upload off the service.
    if (upload->dropped && upload->on_way == 0) abandoned = upload->id;
  }
  part_done_.notify_all();
  if (!abandoned.empty() && !stopping_) take_off(upload->path, abandoned);
}

void PartUploads::drop(std::shared_ptr<Upload> upload) {
  auto it = uploads_.find(upload->path);
  if (it != uploads_.end() && it->second == upload) uploads_.erase(it);
  if (upload->dropped) return;
  upload->dropped = true;
  upload->cancel = true;
  // With parts on their way the last of them takes the upload off the service.
  if (upload->on_way == 0 && !upload->id.empty() && !stopping_) {
    pool().enqueue([this, upload] { take_off(upload->path, upload->id); });
  }
}

void PartUploads::abandon(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(path);
  if (it != uploads_.end()) drop(it->second);
}

std::optional<ConnectionResult> PartUploads::finish(const std::string& path, int64_t size,
                                                    std::atomic<bool>* cancel) {
  std::unique_lock lock(mutex_);
  auto it = uploads_.find(path);
  if (it == uploads_.end() || it->second->followed) return std::nullopt;
  const std::shared_ptr<Upload> upload = it->second;
  // A file that fits in one part, or no longer holds the parts sent, goes whole.
  if (upload->handed == 0 || size < upload->handed || upload->failed) {
    drop(upload);
    return std::nullopt;
  }
  uploads_.erase(it);
  return complete(upload, size, cancel, lock);
}

void PartUploads::follow(const std::string& path, int fd) {
  struct stat st {};
  if (connection_->part_upload_size() <= 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::shared_ptr<Upload> upload = upload_from(path, fd);
  upload->followed = true;
  upload->device = st.st_dev;
  upload->inode = st.st_ino;
  upload->grown = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (stopping_) return;  // the upload closes the descriptor
  auto it = uploads_.find(path);
  if (it != uploads_.end()) {
    unfollow(it->second);
    drop(it->second);
  }
  uploads_.emplace(path, upload);
  followed_.push_back(upload);
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
  follow_wake_.notify_all();
}

void PartUploads::unfollow(const std::shared_ptr<Upload>& upload) {
  // Caller holds mutex_.
  followed_.erase(std::remove(followed_.begin(), followed_.end(), upload), followed_.end());
}

void PartUploads::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (followed_.empty()) {
      follow_wake_.wait(lock, [this] { return stopping_ || !followed_.empty(); });
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    for (const std::shared_ptr<Upload>& upload : std::vector<std::shared_ptr<Upload>>(followed_)) {
      struct stat st {};
      // No name left: the writer deleted the file, or went on in a copy of its own.
      const bool left = upload->dropped || upload->failed || ::fstat(static_cast<int>(upload->source->fd), &st) != 0 ||
                        st.st_nlink == 0 || now - upload->grown > kFollowIdle;
      if (left) {
        unfollow(upload);
        drop(upload);
        continue;
      }
      if (st.st_size > upload->ready) {
        upload->ready = st.st_size;
        upload->grown = now;
        dispatch(upload);
      }
    }
    follow_wake_.wait_for(lock, kFollowInterval, [this] { return stopping_.load(); });
  }
}

std::optional<ConnectionResult> PartUploads::finish_followed(const std::string& path,
                                                             const std::shared_ptr<CacheFD>& fd, int64_t size,
                                                             std::atomic<bool>* cancel) {
  struct stat st {};
  {
    std::lock_guard file(fd->mutex);
    if (::fstat(static_cast<int>(fd->fd), &st) != 0) return std::nullopt;
  }
  std::unique_lock lock(mutex_);
  auto it = uploads_.find(path);
  if (it == uploads_.end() || !it->second->followed) return std::nullopt;
  const std::shared_ptr<Upload> upload = it->second;
  unfollow(upload);
  // Another file (the writer's own copy after a rewrite), one that fits in one part, or one
  // that no longer holds the parts sent goes whole.
  if (upload->device != st.st_dev || upload->inode != st.st_ino || upload->handed == 0 || size < upload->handed ||
      upload->failed) {
    drop(upload);
    return std::nullopt;
  }
  uploads_.erase(it);
  return complete(upload, size, cancel, lock);
}

std::optional<ConnectionResult> PartUploads::send_whole(const std::string& path,
                                                        const std::shared_ptr<CacheFD>& fd, int64_t size,
                                                        std::atomic<bool>* cancel) {
  const int64_t part_size = connection_->part_upload_size();
  if (part_size <= 0 || size <= connection_->whole_upload_limit() || stopping_) return std::nullopt;
  // A file of more parts than an upload may have goes the backend's own way, in larger parts.
  if ((size + part_size - 1) / part_size > connection_->part_upload_limit()) return std::nullopt;
  const std::shared_ptr<Upload> upload = start(path, fd);
  if (!upload) return std::nullopt;
  std::unique_lock lock(mutex_);
  auto it = uploads_.find(path);
  if (it != uploads_.end()) drop(it->second);
  std::optional<ConnectionResult> sent = complete(upload, size, cancel, lock);
  // A failed part fails this attempt; the queue tries again later.
  return sent ? sent : std::optional<ConnectionResult>(ConnectionResultError());
}

std::optional<ConnectionResult> PartUploads::complete(const std::shared_ptr<Upload>& upload, int64_t size,
                                                      std::atomic<bool>* cancel,
                                                      std::unique_lock<std::mutex>& lock) {
  const int64_t part_size = connection_->part_upload_size();
  const std::string path = upload->path;
  while (upload->handed < size) {
    if (upload->next_number > connection_->part_upload_limit()) {
      drop(upload);
      return std::nullopt;
    }
    const int32_t number = upload->next_number++;
    const int64_t offset = upload->handed;
    const int64_t length = std::min(part_size, size - offset);
    upload->handed += length;
    ++upload->on_way;
    pool().enqueue([this, upload, number, offset, length] { send(upload, number, offset, length); });
  }
  while (upload->on_way > 0) {
    if (cancel && cancel->load()) upload->cancel = true;
    part_done_.wait_for(lock, std::chrono::milliseconds(100));
  }
  const bool cancelled = (cancel && cancel->load()) || upload->cancel.load();
  if (upload->failed || cancelled) {
    drop(upload);
    if (!cancelled) return std::nullopt;
    ConnectionResult result = ConnectionResultError();
    result.kind = result_kind::cancelled;
    return result;
  }
  std::vector<std::string> tags;
  for (const auto& [number, tag] : upload->tags) tags.push_back(tag);
  const std::string id = upload->id;
  lock.unlock();
  ConnectionResult result = connection_->finish_part_upload(path, id, tags, size);
  if (result.ok()) {
    ended(path, id);
    return result;
  }
  lock.lock();
  drop(upload);
  return std::nullopt;
}

}  // namespace fm
