#include "base/platform/browser.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/environ/environ.h"
#include "base/process/process.h"

namespace ferrow::platform {

Error OpenBrowser(std::string_view url) {
  auto path = process::LookPath("xdg-open");
  if (!path) return path.error();
  // Everything the children use is made before forking: between fork and
  // exec they call only exec, fork and _exit.
  std::string arg(url);
  std::vector<char*> argv = {path->data(), arg.data(), nullptr};
  std::vector<std::string> env = environ::Environ();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The opener runs as a grandchild: the child between exits at once and
  // is reaped here, so the opener is never a child of this process, needs
  // no reaper and outlives nothing of ours.
  const pid_t middle = ::fork();
  if (middle < 0) return errors::New("fork: %s", std::strerror(errno));
  if (middle == 0) {
    const pid_t opener = ::fork();
    if (opener == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::_exit(opener < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return errors::New("wait: %s", std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::New("exec: %q: could not start the opener", std::string("xdg-open"));
  }
  return {};
}

}  // namespace ferrow::platform
