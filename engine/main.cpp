// The ferrow entry point.
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cmd/cmd.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The allocator gives each thread of the checker and transfer pools an
  // arena of its own; file records made on one thread and freed on another
  // then leave every arena part full. Two arenas keep a large sync's peak
  // memory about 2 MB lower at the same speed.
  mallopt(M_ARENA_MAX, 2);
#endif
  // Takes the environment as the program found it, before any thread runs.
  std::vector<std::string> args(argv, argv + argc);
  ferrow::cmd::Init(args);
  ferrow::cmd::Main(args);
}
