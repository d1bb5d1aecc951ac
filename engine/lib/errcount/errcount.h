// ErrCount gathers the errors of a batch of independent steps and turns
// them into one error at the end; safe to share between tasks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::lib::errcount {

class ErrCount {
 public:
  ErrCount() = default;
  ErrCount(const ErrCount&) = delete;
  ErrCount& operator=(const ErrCount&) = delete;

  // Add counts err and keeps it as the last error; no error is ignored.
  void Add(Error err);

  // Err combines what was added: no error when nothing was; else msg and
  // the last error, as "msg: last" for one error and "msg: N errors: last
  // error: last" for more. The result wraps the last error, so its classes
  // are still found; earlier errors are not kept.
  Error Err(std::string_view msg) const;

 private:
  mutable std::mutex mu_;
  Error last_err_;
  int64_t count_ = 0;
};

// New gives a fresh counter (the default-constructed one is as good).
inline ErrCount New() { return {}; }

}  // namespace ferrow::lib::errcount
