// What the app's benchmarks share: waiting for a future on the event loop
// and seconds of a duration.
#pragma once

#include <QtCore/QEventLoop>
#include <QtCore/QFuture>
#include <QtCore/QFutureWatcher>
#include <QtCore/QTimer>

#include <algorithm>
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
    f.waitForFinished();
  } else {
    return f.result();
  }
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The worst lateness in seconds of a 10 ms timer on the event loop while
// `during` runs (it turns the loop while it waits); `ticks` counts the
// timer's runs.
template <class F>
double worstLateness(F during, int& ticks) {
  double worst = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  auto last = Clock::now();
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto now = Clock::now();
    worst = std::max(worst, seconds(now - last) - 0.010);
    last = now;
    ++ticks;
  });
  timer.start(10);
  last = Clock::now();
  during();
  return worst;
}

}  // namespace pellumar::bench
