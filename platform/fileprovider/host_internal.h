// What the service host's sources share: the item table's nodes, open handles, running downloads
// and awaited answers of the extension, and a few helpers. Private to the host.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fileprovider/host.h"

namespace fm::fileprovider {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The longest name, in bytes, the mount shows.
inline constexpr std::size_t kNameMax = 255;

// Writes one line to the host's log (standard error).
void log_line(const std::string& text);
// A name the mount can show: no "/", not empty, "." or "..", at most 255 bytes (cut at a UTF-8
// character boundary).
std::string mount_name(const std::string& name);
// Copies a regular file without following links. False with errno set on failure.
bool copy_regular_file(const fs::path& from, const fs::path& to);
void invalidate_enumerator(const std::shared_ptr<Enumerator>& enumerator);

struct DomainHost::Node {
  BasicItem item;
  std::optional<ItemIdentifier> linked_parent;  // the folder whose children list holds it
  std::string shown;                            // its name there
  SteadyClock::time_point refreshed{};
  // When the host last took the answer to a change it made to the item itself (see
  // take_own_change_locked): answers asked for before then describe the item as it was.
  SteadyClock::time_point changed_here{};
  bool pending = false;  // made on the mount, not yet created by the extension
  // The modification time a program set on the new file (pending) before it was created: the
  // creation's answer, which carries the upload's time, does not replace it.
  std::optional<timespec> time_set;

  // What a folder holds once it has entries or was listed. Most items of a large table are files
  // that never have any: they carry a null pointer instead.
  struct Folder {
    std::map<std::string, ItemIdentifier> children;
    bool listed = false;
    // When the last listing of the folder was asked for, and when it was taken into the table.
    SteadyClock::time_point listing_asked{}, listed_at{};
    // When the extension last said the folder changed: a listing asked for before then does not
    // count as one.
    SteadyClock::time_point outdated_at{};
    // Made on the mount and not listed since: everything in it was made here, so the table knows it
    // whole however long ago it was made, until a listing says otherwise.
    bool made_here = false;
  };
  // What an item holds once its contents are in the store; most items of a table never are.
  struct Local {
    std::optional<fs::path> content;
    // What a program wrote that the extension has not taken yet; also the node's content while kept.
    std::optional<fs::path> unsent;
    std::optional<std::int64_t> content_size;
    std::optional<Date> content_mtime;
    // The contents file as the last reader found it at its open. While a reader finds it the same
    // and no writer came or went since, what the kernel keeps of the file is still its contents.
    struct Stamp {
      fs::path file;
      dev_t dev = 0;
      ino_t ino = 0;
      off_t size = 0;
      timespec mtime{};
      bool operator==(const Stamp& o) const {
        return file == o.file && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
      }
    };
    std::optional<Stamp> read_as;
    std::uint64_t writers_seen = 0;  // writers that came or went
  };
  std::unique_ptr<Folder> folder_part;
  std::unique_ptr<Local> local_part;

  // The parts as they stand (empty when the node has none), and made for a change.
  const Folder& folder() const {
    static const Folder none;
    return folder_part ? *folder_part : none;
  }
  const Local& local() const {
    static const Local none;
    return local_part ? *local_part : none;
  }
  Folder& folder_to_change() {
    if (!folder_part) folder_part = std::make_unique<Folder>();
    return *folder_part;
  }
  Local& local_to_change() {
    if (!local_part) local_part = std::make_unique<Local>();
    return *local_part;
  }
};

struct DomainHost::Handle {
  ItemIdentifier id;
  int fd = -1;
  bool writable = false;
  bool dirty = false;
  bool refused = false;  // a hand-over failed and the caller was told (at close)
  bool kept = false;     // the last hand-over failed for now: at release the change is kept and retried
  // Made by this handle and neither written nor truncated since: a close of one of its duplicates
  // (a shell's redirection closes the descriptor it opened once it has copied it) leaves it to
  // the last close, so the file goes once, with what was written.
  bool untouched_new = false;
  // Written or truncated since it was opened: the file's modification time is its local copy's.
  std::atomic<bool> changed{false};
  fs::path staging;  // the local copy a writable handle writes to
  // The staging file was handed over as it is (a second link to it): the next write or
  // truncation gives the handle a copy of its own first, so what was handed over never changes.
  bool shared = false;
  // A new file written from empty and, so far, only ever on in place; once it grew past
  // kAnnounceAt the extension was told of it under `announced`, a name for this very file.
  bool growing = false;
  fs::path announced;
  std::mutex staging_m;  // guards fd's file, staging's file and shared against a hand-over; taken after m
  // The download still running whose file a read-only handle reads: reads wait for their bytes.
  std::shared_ptr<Download> download;
  // Opened on the contents the kernel's cached pages of the file hold (see Local::read_as).
  bool cache_valid = false;
  std::uint64_t writers_seen = 0;  // the item's count when a reader of a download opened
  std::mutex m;      // serialises hand-overs of this handle; taken before table_m_
};

template <typename T>
struct DomainHost::Pending {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;

  // The first answer counts; later ones are ignored.
  void set(T v) {
    std::lock_guard lock(m);
    if (value) return;
    value = std::move(v);
    cv.notify_all();
  }
  bool interrupted = false;  // the last wait ended because the caller gave up

  // Waits up to `limit`, looking every so often whether the caller gave up. The answer is handed
  // over, not copied (a page of a listing is large); it still counts as the first one.
  std::optional<T> wait(std::chrono::milliseconds limit, const std::function<bool()>& gave_up = {}) {
    BlockingScope blocking;
    std::unique_lock lock(m);
    const auto end = SteadyClock::now() + limit;
    constexpr auto slice = std::chrono::milliseconds(100);
    while (!value) {
      const auto now = SteadyClock::now();
      if (now >= end) break;
      cv.wait_for(lock, std::min<SteadyClock::duration>(end - now, slice));
      if (!value && gave_up && gave_up()) {
        interrupted = true;
        break;
      }
    }
    return std::move(value);
  }
};

struct DomainHost::Download {
  ItemIdentifier id;
  ProgressPtr progress;
  std::int64_t expected = 0;  // the item's size when the download began
  // Where the contents are being written and how many bytes from the start are there.
  fs::path partial;
  std::int64_t available = 0;
  SteadyClock::time_point news{};  // the last word from the extension
  bool done = false;
  int result = 0;   // when done: 0, or a negative errno
  fs::path content;  // when done well: the file in the store
  int users = 0;     // openers waiting and handles reading
};

}  // namespace fm::fileprovider
