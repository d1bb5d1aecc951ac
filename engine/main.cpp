// The ferrow entry point.
#include <cstdio>

#include "base/environ/environ.h"
#include "base/platform/signals.h"
#include "base/version.h"

int main(int argc, char** argv) {
  // Before any thread starts: interrupts go to the watcher thread only, and
  // the environment is taken as the program found it.
  ferrow::platform::BlockInterruptSignals();
  ferrow::environ::Init();
  (void)argc;
  (void)argv;
  std::printf("ferrow %.*s\n", static_cast<int>(ferrow::kVersion.size()), ferrow::kVersion.data());
  return 0;
}
