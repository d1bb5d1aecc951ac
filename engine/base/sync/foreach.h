// ForEach runs one step per item of a list on a small pool of threads.
//
//   sync::ForEach(ctx, dirs.size(), ci->Checkers, [&](std::size_t i) { Remove(dirs[i]); });
//
// At most `workers` threads (at least one, never more than there are
// items) take the items in order; once ctx is done no further item is
// started, and the steps already running are waited for. The steps report
// their own errors: the pool only runs them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "base/context/context.h"

namespace ferrow::sync {

template <class Fn>
void ForEach(const Context& ctx, std::size_t n, int workers, Fn&& fn) {
  const std::size_t threads = std::min(n, static_cast<std::size_t>(std::max(1, workers)));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; !ctx.Done() && (i = next.fetch_add(1)) < n;) fn(i);
  };
  if (threads <= 1) return work();
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
}

}  // namespace ferrow::sync
