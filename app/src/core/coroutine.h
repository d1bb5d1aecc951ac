// Coroutines over QFuture: a function declared to return QFuture<T> may
// `co_await` other futures and `co_return` its value. It runs on the event
// loop's thread up to its first unfinished wait; each wait resumes it on
// the event loop of the thread that awaited (a posted continuation), so the
// loop keeps turning while it waits. A failure of an awaited future is
// rethrown at the `co_await` with its own type; a failure that leaves the
// coroutine goes into its own future.
//
// Rules: only free or member functions are coroutines (a lambda's captures
// do not live in the coroutine's frame), their parameters are taken by
// value, and the operand of `co_await` is a named future: g++ 12 destroys
// the temporaries of a `co_await` operand twice (a lambda, a path).
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QFuture>
#include <QtCore/QPromise>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace pellumar::detail {

template <class T>
struct FuturePromiseBase {
  QPromise<T> promise;
  QFuture<T> get_return_object() {
    promise.start();
    return promise.future();
  }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() {
    promise.setException(std::current_exception());
    promise.finish();
  }
};

template <class T>
struct FuturePromise : FuturePromiseBase<T> {
  template <class U>
  void return_value(U&& value) {
    this->promise.addResult(std::forward<U>(value));
    this->promise.finish();
  }
};

template <>
struct FuturePromise<void> : FuturePromiseBase<void> {
  void return_void() { this->promise.finish(); }
};

// Waits for a future: resumes the coroutine on the application's thread.
template <class T>
struct FutureAwaiter {
  QFuture<T> future;
  bool await_ready() const { return future.isFinished(); }
  void await_suspend(std::coroutine_handle<> handle) {
    future.then(QCoreApplication::instance(), [handle](QFuture<T>) { handle.resume(); });
  }
  T await_resume() {
    if constexpr (std::is_void_v<T>) {
      future.waitForFinished();  // rethrows the failure
    } else {
      return future.result();
    }
  }
};

}  // namespace pellumar::detail

template <class T, class... Args>
struct std::coroutine_traits<QFuture<T>, Args...> {
  using promise_type = pellumar::detail::FuturePromise<T>;
};

template <class T>
auto operator co_await(QFuture<T> future) {
  return pellumar::detail::FutureAwaiter<T>{std::move(future)};
}
