// The byte queue between a producer and a consumer, and the LRU map.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection/DataStream.h"
#include "connection/LRUCache.h"

namespace fm {
namespace {

// Reads up to n bytes and trims the string to what sgetn returned, so a short read shows as a
// shorter string.
std::string take(DataStream& s, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  int64_t got = s.sgetn(out.data(), n);
  out.resize(static_cast<size_t>(got));
  return out;
}

TEST(DataStream, TakesSplitAndJoinChunksInOrder) {
  DataStream s;
  char dst[8] = {};
  // On an empty queue, and for a zero-length request, sgetn returns 0 without blocking.
  EXPECT_EQ(s.sgetn(dst, 4), 0);  // empty queue
  EXPECT_EQ(s.sputn("0123456789", 10), 10);
  EXPECT_EQ(s.sgetn(dst, 0), 0);
  EXPECT_EQ(s.avail(), 10);

  // A read smaller than the queued chunk splits it and leaves 6 bytes; asking for 100 then returns
  // only those 6.
  EXPECT_EQ(take(s, 4), "0123");
  EXPECT_EQ(s.avail(), 6);
  EXPECT_EQ(take(s, 100), "456789");
  EXPECT_EQ(s.avail(), 0);

  s.sputn("abc", 3);
  EXPECT_EQ(s.sputn("", 0), 0);
  // Two separate puts are joined by one read in the order they were put, and a zero-length put
  // adds nothing.
  s.sputn("defgh", 5);
  EXPECT_EQ(take(s, 8), "abcdefgh");

  s.sputn("xyz", 3);
  // clear discards the queued bytes, so a later read finds none.
  s.clear();
  EXPECT_EQ(s.avail(), 0);
  EXPECT_EQ(s.sgetn(dst, 8), 0);
}

// Deterministic bytes both threads can produce without holding 100 MB twice.
struct ByteSource {
  // Each rng call yields one byte, so two sources seeded alike give the same byte at each offset,
  // whatever sizes they fill.
  explicit ByteSource(uint32_t seed) : rng(seed) {}
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(rng() & 0xff);
  }
  std::minstd_rand rng;
};

TEST(DataStream, CarriesOneHundredMegabytesBetweenThreads) {
  constexpr int64_t kTotal = 100LL * 1000 * 1000;
  constexpr int32_t kHighWater = 8 * 1000 * 1000;  // the producer waits above this fill level
  DataStream stream;
  std::atomic<bool> mismatch{false};

  // The producer writes chunks of 1 to 70000 bytes and waits while more than kHighWater bytes are
  // queued, so the queue holds about 8 MB plus one chunk at most.
  std::thread producer([&] {
    ByteSource source(42);
    std::minstd_rand sizes(7);
    std::vector<char> chunk(70000);
    int64_t sent = 0;
    while (sent < kTotal) {
      size_t n = std::min<int64_t>(1 + sizes() % chunk.size(), kTotal - sent);
      source.fill(chunk.data(), n);
      while (stream.avail() > kHighWater) std::this_thread::yield();
      ASSERT_EQ(stream.sputn(chunk.data(), static_cast<int64_t>(n)), static_cast<int64_t>(n));
      sent += static_cast<int64_t>(n);
    }
  });

  ByteSource expected(42);
  // The consumer uses a different size seed (11 against 7), so read boundaries do not line up with
  // write boundaries, and reads must split and join chunks.
  std::minstd_rand sizes(11);
  std::vector<char> got(100000), want(100000);
  int64_t received = 0;
  while (received < kTotal) {
    int64_t n = stream.sgetn(got.data(), 1 + static_cast<int64_t>(sizes() % got.size()));
    // A return of 0 means the producer has not caught up, so the consumer yields and retries.
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    expected.fill(want.data(), static_cast<size_t>(n));
    if (std::memcmp(got.data(), want.data(), static_cast<size_t>(n)) != 0) {
      mismatch = true;
      // The loop stops at the first mismatch; received then holds the offset of the read that
      // failed.
      break;
    }
    received += n;
  }
  producer.join();
  EXPECT_FALSE(mismatch) << "bytes differ near offset " << received;
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(stream.avail(), 0);
}

TEST(LRUCache, EvictsTheLeastRecentlyUsed) {
  LRUCache<int64_t, int> cache(6);
  // Seven puts into a capacity of 6 evict key 0, the first one inserted.
  for (int k = 0; k <= 6; ++k) cache.put(k, k * 10);
  EXPECT_EQ(cache.size(), 6u);
  EXPECT_FALSE(cache.exists(0));
  for (int k = 1; k <= 6; ++k) EXPECT_TRUE(cache.exists(k)) << k;

  EXPECT_EQ(cache.get(1), 10);  // 1 becomes the most recent, so 2 is now the oldest
  cache.put(7, 70);
  EXPECT_FALSE(cache.exists(2));
  EXPECT_TRUE(cache.exists(1));

  // Before this put, the order from oldest to newest is 3,4,5,6,1,7. Replacing 3 moves it to the
  // end, so 4 becomes the oldest and put(8) evicts it.
  cache.put(3, 33);  // replacing a key refreshes it and evicts nothing
  EXPECT_EQ(cache.size(), 6u);
  cache.put(8, 80);
  EXPECT_FALSE(cache.exists(4));
  EXPECT_EQ(cache.get(3), 33);

  // get throws std::range_error for an absent key.
  try {
    cache.get(99);
    FAIL() << "no exception for an absent key";
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "There is no such key in cache");
  }
}

TEST(LRUCache, SharedBetweenThreads) {
  LRUCache<std::string, int64_t> cache(2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 5000; ++i) {
        // Because 7 and 2500 are coprime, each thread cycles through all 2500 keys, more than the
        // capacity of 2000, so the cache must end full at exactly 2000.
        std::string key = std::to_string((i * 7 + t) % 2500);
        cache.put(key, i);
        try {
          cache.get(key);
        } catch (const std::range_error&) {
          // another thread evicted it in between: fine
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), 2000u);
}

}  // namespace
}  // namespace fm
