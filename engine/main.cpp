// The ferrow entry point.
#include <cstdio>

#include "base/version.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("ferrow %.*s\n", static_cast<int>(ferrow::kVersion.size()), ferrow::kVersion.data());
  return 0;
}
