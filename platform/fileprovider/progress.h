// Progress of one extension operation, shared by the extension (which advances it) and the host
// (which may show it and cancels it when the caller gives up). Every member is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace fm::fileprovider {

class Progress {
 public:
  // A progress of `total` units; 0 makes an indeterminate one (the extension's "fresh" progress).
  static std::shared_ptr<Progress> make(std::int64_t total = 0);

  std::int64_t total_unit_count() const;
  std::int64_t completed_unit_count() const;
  void set_total_unit_count(std::int64_t total);
  void set_completed_unit_count(std::int64_t completed);
  // completed / total, 0 when the total is 0.
  double fraction_completed() const;

  // The handler runs once, on the thread that cancels. Set after cancellation, it runs at once.
  void set_cancellation_handler(std::function<void()> handler);
  void cancel();
  bool is_cancelled() const;

 private:
  mutable std::mutex m_;
  std::int64_t total_ = 0;
  std::int64_t completed_ = 0;
  bool cancelled_ = false;
  std::function<void()> cancellation_handler_;
};

using ProgressPtr = std::shared_ptr<Progress>;

}  // namespace fm::fileprovider
