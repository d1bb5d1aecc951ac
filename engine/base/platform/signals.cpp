#include "base/platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/errors/syscall.h"

namespace ferrow::platform {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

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
  const sigset_t set = InterruptSet();
  // The flag is looked at before each wait too, for a handler that stopped
  // its own watch.
  while (!watch->stop.load()) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::lock_guard lock(watch->calling);
    // A wake-up sent by StopInterruptWatch, or a signal that came as the
    // watch was stopping.
    if (watch->stop.load()) return;
    watch->handler(sig);
  }
}

}  // namespace

void BlockInterruptSignals() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Error StartInterruptWatch(std::function<void(int signal)> handler) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  if (sigismember(&current, SIGINT) != 1 || sigismember(&current, SIGTERM) != 1) {
    return errors::Text("interrupt signals are not blocked: call BlockInterruptSignals first in main");
  }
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
  // The new thread inherits this thread's mask, with the signals blocked.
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
  // Wake the sigwait with a signal for the watcher thread alone; when the
  // thread is not waiting, the signal stays pending on it and ends with it.
  pthread_kill(thread.native_handle(), SIGTERM);
  thread.join();
}

namespace {

// The pipe from the handler of CatchInterrupts to its thread.
int catch_pipe[2] = {-1, -1};
constexpr int kCaught[] = {SIGINT, SIGTERM};

extern "C" void OnCaughtSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // The pipe is non-blocking: with a signal already queued, later ones drop.
  [[maybe_unused]] ssize_t n = ::write(catch_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

bool InterruptSignalsBlocked() {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, SIGINT) == 1;
}

Error CatchInterrupts(std::function<void(int signal)> handler) {
  if (::pipe2(catch_pipe, O_CLOEXEC) != 0) return errors::New("pipe: %w", errors::FromErrno(errno));
  ::fcntl(catch_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnCaughtSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : kCaught) ::sigaction(signo, &sa, nullptr);
  // The thread lives as long as the process, so it is detached.
  std::thread([handler = std::move(handler)] {
    for (;;) {
      unsigned char b = 0;
      const ssize_t n = ::read(catch_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;  // the pipe closed: end quietly
      // A second signal takes the default action.
      for (int signo : kCaught) std::signal(signo, SIG_DFL);
      handler(b);
    }
  }).detach();
  return nullptr;
}

void RaiseInterrupt() { ::kill(::getpid(), SIGINT); }

}  // namespace ferrow::platform
