// Counter<T>: a figure that many threads add to without a lock, read now
// and then as a whole. Additions are atomic, so none is lost; a reader
// gets a value that some moment held, but two counters read one after the
// other need not belong to the same moment.
#pragma once

#include <atomic>

namespace ferrow::sync {

template <class T>
class Counter {
 public:
  Counter(T v = T{}) : v_(v) {}  // NOLINT(google-explicit-constructor): a counter stands for its value
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  T load() const { return v_.load(std::memory_order_relaxed); }
  operator T() const { return load(); }  // NOLINT(google-explicit-constructor)
  Counter& operator=(T v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }
  // The value after the addition.
  T operator+=(T n) { return v_.fetch_add(n, std::memory_order_relaxed) + n; }
  T operator-=(T n) { return v_.fetch_sub(n, std::memory_order_relaxed) - n; }
  T operator++() { return *this += T{1}; }

 private:
  std::atomic<T> v_;
};

}  // namespace ferrow::sync
