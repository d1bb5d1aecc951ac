// The ferrow entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "fs/config/startup.h"
#include "fs/version.h"

int main(int argc, char** argv) {
  // Takes the environment as the program found it, before any thread runs.
  ferrow::fs::config::Startup(std::vector<std::string>(argv, argv + argc));
  ferrow::backend::RegisterBackends();
  std::printf("ferrow %s\n", ferrow::fs::VersionString().c_str());
  return 0;
}
