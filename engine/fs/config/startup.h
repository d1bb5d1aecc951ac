// The engine's start-up sequence as far as the engine's own subsystems go:
// environment, hash kinds, the early log handler, the global option blocks,
// the log reload hook, the password options and the configuration file
// location. The entry runs it first; tests that need the registered blocks
// run it too.
#pragma once

#include <span>
#include <string>

namespace ferrow::fs::config {

// Startup runs the sequence once per process; args are the raw program
// arguments, the program name included.
void Startup(std::span<const std::string> args);

}  // namespace ferrow::fs::config
