#include "lib/atexit/atexit.h"

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/platform/signals.h"
#include "fs/log.h"

namespace ferrow::lib::atexit {

struct FnCell {
  std::function<void()> fn;
};

namespace {

struct Handlers {
  std::mutex mu;
  std::unordered_set<FnHandle> set;
  bool ran = false;   // a Run has taken the handlers
  bool done = false;  // and has run them
  std::condition_variable doneCv;
};

Handlers& State() {
  // Never destroyed: handlers may register from threads still running while
  // the process ends.
  static Handlers* const state = new Handlers;
  return *state;
}

std::atomic<bool> running{false};
std::once_flag watcher_once;

// The interrupt watcher. Where the program keeps the interrupt signals
// blocked (platform::BlockInterruptSignals), the platform's watcher thread
// takes them. Otherwise the platform catches them with a handler of its own
// and hands them to a thread; that way an interrupt before the first
// registration, and a second one, keep the system's default action.
std::string_view SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

[[noreturn]] void ExitOnSignal(int signo) {
  fs::Infof(nullptr, "Signal received: %s", SignalName(signo));
  Run();
  fs::Infof(nullptr, "Exiting...");
  std::fflush(nullptr);
  std::_Exit(1);
}

void StartSignalWatcher() {
  Error err = platform::InterruptSignalsBlocked() ? platform::StartInterruptWatch(ExitOnSignal)
                                                  : platform::CatchInterrupts(ExitOnSignal);
  if (err) fs::Errorf(nullptr, "Failed to watch the exit signals: %v", err);
}

}  // namespace

FnHandle Register(std::function<void()> fn) {
  if (running.load()) return nullptr;
  auto handle = std::make_shared<FnCell>(FnCell{std::move(fn)});
  {
    Handlers& s = State();
    std::lock_guard lock(s.mu);
    s.set.insert(handle);
  }
  std::call_once(watcher_once, StartSignalWatcher);
  return handle;
}

void Unregister(const FnHandle& handle) {
  if (running.load() || !handle) return;
  Handlers& s = State();
  std::lock_guard lock(s.mu);
  s.set.erase(handle);
}

void Run() {
  // Set before taking the lock, so that handlers and other threads that
  // register or unregister meanwhile return at once instead of waiting.
  running.store(true);
  Handlers& s = State();
  std::unordered_set<FnHandle> handlers;
  {
    std::unique_lock lock(s.mu);
    if (s.ran) {
      s.doneCv.wait(lock, [&] { return s.done; });
      return;
    }
    s.ran = true;
    handlers.swap(s.set);
  }
  // The handlers run without the lock: a handler takes locks of its own (a
  // server's), and the code that holds those may be registering now.
  for (const FnHandle& h : handlers) h->fn();
  std::lock_guard lock(s.mu);
  s.done = true;
  s.doneCv.notify_all();
}

std::function<void()> OnError(Error* err, std::function<void()> fn) {
  auto once = std::make_shared<std::once_flag>();
  auto wrapped = [once, fn = std::move(fn)] { std::call_once(*once, fn); };
  FnHandle handle = Register(wrapped);
  return [err, wrapped, handle] {
    if (*err) wrapped();
    Unregister(handle);
  };
}

}  // namespace ferrow::lib::atexit
