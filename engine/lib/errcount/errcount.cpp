/*
 * Counts failures under a mutex and keeps just the latest one, which Err wraps with %w; Err resets
 * nothing, so it can be called repeatedly.
 */
#include "lib/errcount/errcount.h"

namespace ferrow::lib::errcount {

void ErrCount::Add(Error err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  ++count_;
  last_err_ = std::move(err);
}

Error ErrCount::Err(std::string_view msg) const {
  std::lock_guard lock(mu_);
  if (count_ == 0) return {};
  if (count_ == 1) return ferrow::errors::New("%s: %w", msg, last_err_);
  return ferrow::errors::New("%s: %d errors: last error: %w", msg, count_, last_err_);
}

}  // namespace ferrow::lib::errcount
