// Snapshot<T>: a shared record (T usually const) that many threads read while a writer
// replaces it whole (copy, change, publish). Readers get the current
// version with Load and keep it as long as they like; it never changes.
//
// A short mutex guards the pointer. (std::atomic<std::shared_ptr> of
// libstdc++ 12 releases its internal lock with relaxed order on load, which
// leaves a load and a later store unordered: ThreadSanitizer reports it.)
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace ferrow::sync {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<T> initial) : ptr_(std::move(initial)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return ptr_;
  }
  void Store(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    ptr_.swap(next);
    // The old version is released outside the lock, by next's destructor.
  }
  // Exchange stores next and gives the previous version.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    ptr_.swap(next);
    return next;
  }
  // CompareAndStore stores next only while the current version is still
  // expected (the same pointer), and reports whether it did.
  bool CompareAndStore(const std::shared_ptr<T>& expected, std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    if (ptr_ != expected) return false;
    ptr_.swap(next);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> ptr_;
};

}  // namespace ferrow::sync
