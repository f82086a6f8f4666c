// A small least-recently-used map: the block cache of a ranged download and the table of
// folder pull times of the listing refresher. Every operation holds a recursive lock.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace fm {

template <typename K, typename V>
class LRUCache {
 public:
  explicit LRUCache(size_t capacity) : capacity_(capacity) {}
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // The key's value, which becomes the most recently used. The reference stays valid until
  // the pair is evicted or replaced.
  V& get(const K& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) throw std::range_error("There is no such key in cache");
    items_.splice(items_.begin(), items_, it->second);
    return it->second->second;
  }

  // Stores the pair as the most recently used; evicts the least recently used pair when the
  // cache then holds more than its capacity (one at most per call).
  void put(const K& key, V value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      items_.erase(it->second);
      index_.erase(it);
    }
    items_.emplace_front(key, std::move(value));
    index_[key] = items_.begin();
    if (index_.size() > capacity_) {
      index_.erase(items_.back().first);
      items_.pop_back();
    }
  }

  bool exists(const K& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return index_.count(key) != 0;
  }

  size_t size() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return index_.size();
  }

  size_t capacity() const { return capacity_; }

 private:
  using Item = std::pair<K, V>;
  mutable std::recursive_mutex mutex_;
  std::list<Item> items_;  // most recently used first
  std::unordered_map<K, typename std::list<Item>::iterator> index_;
  size_t capacity_;
};

}  // namespace fm
