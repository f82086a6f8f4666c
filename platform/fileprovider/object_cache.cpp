/*
 * Stores string values under string keys at two levels: one file per key in a per-store folder,
 * named by the SHA-256 hex of the key, and an in-memory LRU of recent values limited by count,
 * cost and bytes. A write goes to a temporary file that is renamed over the entry, and the value
 * then enters memory if it fits. A read tries memory first and then the file, treating a missing,
 * foreign or expired file as absent. One mutex guards the memory state, the clock and a generation
 * counter; remove_all bumps the counter so that set_object_if_current drops writes that began
 * before a clear.
 */
#include "platform/fileprovider/object_cache.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <streambuf>
#include <system_error>
#include <vector>

#include "platform/folders.h"

namespace fm::fileprovider {

namespace fs = std::filesystem;

namespace {

// Each entry file is this tag, a newline, the expiry in milliseconds, a newline, the key length, a
// newline, the key bytes, and then the value bytes to the end of the file.
constexpr const char* kMagic = "FMOC1";

// Produces 64 lowercase hex characters, two per digest byte (0xa3 becomes "a3"), so file names
// have a fixed length and character set whatever the key.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Milliseconds since the clock's epoch, the unit stored in entry headers and used to compare
// against them.
std::int64_t to_ms(ObjectCache::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct DiskEntry {
  std::string key;
  std::string value;
  std::int64_t expires_ms = 0;
};

// Opens an entry's file; false when there is none.
bool open_entry(const fs::path& file, std::ifstream& in) {
  in.open(file, std::ios::binary);
  if (in) return true;
  // A missing file is an ordinary miss; any other open failure throws.
  if (errno == ENOENT) return false;
  throw std::system_error(errno, std::generic_category(), "cannot read the cache entry " + file.string());
}

// Reads an entry's head, its expiry and key, leaving `in` at the value's first byte.
std::optional<DiskEntry> read_head(std::istream& in) {
  std::string magic, expires, key_len;
  if (!std::getline(in, magic) || magic != kMagic || !std::getline(in, expires) || !std::getline(in, key_len)) {
    return std::nullopt;
  }
  DiskEntry e;
  try {
    // Non-numeric or out-of-range fields make stoll or stoull throw, which the catch turns into
    // "not an entry".
    e.expires_ms = std::stoll(expires);
    const auto n = std::stoull(key_len);
    // Key lengths above 1 MiB are treated as foreign, which bounds the allocation a corrupt header
    // can cause.
    if (n > (std::size_t{1} << 20)) return std::nullopt;
    e.key.resize(n);
    if (!in.read(e.key.data(), static_cast<std::streamsize>(n))) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return e;
}

// Reads an entry file; nullopt when it is absent or not one of ours (treated as absent). Without
// `with_value` only its head (key and expiry) is read: a listing's entry may hold megabytes.
std::optional<DiskEntry> read_entry(const fs::path& file, bool with_value = true) {
  std::ifstream in;
  if (!open_entry(file, in)) return std::nullopt;
  auto e = read_head(in);
  if (!e || !with_value) return e;
  // Read straight into a string of the value's size, not through a stream that copies it again.
  const auto start = in.tellg();
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  // tellg gives -1 on failure, so either position being bad rejects the entry.
  if (start < 0 || end < start) return std::nullopt;
  in.seekg(start);
  e->value.resize(static_cast<std::size_t>(end - start));
  if (!in.read(e->value.data(), static_cast<std::streamsize>(e->value.size()))) return std::nullopt;
  return e;
}

// A stream's view of a value held in memory, read where it is.
class ValueBuffer : public std::streambuf {
 public:
  // The get area points into `value`, which must outlive this buffer; read_object keeps it alive
  // through a shared pointer.
  explicit ValueBuffer(const std::string& value) {
    char* begin = const_cast<char*>(value.data());  // only ever read: the get area is never written
    setg(begin, begin, begin + value.size());
  }
};

}  // namespace

// Unsafe characters are replaced: "a/b" becomes "a_b", and "", "." and ".." become "_", "_." and
// "_..". The folder is created with mode 0700, and a failure throws.
ObjectCache::ObjectCache(ObjectCacheConfig config) : config_(std::move(config)) {
  const fs::path parent = config_.folder ? *config_.folder : folders::application_caches() / "ObjectCache";
  // The store's name becomes a folder name: keep it to one safe component.
  std::string name = config_.name;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  folder_ = parent / name;
  if (!folders::ensure_dir(folder_, 0700)) {
    throw std::system_error(errno, std::generic_category(), "cannot create the cache folder " + folder_.string());
  }
}

// A null function restores the system clock.
void ObjectCache::set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(m_);
  now_ = std::move(now);
}

ObjectCache::Clock::time_point ObjectCache::now() const { return now_ ? now_() : Clock::now(); }

fs::path ObjectCache::file_for(const std::string& key) const { return folder_ / sha256_hex(key); }

// Caller holds m_. Removes the entry and its LRU node and subtracts its cost and size, keeping the
// totals equal to the sum over memory_; a missing key is a no-op.
void ObjectCache::drop_memory(const std::string& key) {
  const auto it = memory_.find(key);
  if (it == memory_.end()) return;
  memory_cost_ -= it->second.cost;
  memory_bytes_ -= it->second.value->size();
  lru_.erase(it->second.lru);
  memory_.erase(it);
}

// A zero limit means no limit. The least recently used entry at the back goes first: with a count
// limit of 2 and three entries, one entry is dropped.
void ObjectCache::trim_memory() {
  while (!lru_.empty() && ((config_.memory_count_limit && memory_.size() > config_.memory_count_limit) ||
                           (config_.memory_cost_limit && memory_cost_ > config_.memory_cost_limit) ||
                           (config_.memory_byte_limit && memory_bytes_ > config_.memory_byte_limit))) {
    drop_memory(lru_.back());
  }
}

void ObjectCache::set_object(const std::string& key, std::string value, std::optional<std::chrono::milliseconds> expiry,
                             std::size_t cost) {
  // The lock is held through the whole file write, unlike the streamed overload.
  std::lock_guard lock(m_);
  set_object_locked(key, std::move(value), expiry, cost);
}

std::uint64_t ObjectCache::generation() const {
  std::lock_guard lock(m_);
  return generation_;
}

bool ObjectCache::set_object_if_current(const std::string& key, std::string value, std::uint64_t generation,
                                        std::optional<std::chrono::milliseconds> expiry) {
  std::lock_guard lock(m_);
  if (generation != generation_) return false;
  set_object_locked(key, std::move(value), expiry, 1);
  return true;
}

// The generation is checked both before and after the unlocked write. If remove_all ran in
// between, the temporary file is deleted and false is returned. The expiry is taken from the time
// the call began.
bool ObjectCache::set_object_if_current(const std::string& key, const std::function<void(const Sink&)>& write,
                                        std::uint64_t generation, std::optional<std::chrono::milliseconds> expiry) {
  Clock::time_point expires;
  {
    std::lock_guard lock(m_);
    if (generation != generation_) return false;
    expires = now() + expiry.value_or(config_.default_expiry);
  }
  // Made outside the lock: a large value takes a while, and the store serves others meanwhile.
  Written written = write_entry(key, write, nullptr, expires);
  std::lock_guard lock(m_);
  if (generation != generation_) {
    std::error_code ec;
    fs::remove(written.tmp, ec);
    return false;
  }
  install_locked(key, std::move(written), nullptr, expires, 1);
  return true;
}

void ObjectCache::set_object_locked(const std::string& key, std::string value,
                                    std::optional<std::chrono::milliseconds> expiry, std::size_t cost) {
  const auto expires = now() + expiry.value_or(config_.default_expiry);
  // Passing &value lets install_locked move the string into memory without reading it back from
  // the file.
  Written written = write_entry(key, [&value](const Sink& sink) { sink(value); }, &value, expires);
  install_locked(key, std::move(written), &value, expires, cost);
}

ObjectCache::Written ObjectCache::write_entry(const std::string& key, const std::function<void(const Sink&)>& write,
                                              const std::string* whole, Clock::time_point expires) const {
  static std::atomic<unsigned> counter{0};
  Written written;
  // The process id plus a process-wide counter give a name distinct across processes and
  // concurrent writers of the same key.
  written.tmp = file_for(key).string() + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter);
  std::ofstream out(written.tmp, std::ios::binary | std::ios::trunc);
  out << kMagic << "\n" << to_ms(expires) << "\n" << key.size() << "\n" << key;
  try {
    write([&](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      // Counts value bytes only; the header is not included.
      written.size += piece.size();
    });
  } catch (...) {
    // A value that could not be made whole is not kept, nor its part on the disk.
    out.close();
    std::error_code ec;
    fs::remove(written.tmp, ec);
    throw;
  }
  out.flush();
  // A value made in pieces goes to memory too when it fits: read back from its file once whole
  // (still in the page cache), as its size is known only then. Copying the pieces as they came
  // held a growing copy of every large value until it passed the bound.
  if (out && !whole && fits_memory(written.size)) {
    std::ifstream in(written.tmp, std::ios::binary);
    // The value is the last `size` bytes of the file, so seeking back from the end skips the
    // header: a 40-byte header and a 100-byte value give a seek to -100.
    in.seekg(-static_cast<std::streamoff>(written.size), std::ios::end);
    written.kept.resize(written.size);
    if (!in.read(written.kept.data(), static_cast<std::streamsize>(written.size))) out.setstate(std::ios::badbit);
  }
  if (!out) {
    // errno may be zero after a stream failure; EIO stands in then so the error still carries a
    // code.
    const int err = errno ? errno : EIO;
    std::error_code ec;
    fs::remove(written.tmp, ec);
    throw std::system_error(err, std::generic_category(), "cannot write the cache entry " + file_for(key).string());
  }
  return written;
}

void ObjectCache::install_locked(const std::string& key, Written written, std::string* whole,
                                 Clock::time_point expires, std::size_t cost) {
  const fs::path file = file_for(key);
  // rename replaces the entry in one step; a reader that already opened the old file keeps reading
  // the old content.
  if (::rename(written.tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    fs::remove(written.tmp, ec);
    throw std::system_error(err, std::generic_category(), "cannot write the cache entry " + file.string());
  }
  // The old memory copy is dropped first so its size and cost are not counted twice.
  drop_memory(key);
  // A value over the memory bound would push every other entry out and still not fit.
  if (fits_memory(written.size)) {
    lru_.push_front(key);
    memory_bytes_ += written.size;
    // Without `whole`, the copy read back in write_entry is used; fits_memory gave the same answer
    // there, so that copy is present here.
    memory_.emplace(key, Entry{std::make_shared<const std::string>(whole ? std::move(*whole) : std::move(written.kept)),
                               expires, cost, lru_.begin()});
    memory_cost_ += cost;
    trim_memory();
  }
  if (config_.disk_size_limit) trim_disk();
}

// A zero byte limit lets any size fit.
bool ObjectCache::fits_memory(std::size_t size) const {
  return !config_.memory_byte_limit || size <= config_.memory_byte_limit;
}

std::optional<std::string> ObjectCache::object(const std::string& key) {
  const auto value = shared_object(key);
  if (!value) return std::nullopt;
  return *value;
}

std::shared_ptr<const std::string> ObjectCache::memory_value_locked(const std::string& key, Clock::time_point t) {
  const auto it = memory_.find(key);
  if (it == memory_.end()) return nullptr;
  // An entry whose expiry equals the current time counts as expired, matching the <= test used for
  // files.
  if (it->second.expires > t) {
    // A hit moves to the front of the LRU, so it is the last to be trimmed.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.value;
  }
  drop_memory(key);
  return nullptr;
}

std::shared_ptr<const std::string> ObjectCache::shared_object(const std::string& key) {
  std::lock_guard lock(m_);
  const auto t = now();
  if (auto held = memory_value_locked(key, t)) return held;
  auto entry = read_entry(file_for(key));
  // A file whose stored key differs from the requested one is treated as absent. A file hit is
  // returned without being put into memory.
  if (!entry || entry->key != key) return nullptr;
  if (entry->expires_ms <= to_ms(t)) return nullptr;
  return std::make_shared<const std::string>(std::move(entry->value));
}

bool ObjectCache::read_object(const std::string& key, const std::function<void(std::istream&)>& read) {
  std::shared_ptr<const std::string> held;
  std::ifstream in;
  {
    std::lock_guard lock(m_);
    const auto t = now();
    held = memory_value_locked(key, t);
    if (!held) {
      if (!open_entry(file_for(key), in)) return false;
      const auto head = read_head(in);
      // On success `in` is left at the first value byte, ready for the callback.
      if (!head || head->key != key || head->expires_ms <= to_ms(t)) return false;
    }
  }
  // Read outside the lock: the open file stays what it was if the entry is replaced or removed.
  if (held) {
    // `held` keeps the string alive even if the entry is evicted or replaced while the callback
    // reads.
    ValueBuffer buffer(*held);
    std::istream value(&buffer);
    read(value);
  } else {
    read(in);
  }
  return true;
}

void ObjectCache::remove_object(const std::string& key) {
  std::lock_guard lock(m_);
  drop_memory(key);
  std::error_code ec;
  // A missing file is ignored through the error code.
  fs::remove(file_for(key), ec);
}

void ObjectCache::remove_all() {
  std::lock_guard lock(m_);
  // The bump makes every set_object_if_current begun before now return false.
  ++generation_;
  memory_.clear();
  lru_.clear();
  memory_cost_ = 0;
  memory_bytes_ = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder_, ec)) {
    // fs::remove returns false with no error for a file already gone; only a real failure throws,
    // and it stops at that file.
    if (!fs::remove(e.path(), ec) && ec) {
      throw std::system_error(ec, "cannot remove the cache entry " + e.path().string());
    }
  }
  if (ec) throw std::system_error(ec, "cannot list the cache folder " + folder_.string());
}

