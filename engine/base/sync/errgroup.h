// ErrGroup runs tasks on threads under one context: the first task to fail
// cancels the group's context, and Wait gives that first error.
//
//   sync::ErrGroup g(ctx);
//   g.SetLimit(4);
//   for (auto& item : items) g.Go([&, item] { return Work(g.Ctx(), item); });
//   if (Error err = g.Wait()) return err;
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context/context.h"

namespace ferrow::sync {

class ErrGroup {
 public:
  explicit ErrGroup(const Context& parent = Context());
  ErrGroup(const ErrGroup&) = delete;
  ErrGroup& operator=(const ErrGroup&) = delete;
  // Joins every task.
  ~ErrGroup();

  // The group's context, cancelled by the first failure or by Wait.
  const Context& Ctx() const { return ctx_; }

  // SetLimit bounds the tasks running at once (n <= 0: no bound). Must not
  // be changed while tasks run.
  void SetLimit(int n);

  // Go runs fn on a thread, waiting first for a free place under the limit.
  void Go(std::function<Error()> fn);
  // TryGo runs fn only if a place is free now.
  bool TryGo(std::function<Error()> fn);

  // Wait joins every task, cancels the context and gives the first error.
  Error Wait();

 private:
  void Start(std::function<Error()> fn);
  void Finish(Error err);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable slot_free_;
  int limit_ = 0;
  int active_ = 0;
  Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace ferrow::sync
