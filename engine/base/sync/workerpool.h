// WorkerPool runs short tasks on threads it keeps, so that a task per item
// (a folder to list) costs a hand-off and not a thread start.
//
//   sync::WorkerPool pool(8);
//   sync::WaitGroup wg;
//   wg.Add(1);
//   pool.Go([&] { Work(); wg.Done(); });
//   wg.Wait();
//
// A thread is started only when a task finds none idle, up to the bound;
// while no more than `max` tasks are queued or running at once, every task
// starts at once, so tasks may wait on one another without deadlock. The
// destructor runs what is queued and joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrow::sync {

class WorkerPool {
 public:
  explicit WorkerPool(int max) : max_(max < 1 ? 1 : static_cast<std::size_t>(max)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Go(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(fn));
    // Each queued task is matched by an idle thread, or gets a new one.
    if (tasks_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Work(); });
      return;
    }
    lock.unlock();
    queued_.notify_one();
  }

  // The threads started so far.
  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      queued_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping, nothing left
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ferrow::sync
