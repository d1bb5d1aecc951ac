// JobQueue feeds a fixed set of workers with jobs that produce more jobs,
// such as the directories of a tree walk, and ends when none is left.
//
// Adding never waits (the queue has no bound), so a worker that finds new
// jobs can always hand them in and no worker waits on another: the pool
// cannot deadlock, and no task is needed per batch of new jobs.
//
//   sync::JobQueue<Job> q;
//   q.Push(first);
//   // on each of n workers:
//   while (auto job = q.Next(ctx)) { q.Push(Process(*job)); q.Done(); }
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context/context.h"

namespace ferrow::sync {

template <class T>
class JobQueue {
 public:
  // Push counts the jobs as outstanding and queues them in order; after
  // Stop they are dropped.
  void Push(std::vector<T> jobs) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    for (auto& job : jobs) queue_.push_back(std::move(job));
    outstanding_ += static_cast<int64_t>(jobs.size());
    changed_.notify_all();
  }
  void Push(T job) {
    std::vector<T> one;
    one.push_back(std::move(job));
    Push(std::move(one));
  }

  // Next waits for a job; none once no job is outstanding, after Stop, or
  // when ctx is done.
  std::optional<T> Next(const Context& ctx) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, ctx.StopToken(), [&] { return stopped_ || !queue_.empty() || outstanding_ == 0; });
    if (stopped_ || queue_.empty() || ctx.Done()) return std::nullopt;
    T job = std::move(queue_.front());
    queue_.pop_front();
    return job;
  }

  // Done counts one job taken with Next as finished.
  void Done() {
    std::lock_guard lock(mu_);
    if (--outstanding_ <= 0) changed_.notify_all();
  }

  // Stop drops the queued jobs and ends every Next.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<T> queue_;
  int64_t outstanding_ = 0;
  bool stopped_ = false;
};

}  // namespace ferrow::sync
