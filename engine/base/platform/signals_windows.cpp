// Interrupts on Windows: the console's Ctrl+C and Ctrl+Break, reported to a
// console control handler on a thread of the system's, handed to a watcher
// thread of our own that runs the handler as ordinary code.
#include "base/platform/signals.h"

#include "base/platform/winapi.h"

#include <csignal>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace ferrow::platform {
namespace {

struct Watch {
  std::function<void(int)> handler;
  bool stop = false;
  std::deque<int> pending;
  // Serialises a handler call against StopInterruptWatch.
  std::mutex calling;
  std::thread::id thread_id;
};

struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Watch> watch;
  std::thread thread;
};

// Never destroyed: a handler may end the process while the thread runs.
Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher;
  return *watcher;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  Watcher& w = TheWatcher();
  std::lock_guard lock(w.mu);
  if (!w.watch) return FALSE;  // the system's default: the process ends
  // Two of a kind waiting count as one, as pending signals do.
  if (w.watch->pending.empty()) w.watch->pending.push_back(SIGINT);
  w.cv.notify_all();
  return TRUE;
}

void WatchLoop(const std::shared_ptr<Watch>& watch) {
  Watcher& w = TheWatcher();
  for (;;) {
    int sig = 0;
    {
      std::unique_lock lock(w.mu);
      w.cv.wait(lock, [&] { return watch->stop || !watch->pending.empty(); });
      if (watch->stop) return;
      sig = watch->pending.front();
      watch->pending.pop_front();
    }
    std::lock_guard calling(watch->calling);
    {
      std::lock_guard lock(w.mu);
      if (watch->stop) return;
    }
    watch->handler(sig);
  }
}

std::once_flag installed;

}  // namespace

void BlockInterruptSignals() {
  // Console events never reach the program's threads as signals do: they
  // wait for the handler installed now.
  std::call_once(installed, [] { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); });
}

bool InterruptSignalsBlocked() { return true; }

Error StartInterruptWatch(std::function<void(int signal)> handler) {
  BlockInterruptSignals();
  Watcher& w = TheWatcher();
  std::lock_guard lock(w.mu);
  if (w.watch) return errors::Text("an interrupt watch is already running");
  if (w.thread.joinable()) {
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
  auto watch = std::make_shared<Watch>();
  watch->handler = std::move(handler);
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
    watch->stop = true;
    w.cv.notify_all();
    if (std::this_thread::get_id() == watch->thread_id) return;
    thread = std::move(w.thread);
  }
  {
    std::lock_guard calling(watch->calling);
  }
  thread.join();
}

Error CatchInterrupts(std::function<void(int signal)> handler) { return StartInterruptWatch(std::move(handler)); }

void RaiseInterrupt() {
  if (!OnConsoleControl(CTRL_C_EVENT)) ::ExitProcess(CONTROL_C_EXIT);
}

}  // namespace ferrow::platform
