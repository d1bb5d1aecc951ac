// How the app waits. Every operation that completes later returns a
// QFuture<T>: CPU work (a key derivation above all) runs on a worker thread
// through `runCpu`; file steps run on the writer's own thread; secret store
// calls complete on the event loop. Screens and the app state continue on
// the event loop with `future.then(contextObject, fn)` and catch with
// `onFailed(contextObject, fn)`, so the loop keeps turning while they wait.
//
// A failure travels in the future as the exception that was thrown, with
// its own type (not wrapped), so `onFailed` handlers can name it.
#pragma once

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QFuture>
#include <QtCore/QPromise>

#include <exception>
#include <type_traits>
#include <utility>

namespace pellumar {

namespace detail {
// Runs fn, puts its result or its exception into the promise.
template <class T, class F>
void fulfil(QPromise<T>& promise, F& fn) {
  promise.start();
  try {
    if constexpr (std::is_void_v<T>) {
      fn();
    } else {
      promise.addResult(fn());
    }
  } catch (...) {
    promise.setException(std::current_exception());
  }
  promise.finish();
}
}  // namespace detail

// Runs fn on a thread of the pool (the global one when none is given).
template <class F>
auto runCpu(F fn, QThreadPool* pool = QThreadPool::globalInstance())
    -> QFuture<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  pool->start([promise, fn = std::move(fn)]() mutable { detail::fulfil(*promise, fn); });
  return future;
}

// A future that is already finished with fn's result or exception.
template <class F>
auto runNow(F fn) -> QFuture<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  QPromise<T> promise;
  QFuture<T> future = promise.future();
  detail::fulfil(promise, fn);
  return future;
}

}  // namespace pellumar
