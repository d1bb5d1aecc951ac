// The ferrow entry point.
#include <string>
#include <vector>

#include "base/platform/system.h"
#include "cmd/cmd.h"

int main(int argc, char** argv) {
  // Takes the environment as the program found it, before any thread runs.
  std::vector<std::string> args = ferrow::platform::StartProgram(argc, argv);
  ferrow::cmd::Init(args);
  ferrow::cmd::Main(args);
}
