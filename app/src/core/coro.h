// Coroutines over the app's futures: a function that returns QFuture<T> may
// be written as a coroutine, and `co_await` of a QFuture inside it waits
// while the event loop keeps turning. The coroutine runs on the thread that
// called it up to its first wait and resumes on that same thread (which must
// turn an event loop), so a long sequence of asynchronous steps reads as
// straight code with ordinary try and catch.
//
// `co_await` gives the future's result or throws its failure with its own
// type. A failure that leaves the coroutine finishes its future with that
// failure.
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QFutureWatcher>
#include <QtCore/QPromise>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace pellumar::detail {

template <class U>
struct FutureAwaiter {
  QFuture<U> future;
  bool await_ready() const { return future.isFinished(); }
  void await_suspend(std::coroutine_handle<> handle) {
    // The watcher lives on the awaiting thread and tells it there.
    auto* watcher = new QFutureWatcher<U>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, handle] {
      watcher->deleteLater();
      handle.resume();
    });
    watcher->setFuture(future);
  }
  U await_resume() {
    if constexpr (std::is_void_v<U>) {
      future.waitForFinished();  // throws a stored failure
    } else {
      return future.result();  // throws a stored failure
    }
  }
};

// Gives the result by moving it out of the future (see `taking`).
template <class U>
struct TakingAwaiter : FutureAwaiter<U> {
  U await_resume() {
    this->future.waitForFinished();  // throws a stored failure
    return this->future.takeResult();
  }
};

template <class U>
struct Taking {
  QFuture<U> future;
};

template <class T>
struct FuturePromiseBase {
  QPromise<T> promise;
  FuturePromiseBase() { promise.start(); }
  QFuture<T> get_return_object() { return promise.future(); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() {
    promise.setException(std::current_exception());
    promise.finish();
  }
  template <class U>
  FutureAwaiter<U> await_transform(QFuture<U> future) {
    return {std::move(future)};
  }
  template <class U>
  TakingAwaiter<U> await_transform(Taking<U> taking) {
    return {{std::move(taking.future)}};
  }
};

template <class T>
struct FuturePromise : FuturePromiseBase<T> {
  template <class V>
  void return_value(V&& value) {
    this->promise.addResult(std::forward<V>(value));
    this->promise.finish();
  }
};

template <>
struct FuturePromise<void> : FuturePromiseBase<void> {
  void return_void() { promise.finish(); }
};

}  // namespace pellumar::detail

namespace pellumar {

// `co_await taking(f)` moves a large result out of a future that no one else
// reads, where `co_await f` copies it.
template <class U>
detail::Taking<U> taking(QFuture<U> future) {
  return {std::move(future)};
}

}  // namespace pellumar

template <class T, class... Args>
struct std::coroutine_traits<QFuture<T>, Args...> {
  using promise_type = pellumar::detail::FuturePromise<T>;
};
