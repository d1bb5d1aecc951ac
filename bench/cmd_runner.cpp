// The timing runner of the command benchmarks (bench/commands):
//
//   cmd_runner run PROGRAM ARGS...     runs the program and prints
//                                      "<wall seconds> <peak RSS KiB>
//                                      <CPU seconds>"
//   cmd_runner pair RUNS INPUT A ARGS... -- B ARGS...
//                                      runs A and B in turn RUNS times each,
//                                      with INPUT as their stdin and their
//                                      output dropped, and prints
//                                      "<median A ms> <median B ms>
//                                      <median of the A/B ratios>"
//   cmd_runner gen DIR FILES FOLDERS SIZE
//                                      writes FILES files of SIZE random
//                                      bytes spread over FOLDERS folders
//
// Wall time is taken around fork and wait4; the peak memory is the child's
// ru_maxrss and the CPU time its user plus system time, as wait4 reports
// them. The program's output goes where the
// runner's goes; a failing program makes the runner fail.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int Run(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[0], argv);
    std::perror(argv[0]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cmd_runner: %s failed (status %d)\n", argv[0], status);
    return 1;
  }
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  std::printf("%.3f %ld %.3f\n", wall, usage.ru_maxrss, seconds(usage.ru_utime) + seconds(usage.ru_stime));
  return 0;
}

// The wall time in seconds of one quiet run of argv with input as stdin;
// negative when it fails.
double Quiet(char** argv, const char* input) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int in = open(input, O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || dup2(in, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Pair(int argc, char** argv) {
  const long runs = std::atol(argv[0]);
  const char* input = argv[1];
  char** a = argv + 2;
  char** b = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      argv[i] = nullptr;
      b = argv + i + 1;
      break;
    }
  }
  if (runs < 1 || b == nullptr || *a == nullptr || *b == nullptr) {
    std::fprintf(stderr, "cmd_runner pair: RUNS INPUT A ARGS... -- B ARGS...\n");
    return 2;
  }
  std::vector<double> as, bs, ratios;
  for (long i = 0; i < runs; ++i) {
    const double ta = Quiet(a, input);
    const double tb = Quiet(b, input);
    if (ta < 0 || tb < 0) {
      std::fprintf(stderr, "cmd_runner: %s failed\n", ta < 0 ? a[0] : b[0]);
      return 1;
    }
    as.push_back(ta);
    bs.push_back(tb);
    ratios.push_back(ta / tb);
  }
  std::printf("%.3f %.3f %.3f\n", Median(as) * 1e3, Median(bs) * 1e3, Median(ratios));
  return 0;
}

int Generate(const std::string& dir, long files, long folders, long size) {
  std::mt19937_64 rng(0x5eed);
  std::vector<unsigned char> data(static_cast<std::size_t>(size));
  for (long d = 0; d < folders; ++d) {
    const std::string folder = dir + "/d" + std::to_string(d);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(folder.c_str());
      return 1;
    }
  }
  for (long i = 0; i < files; ++i) {
    for (std::size_t at = 0; at < data.size(); at += 8) {
      const uint64_t r = rng();
      std::memcpy(data.data() + at, &r, std::min<std::size_t>(8, data.size() - at));
    }
    const std::string path = dir + "/d" + std::to_string(i % folders) + "/f" + std::to_string(i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return Run(argv + 2);
  if (argc >= 6 && std::strcmp(argv[1], "pair") == 0) return Pair(argc - 2, argv + 2);
  if (argc == 6 && std::strcmp(argv[1], "gen") == 0) {
    return Generate(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]));
  }
  std::fprintf(stderr, "usage: cmd_runner run PROGRAM ARGS... | pair RUNS INPUT A ARGS... -- B ARGS... | gen DIR FILES FOLDERS SIZE\n");
  return 2;
}
