// Exit handlers: functions that must run before the engine ends (remove a
// partial upload, stop a server), run exactly once, either on the normal
// exit path or when the user interrupts the process.
//
// Registering the first handler also starts watching the exit signals, the
// interrupt (SIGINT) and the request to terminate (SIGTERM): either then
// runs the handlers and ends the process with exit code 1 (a second one
// takes the system's default action). A process that never registers a
// handler keeps the default action.
#pragma once

#include <functional>
#include <memory>

#include "base/errors/errors.h"

namespace ferrow::lib::atexit {

// The handle of one registration, compared by identity; empty when nothing
// was registered.
struct FnCell;
using FnHandle = std::shared_ptr<FnCell>;

// Register adds fn to the handlers and gives its handle; once exit handling
// has begun it registers nothing and gives an empty handle.
FnHandle Register(std::function<void()> fn);

// Unregister removes a handler; an unknown or empty handle is no error, and
// once exit handling has begun it does nothing.
void Unregister(const FnHandle& handle);

// Run runs every registered handler once, in no fixed order, in the calling
// thread; later calls (and concurrent ones) wait until the first has run the
// handlers and return without running anything. A handler must not call Run.
void Run();

// OnError registers fn to run at most once and gives the finishing function
// for the caller to call when it finishes: that runs fn when *err then holds
// an error, and always unregisters it. So fn runs once, when the caller
// failed or when the process exits before the caller finished, and never
// when the caller succeeded. err must outlive the finishing call.
std::function<void()> OnError(Error* err, std::function<void()> fn);

}  // namespace ferrow::lib::atexit
