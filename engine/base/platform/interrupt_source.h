// What each system gives the interrupt watch of signals.cpp: the wait for
// the next interrupt on the watcher thread, and the wake-up that ends that
// wait. Inside the platform layer only.
#pragma once

#include <thread>

#include "base/errors/errors.h"

namespace ferrow::platform::interrupts {

// CanWatch reports why the calling thread cannot start a watch (on POSIX,
// the interrupt signals are not blocked in it), or nullptr.
Error CanWatch();

// Wait blocks the watcher thread until an interrupt comes, and gives its
// signal number; after a Wake it returns early (a number or 0), and the
// watch then sees its stop flag.
int Wait();

// Wake ends the Wait of the watcher thread, or the next one it makes.
void Wake(std::thread& watcher);

// WatchRunning reports whether a watch is running (a Windows console event
// with none takes the system's default and ends the process).
bool WatchRunning();

}  // namespace ferrow::platform::interrupts
