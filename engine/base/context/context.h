// The call context: cancellation, a deadline, a clock and typed values that
// travel with every call that can block.
//
// A Context is an immutable handle; deriving one never changes its parent.
// Cancelling a context cancels every context derived from it. Blocking waits
// take the context's stop token, so a cancel reaches them at once:
//
//   auto [ctx, cancel] = context::WithTimeout(parent, 5 * time::Second);
//   if (Error err = time::Sleep(ctx, d)) return err;   // Canceled or DeadlineExceeded
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/errors/errors.h"
#include "base/time/clock.h"

namespace ferrow {

class Context;
namespace context {
struct Node;
struct CancelState;
Error Cause(const Context& ctx);
}  // namespace context

// A key of a typed context value; keys are compared by address, so each is
// one object, usually a constant at namespace scope.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, the system clock.
  Context();

  // Done reports whether the context has been cancelled or its deadline passed.
  bool Done() const { return token_.stop_requested(); }
  // Err is nil until Done, then context::Canceled or context::DeadlineExceeded.
  Error Err() const;
  // The stop token that blocking waits watch.
  const std::stop_token& StopToken() const { return token_; }
  std::optional<time::Time> Deadline() const;
  time::Clock& Clock() const;

  // Value finds the value stored under key in this context or its parents.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Wait blocks until the context is done and gives its error.
  Error Wait() const;

 private:
  friend struct context::Node;
  friend class ContextAccess;
  friend Error context::Cause(const Context& ctx);
  explicit Context(std::shared_ptr<const context::Node> node);
  const void* FindValue(const void* key) const;

  std::shared_ptr<const context::Node> node_;
  std::stop_token token_;
};

class WeakCancelFunc;

// CancelFunc cancels the context it came with; calling it again does
// nothing. Dropping it does not cancel: the context stays live until its
// parent ends, as with a context that is never cancelled.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<context::CancelState> state) : state_(std::move(state)) {}
  void operator()() const;
  // Cancel with a cause of one's own, given by context::Cause.
  void operator()(Error cause) const;
  // Weak gives a cancel function that does not keep the context's state.
  WeakCancelFunc Weak() const;

 private:
  std::shared_ptr<context::CancelState> state_;
};

// WeakCancelFunc cancels as the CancelFunc it was made from while the
// context, or a context made from it, is still held somewhere; once none
// is, there is nothing left to cancel and it does nothing. Unlike a
// CancelFunc it keeps no state of the context alive, so a record that
// outlives its call can hold one cheaply.
class WeakCancelFunc {
 public:
  WeakCancelFunc() = default;
  void operator()() const;

 private:
  friend class CancelFunc;
  explicit WeakCancelFunc(std::weak_ptr<context::CancelState> state) : state_(std::move(state)) {}
  std::weak_ptr<context::CancelState> state_;
};

namespace context {

// The error of a context cancelled by its cancel function.
extern const Error Canceled;
// The error of a context whose deadline passed; it is a timeout.
extern const Error DeadlineExceeded;

Context Background();
// Cause gives the cause a context was cancelled with: the error given to its
// cancel function (or its parent's), else Err.
Error Cause(const Context& ctx);
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, time::Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, time::Duration timeout);
// The parent's values and clock without its cancellation or deadline.
Context WithoutCancel(const Context& parent);
// The parent with its deadlines and waits measured on clock.
Context WithClock(const Context& parent, time::Clock& clock);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

// Internal: stores an erased value.
Context WithErasedValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithErasedValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace context

namespace time {

// Sleep waits for d on the context's clock; it gives the context's error
// when the context ends first, else nil. A d of zero or less returns at once.
Error Sleep(const Context& ctx, Duration d);

}  // namespace time

}  // namespace ferrow
