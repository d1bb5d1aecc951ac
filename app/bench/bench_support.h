// What the app's benchmarks share: waiting for a future on the event loop
// and seconds of a duration.
#pragma once

#include <QtCore/QEventLoop>
#include <QtCore/QFuture>
#include <QtCore/QFutureWatcher>

#include <chrono>
#include <type_traits>

namespace pellumar::bench {

using Clock = std::chrono::steady_clock;

template <class T>
T await(QFuture<T> f) {
  QEventLoop loop;
  QFutureWatcher<T> w;
  QObject::connect(&w, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
  w.setFuture(f);
  if (!f.isFinished()) loop.exec();
  if constexpr (std::is_void_v<T>) {
    f.waitForFinished();  // throws the failure
  } else {
    return f.result();
  }
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace pellumar::bench
