// What the app's benchmarks share: waiting for a future on the event loop,
// seconds of a duration, the output of a program and the peak memory.
#pragma once

#include <QtCore/QEventLoop>
#include <QtCore/QFuture>
#include <QtCore/QFutureWatcher>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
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

// The standard output of a program (which must succeed).
inline std::string outputOf(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, args);
  p.waitForFinished(-1);
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "%s failed\n", program.toStdString().c_str());
    std::exit(1);
  }
  return p.readAllStandardOutput().toStdString();
}

// The process's peak resident memory since the last reset.
inline long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}
// A new process inherits its parent's peak; this starts it afresh.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
