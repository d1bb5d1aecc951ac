// Interrupts on Windows: the console's Ctrl+C and Ctrl+Break, reported to a
// console control handler on a thread of the system's and queued for the
// watcher thread of signals.cpp.
#include "base/platform/signals.h"

#include "base/platform/winapi.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/platform/interrupt_source.h"

namespace ferrow::platform {
namespace {

// The events the console handler took and the watcher has not, and the
// wake-up asked of the watcher's wait.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool woken = false;
};

// Never destroyed: the system's thread may call the handler at any time.
Queue& TheQueue() {
  static Queue* queue = new Queue;
  return *queue;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (!interrupts::WatchRunning()) return FALSE;  // the system's default: the process ends
  Queue& q = TheQueue();
  std::lock_guard lock(q.mu);
  // Two waiting count as one, as pending signals do.
  q.pending = true;
  q.cv.notify_all();
  return TRUE;
}

std::once_flag installed;

}  // namespace

void BlockInterruptSignals() {
  // Console events never reach the program's threads as signals do: they
  // wait for the handler installed now.
  std::call_once(installed, [] { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); });
}

bool InterruptSignalsBlocked() { return true; }

Error interrupts::CanWatch() {
  BlockInterruptSignals();
  return nullptr;
}

int interrupts::Wait() {
  Queue& q = TheQueue();
  std::unique_lock lock(q.mu);
  q.cv.wait(lock, [&] { return q.pending || q.woken; });
  if (q.woken) {
    q.woken = false;
    return 0;
  }
  q.pending = false;
  return SIGINT;
}

void interrupts::Wake(std::thread&) {
  Queue& q = TheQueue();
  std::lock_guard lock(q.mu);
  q.woken = true;
  q.cv.notify_all();
}

Error CatchInterrupts(std::function<void(int signal)> handler) { return StartInterruptWatch(std::move(handler)); }

void RaiseInterrupt() {
  if (!OnConsoleControl(CTRL_C_EVENT)) ::ExitProcess(CONTROL_C_EXIT);
}

}  // namespace ferrow::platform
