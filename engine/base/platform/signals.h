// Interrupts (SIGINT, SIGTERM) handled on one thread of their own.
//
// A signal handler may do next to nothing safely, so the signals are instead
// blocked in every thread and taken by a watcher thread with sigwait; the
// handler given to StartInterruptWatch then runs there as ordinary code.
//
// The program must call BlockInterruptSignals first thing in main, before
// any thread is started: threads inherit the mask of the thread that starts
// them, and a thread started earlier would still take these signals with
// their default action, ending the process.
//
//   int main() {
//     platform::BlockInterruptSignals();
//     ...
//     platform::StartInterruptWatch([](int sig) { ... });
//
// Children started by base/process begin with no signal blocked.
#pragma once

#include <functional>

#include "base/errors/errors.h"

namespace ferrow::platform {

// BlockInterruptSignals blocks SIGINT and SIGTERM in the calling thread,
// and so in every thread it starts afterwards.
void BlockInterruptSignals();

// StartInterruptWatch starts the watcher thread. handler(signal) runs on it
// once for each SIGINT or SIGTERM taken, one call at a time; the next
// signal is not taken until the handler returns, so keep it short. Two
// signals of the same kind that arrive before the first is taken count as
// one (the system merges them). The handler may end the process (std::exit).
// Errors: a watch is already running, or the calling thread does not block
// the signals (BlockInterruptSignals was not called).
Error StartInterruptWatch(std::function<void(int signal)> handler);

// InterruptSignalsBlocked reports whether the calling thread blocks the
// interrupt signals (always so on Windows, where console events never
// reach a thread as signals do).
bool InterruptSignalsBlocked();

// CatchInterrupts is the watch of a program that does not block the
// signals: a handler of the system's takes each and hands it to a thread
// of its own, which puts the signals back at their default action (a second
// one ends the process) and calls handler(signal) once. On Windows the same
// as StartInterruptWatch. Call it once per process.
Error CatchInterrupts(std::function<void(int signal)> handler);

// StopInterruptWatch stops the watch; once it returns the handler is not
// called again, and (unless called from the handler itself) the watcher
// thread has ended. The signals stay blocked: one that comes later waits
// for the next watch. Doing nothing when no watch runs.
void StopInterruptWatch();

// RaiseInterrupt interrupts this process as the user's Ctrl+C does: SIGINT
// on POSIX; on Windows the console's Ctrl+C event, handed to the watch as
// the console's control handler hands it (the process ends at once, as the
// system's default does, when no watch runs).
void RaiseInterrupt();

}  // namespace ferrow::platform
