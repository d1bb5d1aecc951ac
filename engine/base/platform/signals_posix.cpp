// Interrupts on POSIX: SIGINT and SIGTERM, blocked in every thread and taken
// by the watcher thread with sigwait.
#include "base/platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "base/errors/syscall.h"
#include "base/platform/interrupt_source.h"

namespace ferrow::platform {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockInterruptSignals() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Error interrupts::CanWatch() {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  if (sigismember(&current, SIGINT) != 1 || sigismember(&current, SIGTERM) != 1) {
    return errors::Text("interrupt signals are not blocked: call BlockInterruptSignals first in main");
  }
  return nullptr;
}

int interrupts::Wait() {
  const sigset_t set = InterruptSet();
  int sig = 0;
  return sigwait(&set, &sig) == 0 ? sig : 0;
}

// A signal for the watcher thread alone; when the thread is not waiting, it
// stays pending on it and ends with it.
void interrupts::Wake(std::thread& watcher) { pthread_kill(watcher.native_handle(), SIGTERM); }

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