void ObjectCache::remove_expired_objects() {
  std::lock_guard lock(m_);
  const auto t = now();
  for (auto it = memory_.begin(); it != memory_.end();) {
    // The next iterator is saved first, because drop_memory erases the current element.
    const auto next = std::next(it);
    if (it->second.expires <= t) drop_memory(it->first);
    it = next;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder_, ec)) {
    const auto entry = read_entry(e.path(), false);
    // Files whose header cannot be read as an entry are removed as well as expired ones.
    if (!entry || entry->expires_ms <= to_ms(t)) fs::remove(e.path(), ec);
  }
  if (ec) throw std::system_error(ec, "cannot list the cache folder " + folder_.string());
}

// Gathers every file's size and header expiry; a file whose size cannot be read is skipped. Files
// without a readable header get expiry 0 and so sort first. Files are removed soonest-expiring
// first until the total is within the limit: with a limit of 100 and files of 60 bytes (expiry 5)
// and 50 bytes (expiry 9), only the first goes. Memory entries are left as they are.
void ObjectCache::trim_disk() {
  struct File {
    fs::path path;
    std::int64_t expires;
    std::uint64_t size;
  };
  std::vector<File> files;
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder_, ec)) {
    const auto size = e.file_size(ec);
    if (ec) continue;
    const auto entry = read_entry(e.path(), false);
    files.push_back({e.path(), entry ? entry->expires_ms : 0, size});
    total += size;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.expires < b.expires; });
  for (const auto& f : files) {
    if (total <= config_.disk_size_limit) break;
    fs::remove(f.path, ec);
    total -= f.size;
  }
}

}  // namespace fm::fileprovider
