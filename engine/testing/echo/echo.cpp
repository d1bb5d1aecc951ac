// The programs a test runs for a user's command, the same on every
// platform: ferrow_echo writes its arguments on one line, a space between
// them; ferrow_false writes nothing and ends with status 1.
#include <cstdio>

int main(int argc, char** argv) {
#if defined(FERROW_ECHO_FAILS)
  (void)argc;
  (void)argv;
  return 1;
#else
  for (int i = 1; i < argc; ++i) std::printf("%s%s", i > 1 ? " " : "", argv[i]);
  std::printf("\n");
  return 0;
#endif
}
