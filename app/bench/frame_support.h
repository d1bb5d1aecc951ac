// What the window benchmarks share: a window made from QML text over the
// Pellumar module, the gaps between the frames it swapped with the GUI
// thread's work between them, a ticker that asks for every frame, and
// turning the event loop for a while.
#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace pellumar::bench {

// Turns the event loop for `ms` milliseconds.
inline void turn(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Milliseconds between frames, or of the GUI thread's CPU time between
// frames, sorted.
struct FrameGaps {
  std::vector<double> gaps;
  bool empty() const { return gaps.empty(); }
  size_t frames() const { return gaps.size() + 1; }
  double at(double q) const { return gaps[std::min(gaps.size() - 1, size_t(q * double(gaps.size())))]; }
  double worst() const { return gaps.back(); }
};

// Keeps, for each frame the window swaps while `recording` is on, the time
// of the swap (taken on the thread that swaps) and the CPU time the GUI
// thread had used by then. The GUI thread's CPU time between two frames is
// the work of the page and of what feeds it, whatever else the machine
// runs meanwhile; the gaps between swaps add the render thread, the display
// server and the machine's load.
class FrameClock {
 public:
  // Made on the GUI thread.
  explicit FrameClock(QQuickWindow* window) {
    clock_.start();
    pthread_getcpuclockid(pthread_self(), &guiCpu_);
    connection_ = QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [this] {
          timespec cpu{};
          clock_gettime(guiCpu_, &cpu);
          const std::lock_guard lock(mutex_);
          if (recording_) frames_.push_back({clock_.nsecsElapsed(), qint64(cpu.tv_sec) * 1000000000 + cpu.tv_nsec});
        },
        Qt::DirectConnection);
  }
  ~FrameClock() { QObject::disconnect(connection_); }
  FrameClock(const FrameClock&) = delete;
  FrameClock& operator=(const FrameClock&) = delete;
  void stop() {
    const std::lock_guard lock(mutex_);
    recording_ = false;
  }
  // The gaps between swaps.
  FrameGaps gaps() const { return between(&Frame::at); }
  // The GUI thread's CPU time between swaps.
  FrameGaps guiWork() const { return between(&Frame::guiCpu); }

 private:
  struct Frame {
    qint64 at, guiCpu;  // ns
  };
  FrameGaps between(qint64 Frame::*field) const {
    const std::lock_guard lock(mutex_);
    FrameGaps out;
    for (size_t i = 1; i < frames_.size(); ++i) out.gaps.push_back(double(frames_[i].*field - frames_[i - 1].*field) / 1e6);
    std::sort(out.gaps.begin(), out.gaps.end());
    return out;
  }
  QElapsedTimer clock_;
  QMetaObject::Connection connection_;
  clockid_t guiCpu_{};
  mutable std::mutex mutex_;
  bool recording_ = true;
  std::vector<Frame> frames_;
};

// A small square turning for ever: the window wants a frame at every tick
// of its animation, so that a gap longer than a tick is a frame the window
// could not draw in time rather than one nothing asked for.
inline constexpr const char* kTicker =
    "Rectangle { x: 2; y: 2; width: 6; height: 6; color: Theme.outline\n"
    "  RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite } }\n";

// A 1280 x 800 application window in the app's background colour around
// `content` (QML), or none when the text does not make one (the error is
// printed).
inline std::unique_ptr<QQuickWindow> makeWindow(QQmlEngine& engine, const QByteArray& content) {
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport QtQuick.Controls\nimport Pellumar\n"
                    "ApplicationWindow { width: 1280; height: 800; visible: true; color: Theme.background\n" +
                        content + "\n}",
                    QUrl::fromLocalFile("/bench_window.qml"));
  std::unique_ptr<QObject> root(component.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (!window) {
    std::fprintf(stderr, "window: %s\n", qPrintable(component.errorString()));
    return nullptr;
  }
  root.release();
  return std::unique_ptr<QQuickWindow>(window);
}

// The item of the name in the window, or none.
inline QQuickItem* itemNamed(QQuickWindow* window, const QString& name) {
  for (QQuickItem* item : window->findChildren<QQuickItem*>())
    if (item->objectName() == name) return item;
  return nullptr;
}

}  // namespace pellumar::bench
