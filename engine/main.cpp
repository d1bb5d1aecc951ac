// The ferrow entry point.
#include <cstdio>

#include "base/environ/environ.h"
#include "fs/version.h"

int main(int argc, char** argv) {
  // Take the environment as the program found it, before any thread runs.
  ferrow::environ::Init();
  (void)argc;
  (void)argv;
  std::printf("ferrow %s\n", ferrow::fs::VersionString().c_str());
  return 0;
}
