/*
 * Fetches a file in parallel, with one worker thread for each extra SSH connection. Each worker
 * signs in, claims the next range index under `mutex_` and reads that range outside the lock into
 * a pooled buffer. It then publishes the buffer into `ready_`. `read()` waits on the same
 * condition variable for the range holding the reader's offset and returns the ranges behind it to
 * `spare_`. Every change to the shared counters and flags is followed by `notify_all`, so workers
 * and reader each recheck their own wait condition. Workers claim nothing until `begin()` has
 * fixed `start_`; the destructor must stop before it joins.
 */
#include "fileprotocol/SSHParallelRead.h"

#include <easylogging++.h>

#include <algorithm>
#include <cstring>

#include "fileprotocol/SSHConnection.h"

namespace fm {
namespace {

el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

}  // namespace

SSHParallelRead::SSHParallelRead(std::string path, int64_t end, Settings settings,
                                 std::vector<std::unique_ptr<SSHConnection>> connections)
    : path_(std::move(path)),
      end_(end),
      settings_(settings),
      connections_(std::move(connections)) {
  // Set before any thread is started, so no worker's decrement can come before it, and `begin()`
  // cannot see zero while sign-ins are still pending.
  trying_ = static_cast<int>(connections_.size());
  threads_.reserve(connections_.size());
  for (size_t i = 0; i < connections_.size(); ++i) threads_.emplace_back(&SSHParallelRead::work, this, i);
}

SSHParallelRead::~SSHParallelRead() {
  // Without this, `join` would wait for workers that are blocked in `changed_.wait` or inside a
  // connection call, possibly until the whole file was read.
  stop();
  for (std::thread& t : threads_) t.join();
}

void SSHParallelRead::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  // A worker blocked in a sign-in or a read returns at once; its own thread closes the rest.
  for (const auto& connection : connections_) connection->interrupt();
  changed_.notify_all();
}

int64_t SSHParallelRead::range_count() const {
  // Ceiling division over the bytes from `start_`: with `start_` 10, `end_` 100 and `range_size`
  // 40, (90 + 39) / 40 = 3 ranges, at 10, 50 and 90.
  return (end_ - start_ + settings_.range_size - 1) / settings_.range_size;
}

size_t SSHParallelRead::range_length(int64_t index) const {
  // Only the last range is short: in that example, range 2 gets min(40, 100 - 90) = 10 bytes.
  return static_cast<size_t>(std::min(settings_.range_size, end_ - range_start(index)));
}

SSHParallelRead::Begin SSHParallelRead::begin(int64_t at) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once begun, later calls leave `start_` where it is, whatever `at` they pass.
  if (begun_) return Begin::begun;
  if (connected_ > 0 && at < end_) {
    start_ = at;
    begun_ = true;
    changed_.notify_all();
    return Begin::begun;
  }
  // `waiting` only while a sign-in is still pending; when every worker has failed to sign in,
  // `trying_` is 0 and the answer is `unavailable`.
  return trying_ > 0 && at < end_ ? Begin::waiting : Begin::unavailable;
}

bool SSHParallelRead::begun() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return begun_;
}

bool SSHParallelRead::covers(int64_t at) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A jump further ahead than the ranges being read is better served by a seek.
  return at >= range_start(reader_range_) && at < end_ &&
         at < range_start(reader_range_ + static_cast<int64_t>(settings_.window));
}

int SSHParallelRead::connected() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return trying_ == 0; });
  return connected_;
}

SSHParallelRead::Result SSHParallelRead::read(char* buffer, int64_t at, size_t length) {
  // Indices count from `start_`, so `at` below `start_` gives no valid range.
  const int64_t index = (at - start_) / settings_.range_size;
  std::unique_lock<std::mutex> lock(mutex_);
  if (index > reader_range_) {
    // The reader moved on: the ranges behind it go back to the pool, and room opens ahead.
    for (auto it = ready_.begin(); it != ready_.end() && it->first < index;) {
      spare_.push_back(std::move(it->second.data));
      it = ready_.erase(it);
    }
    reader_range_ = index;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] {
    // Nobody is left to bring the range: the connections stopped before claiming it.
    const bool orphaned = trying_ == 0 && working_ == 0 && next_claim_ <= index;
    return failed_ || stopping_ || ready_.count(index) || orphaned;
  });
  // A range that is already in `ready_` is served even after `failed_` or `stopping_` was set.
  if (ready_.count(index)) {
    const Range& range = ready_[index];
    const size_t from = static_cast<size_t>(at - range_start(index));
    // The range came back shorter than asked (the file ended before `end_`), so `at` lies past the
    // bytes that arrived.
    if (from >= range.length) return {Outcome::end, 0};
    const size_t n = std::min(length, range.length - from);
    std::memcpy(buffer, range.data.get() + from, n);
    return {Outcome::bytes, n};
  }
  return {Outcome::failed, 0};
}

void SSHParallelRead::work(size_t index) {
  SSHConnection& connection = *connections_[index];
  connection.ensure_authorization();
  const bool signed_in = connection.authorized.load() == 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --trying_;
    // Connections that fail to sign in still lower `trying_`, so `connected()` and `begin()` learn
    // when all attempts are over.
    if (signed_in) {
      ++connected_;
      ++working_;
    }
    changed_.notify_all();
  }
  if (!signed_in) {
    http_logger()->info("An extra connection for %v could not sign in; the others read on", path_);
    connection.shutdown();
    return;
  }
  std::unique_ptr<char[]> buffer;
  for (;;) {
    int64_t range = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] {
        // Workers sleep until ranges are begun and the next claim lies inside the window ahead of
        // the reader. They also wake when no range is left to claim, so that they exit at the
        // check below.
        return stopping_ || failed_ ||
               (begun_ && (next_claim_ >= range_count() ||
                           next_claim_ < reader_range_ + static_cast<int64_t>(settings_.window)));
      });
      if (stopping_ || failed_ || next_claim_ >= range_count()) break;
      range = next_claim_++;
      // The buffer was handed on in the previous round, so each claim takes a spare buffer or
      // allocates a new one.
      if (!buffer && !spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<char[]>(static_cast<size_t>(settings_.range_size));
    // The read runs without the lock, so other workers and the reader go on meanwhile.
    const int64_t got = connection.read_range(path_, buffer.get(), range_start(range), range_length(range));
    std::lock_guard<std::mutex> lock(mutex_);
    if (got < 0) {
      // An interrupted read during `stop()` also fails; it is not logged, but it still marks the
      // read as failed.
      if (!stopping_) {
        http_logger()->info("Range at %v of %v failed on an extra connection", range_start(range), path_);
      }
      failed_ = true;
      changed_.notify_all();
      break;
    }
    if (range < reader_range_) {
      spare_.push_back(std::move(buffer));  // the reader went past it meanwhile
    } else {
      ready_[range] = Range{std::move(buffer), static_cast<size_t>(got)};
    }
    changed_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lets a reader waiting on an unclaimed range see that no worker is left and give up (the
    // orphaned case in `read()`).
    --working_;
    changed_.notify_all();
  }
  connection.shutdown();
}

}  // namespace fm
