// WaitGroup waits for a set of tasks to finish; ThreadGroup runs tasks on
// threads of its own and joins them all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrow::sync {

class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  // Wait blocks until the count is back to zero.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

// Runs each function on a thread; Join (or the destructor) waits for all.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { Join(); }

  void Go(std::function<void()> fn);
  void Join();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace ferrow::sync
