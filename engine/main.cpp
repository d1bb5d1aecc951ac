// The ferrow entry point.
#include <string>
#include <vector>

#include "cmd/cmd.h"

int main(int argc, char** argv) {
  // Takes the environment as the program found it, before any thread runs.
  std::vector<std::string> args(argv, argv + argc);
  ferrow::cmd::Init(args);
  ferrow::cmd::Main(args);
}
