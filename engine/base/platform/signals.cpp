// The interrupt watch shared by both systems: one watcher thread that waits
// for the system's interrupts (interrupt_source.h) and runs the handler as
// ordinary code, one call at a time.
#include "base/platform/signals.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/platform/interrupt_source.h"

namespace ferrow::platform {
namespace {

// One watch: its handler, and the flag that ends it. The thread holds its
// own reference, so a watch stopped from its own handler ends safely.
struct Watch {
  std::function<void(int)> handler;
  std::atomic<bool> stop{false};
  // Serialises a handler call against StopInterruptWatch, so that the
  // handler never runs once Stop has returned.
  std::mutex calling;
  std::thread::id thread_id;
};

struct Watcher {
  std::mutex mu;
  std::shared_ptr<Watch> watch;
  std::thread thread;
};

// Never destroyed: a handler may call std::exit, which runs static
// destructors while the watcher thread is still running.
Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher;
  return *watcher;
}

void WatchLoop(const std::shared_ptr<Watch>& watch) {
  // The flag is looked at before each wait too, for a handler that stopped
  // its own watch.
  while (!watch->stop.load()) {
    const int sig = interrupts::Wait();
    std::lock_guard lock(watch->calling);
    // A wake-up sent by StopInterruptWatch, or an interrupt that came as
    // the watch was stopping.
    if (watch->stop.load()) return;
    if (sig != 0) watch->handler(sig);
  }
}

}  // namespace

bool interrupts::WatchRunning() {
  Watcher& w = TheWatcher();
  std::lock_guard lock(w.mu);
  return w.watch != nullptr;
}

Error StartInterruptWatch(std::function<void(int signal)> handler) {
  if (Error err = interrupts::CanWatch()) return err;
  Watcher& w = TheWatcher();
  std::lock_guard lock(w.mu);
  if (w.watch) return errors::Text("an interrupt watch is already running");
  // A thread left by a watch that stopped itself from its handler (which may
  // be the caller, starting a new watch from that handler).
  if (w.thread.joinable()) {
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
  auto watch = std::make_shared<Watch>();
  watch->handler = std::move(handler);
  // On POSIX the new thread inherits this thread's mask, with the signals
  // blocked.
  w.thread = std::thread(WatchLoop, watch);
  watch->thread_id = w.thread.get_id();
  w.watch = std::move(watch);
  return nullptr;
}

void StopInterruptWatch() {
  Watcher& w = TheWatcher();
  std::shared_ptr<Watch> watch;
  std::thread thread;
  {
    std::lock_guard lock(w.mu);
    if (!w.watch) return;
    watch = std::move(w.watch);
    watch->stop.store(true);
    // Called by the handler: the loop ends when it returns, and the thread
    // is joined by the next StartInterruptWatch.
    if (std::this_thread::get_id() == watch->thread_id) return;
    thread = std::move(w.thread);
  }
  {
    // Wait for a handler call in progress; none starts after this.
    std::lock_guard calling(watch->calling);
  }
  interrupts::Wake(thread);
  thread.join();
}

}  // namespace ferrow::platform
