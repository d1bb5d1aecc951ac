#include "base/platform/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace ferrow::platform {

Error OpenBrowser(std::string_view url) {
  std::string prog = "xdg-open", arg(url);
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, ::environ);
  if (rc != 0) return errors::New("exec: %q: %s", prog, std::strerror(rc));
  // Reap the opener when it ends, without holding up the caller.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace ferrow::platform
