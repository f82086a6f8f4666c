// A named store of short-lived objects with a memory part and a disk part, each entry with an
// expiry. Values are bytes; callers choose the encoding (the extension stores item JSON).
//
// Memory: the most recently used entries, bounded by count, total cost and total bytes of their
// values (0 = unbounded); a value larger than the byte bound is kept on disk only.
// Disk: one file per entry under <folder>/<name>/, named by the SHA-256 of the key (keys may hold
// any text, "/" and ".." included), bounded by total size (0 = unbounded; the entries that expire
// first go first). object() never returns an expired entry. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fm::fileprovider {

struct ObjectCacheConfig {
  std::string name;
  std::size_t memory_count_limit = 0;
  std::size_t memory_cost_limit = 0;
  std::uint64_t disk_size_limit = 0;
  std::chrono::milliseconds default_expiry{std::chrono::seconds(10)};
  // Parent of the store's folder; default: fm::folders::application_caches()/"ObjectCache".
  std::optional<std::filesystem::path> folder;
  std::size_t memory_byte_limit = 0;
};

class ObjectCache {
 public:
  using Clock = std::chrono::system_clock;

  // Creates the store's folder (throws std::system_error when it cannot).
  explicit ObjectCache(ObjectCacheConfig config);
  ObjectCache(const ObjectCache&) = delete;
  ObjectCache& operator=(const ObjectCache&) = delete;

  // Throws std::system_error when the disk entry cannot be written.
  void set_object(const std::string& key, std::string value, std::optional<std::chrono::milliseconds> expiry = std::nullopt,
                  std::size_t cost = 1);
  // The value, or nullopt when absent or expired. Throws std::system_error on a read failure.
  // Counts the calls of remove_all(). A value worked out from what was known before a clearing
  // is stored with set_object_if_current() and the count read then, so it cannot outlive it.
  std::uint64_t generation() const;
  // set_object(), unless remove_all() ran since `generation` was read; returns whether it stored.
  bool set_object_if_current(const std::string& key, std::string value, std::uint64_t generation,
                             std::optional<std::chrono::milliseconds> expiry = std::nullopt);
  // The same for a value that `write` hands over in pieces, through the sink it is given: a value
  // over the memory bound is written to the disk as it comes and never held whole.
  using Sink = std::function<void(std::string_view piece)>;
  bool set_object_if_current(const std::string& key, const std::function<void(const Sink&)>& write,
                             std::uint64_t generation, std::optional<std::chrono::milliseconds> expiry = std::nullopt);
  std::optional<std::string> object(const std::string& key);
  // Hands `read` a value's bytes as a stream, from where they are kept: a value held in memory is
  // read there, one kept on the disk only is read from its file as it goes, never whole into
  // memory (a large listing is read for one page at a time). A value replaced or removed while it
  // is read is read as it was. False, without calling `read`, when there is no such value.
  bool read_object(const std::string& key, const std::function<void(std::istream&)>& read);
  // object() without a copy of a value held in memory (a large listing is read page by page).
  std::shared_ptr<const std::string> shared_object(const std::string& key);
  void remove_object(const std::string& key);
  void remove_all();
  void remove_expired_objects();

  const std::filesystem::path& folder() const { return folder_; }
  // For tests: the clock the store reads (default: the system clock).
  void set_clock(std::function<Clock::time_point()> now);

 private:
  struct Entry {
    std::shared_ptr<const std::string> value;
    Clock::time_point expires;
    std::size_t cost;
    std::list<std::string>::iterator lru;
  };
  void set_object_locked(const std::string& key, std::string value,
                         std::optional<std::chrono::milliseconds> expiry, std::size_t cost);
  // An entry written to a file of its own beside its place, and what of it may go to memory.
  struct Written {
    std::filesystem::path tmp;
    std::size_t size = 0;
    std::string kept;  // a value written in pieces that fits the memory bound
  };
  // Writes the entry from `write`'s pieces (`whole`, when given, is the value they come from);
  // needs no lock.
  Written write_entry(const std::string& key, const std::function<void(const Sink&)>& write, const std::string* whole,
                      Clock::time_point expires) const;
  // Puts a written entry in its place, and in memory when it fits.
  void install_locked(const std::string& key, Written written, std::string* whole, Clock::time_point expires,
                      std::size_t cost);
  bool fits_memory(std::size_t size) const;
  // The value memory holds for `key` while it is fresh at `t` (an expired one is dropped), else null.
  std::shared_ptr<const std::string> memory_value_locked(const std::string& key, Clock::time_point t);
  std::filesystem::path file_for(const std::string& key) const;
  void drop_memory(const std::string& key);
  void trim_memory();
  void trim_disk();
  Clock::time_point now() const;

  ObjectCacheConfig config_;
  std::filesystem::path folder_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex m_;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string, Entry> memory_;
  std::list<std::string> lru_;  // front: most recent
  std::size_t memory_cost_ = 0;
  std::size_t memory_bytes_ = 0;
};

}  // namespace fm::fileprovider
