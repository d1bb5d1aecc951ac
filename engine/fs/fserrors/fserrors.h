// Error classes and retry decisions.
//
// A class is marked by wrapping an error (RetryError, FatalError, ...); the
// wrapper adds no text. The tests (IsRetryError, ...) walk the chain and
// take the answer of the first error that has the class's question, so an
// error keeps its classes through any number of "%w" wrappings.
//
//   if (fserrors::ShouldRetry(err)) ...       // worth repeating the call now
//   return fserrors::NoRetryError(err);        // no later attempt can succeed
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/time.h"

namespace ferrow::fs::fserrors {

// The class questions. An error node answers one by also deriving from it.

// A later attempt of the whole run may succeed.
class Retrier {
 public:
  virtual ~Retrier() = default;
  virtual bool Retry() const = 0;
};

// The run must stop at once.
class Fataler {
 public:
  virtual ~Fataler() = default;
  virtual bool Fatal() const = 0;
};

// No later attempt of the run can succeed.
class NoRetrier {
 public:
  virtual ~NoRetrier() = default;
  virtual bool NoRetry() const = 0;
};

// The pacer must not repeat the call.
class NoLowLevelRetrier {
 public:
  virtual ~NoLowLevelRetrier() = default;
  virtual bool NoLowLevelRetry() const = 0;
};

// No new attempt before the time given.
class RetryAfter {
 public:
  virtual ~RetryAfter() = default;
  virtual time::Time RetryAfterTime() const = 0;
};

// The error was already counted in the statistics. Count marks it; the
// mark is seen by every holder of the error.
class CountableError {
 public:
  virtual ~CountableError() = default;
  virtual void Count() const = 0;
  virtual bool IsCounted() const = 0;
};

// Wrappers. Given no error, RetryError, FatalError and FsError wrap a plain
// error "needs retry", "fatal error" and "countable error".
Error RetryError(Error err);
Error FatalError(Error err);
Error NoRetryError(Error err);
Error NoLowLevelRetryError(Error err);
// FsError wraps err as a countable error, not yet counted.
Error FsError(Error err);

// RetryErrorf makes an error with the formatted text that answers Retry
// with yes; it wraps nothing.
Error RetryErrorText(std::string text);
template <class... Args>
Error RetryErrorf(std::string_view format, const Args&... args) {
  return RetryErrorText(strfmt::Sprintf(format, args...));
}

// The class tests; false for no error.
bool IsRetryError(const Error& err);
bool IsFatalError(const Error& err);
bool IsNoRetryError(const Error& err);
bool IsNoLowLevelRetryError(const Error& err);

// IsCounted asks err itself, not its chain, whether it was counted.
bool IsCounted(const Error& err);
// Count marks err itself as counted when it is a countable error.
void Count(const Error& err);

// The time of the first RetryAfter along the chain, else the zero time.
time::Time RetryAfterErrorTime(const Error& err);
bool IsRetryAfterError(const Error& err);

// Cause walks the whole chain: retriable is true when any error along it
// says it is a time-out or temporary; cause is the innermost error (of the
// last branch where errors wrap several).
struct CauseResult {
  bool retriable = false;
  Error cause;
};
CauseResult Cause(const Error& err);

// ShouldRetry decides whether a failed remote call is worth repeating at
// once: never for a no-low-level-retry error; yes for time-outs and
// temporary failures anywhere along the chain, and for a cause that is a
// retriable stream, system or network error or whose text holds one of the
// known fragments of broken connections.
bool ShouldRetry(const Error& err);

// ShouldRetryHTTP: there is a response and its status code is in the list.
bool ShouldRetryHTTP(std::optional<int> status_code, std::span<const int> retry_codes);
inline bool ShouldRetryHTTP(std::optional<int> status_code, std::initializer_list<int> retry_codes) {
  return ShouldRetryHTTP(status_code, std::span<const int>(retry_codes.begin(), retry_codes.size()));
}

// ContextError: when ctx is done, stores its error into *err unless *err
// already holds one, and returns true; otherwise changes nothing.
bool ContextError(const Context& ctx, Error* err);

}  // namespace ferrow::fs::fserrors
