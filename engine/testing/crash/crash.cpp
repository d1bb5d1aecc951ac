// A program that crashes on purpose. Its test must fail: where a crash
// could end with exit code 0 (an emulator's crash handler), a crash would
// otherwise read as a pass.
#include <cstdio>

int main() {
  std::puts("crashing on purpose");
  std::fflush(stdout);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
