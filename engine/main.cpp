// The ferrow entry point.
#include <string>
#include <vector>

#include "backend/backends.h"
#include "cmd/cmd.h"
#include "fs/config/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Takes the environment as the program found it, before any thread runs.
  ferrow::fs::config::Startup(args);
  ferrow::backend::RegisterBackends();
  ferrow::cmd::RegisterCommands();
  ferrow::cmd::Main(args);
}
