// A large file read in turn, fetched over extra SSH connections to the same server at once.
//
// libssh2 decrypts on the thread that reads, so one connection is bound to one core. The extra
// connections sign in, each on a thread of its own, while the owner reads on with its own
// connection (a sign-in takes about as long as reading 30 MB on loopback); once one of them is
// in, begin() cuts the rest of the file from the reader's position into ranges of equal size.
// Each connection claims the next range nobody has, reads it into a buffer of its own and
// hands it over; the reader takes the bytes in file order, waiting for the range it is in.
// Ranges are claimed at most `window` ahead of the reader's range, which bounds the memory.
//
// An extra connection that cannot be opened or signed in leaves the work to the others; when
// none does, begin() says so and the owner carries on alone. A range that fails to arrive
// fails the read: every range after it is left unread. Each connection closes as soon as no
// range is left to claim, and destruction stops and closes them all at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fm {

class SSHConnection;

class SSHParallelRead {
 public:
  struct Settings {
    int64_t range_size = 0;
    size_t window = 0;  // ranges claimed or held at once, at least one per connection
  };
  enum class Begin { begun, waiting, unavailable };
  // Status of read().
  enum class Outcome { bytes, end, failed };
  struct Result {
    Outcome outcome = Outcome::failed;
    size_t count = 0;  // bytes copied when outcome is `bytes`
  };

  // Reads `path` of the connections up to `end` (the file's size as known). The connections
  // are set up but not yet signed in: each signs in on its own thread.
  SSHParallelRead(std::string path, int64_t end, Settings settings,
                  std::vector<std::unique_ptr<SSHConnection>> connections);
  ~SSHParallelRead();
  SSHParallelRead(const SSHParallelRead&) = delete;
  SSHParallelRead& operator=(const SSHParallelRead&) = delete;

  // Lets the ranges begin at `at` once an extra connection has signed in (never blocks):
  // `waiting` while some are still signing in, `unavailable` when none could.
  Begin begin(int64_t at);
  bool begun() const;
  // After begin: true when a read at `at` can be served, from the reader's current range to the
  // end of the window ahead of it, inside the file.
  bool covers(int64_t at) const;
  // Copies up to `length` bytes at `at` (covers(at) holds) from the range that holds them,
  // waiting for it; never crosses into the next range. `end` when the file ended before `at`.
  Result read(char* buffer, int64_t at, size_t length);
  // Extra connections that signed in, once every one has tried (for tests).
  int connected();

 private:
  struct Range {
    std::unique_ptr<char[]> data;
    size_t length = 0;  // bytes that arrived; fewer than the range's size only at the file's end
  };

  void work(size_t index);
  // Stops the workers: ranges not yet claimed stay unread and blocked reads give up.
  void stop();
  int64_t range_count() const;
  int64_t range_start(int64_t index) const { return start_ + index * settings_.range_size; }
  size_t range_length(int64_t index) const;

  const std::string path_;
  const int64_t end_;
  const Settings settings_;
  std::vector<std::unique_ptr<SSHConnection>> connections_;
  std::vector<std::thread> threads_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool begun_ = false;
  int64_t start_ = 0;  // where the ranges begin, once begun
  int64_t reader_range_ = 0;  // ranges before it are done with
  int64_t next_claim_ = 0;
  std::map<int64_t, Range> ready_;
  std::vector<std::unique_ptr<char[]>> spare_;  // buffers of read ranges, for reuse
  int trying_ = 0;                              // connections still signing in
  int working_ = 0;                             // signed in and not yet finished
  int connected_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
};

}  // namespace fm
