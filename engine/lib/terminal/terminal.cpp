#include "lib/terminal/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/syscall.h"
#include "base/io/io.h"

namespace ferrow::lib::terminal {

namespace {

Error Errno(std::string_view op, int errnum) { return errors::New("%s: %w", op, errors::FromErrno(errnum)); }

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<std::string> ReadPassword(int fd) {
  struct termios old_mode;
  if (::tcgetattr(fd, &old_mode) != 0) return Unexpected(Errno("tcgetattr", errno));
  struct termios quiet = old_mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Unexpected(Errno("tcsetattr", errno));

  std::string line;
  Error err;
  bool ended = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errno("read", errno);
      break;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSANOW, &old_mode);
  if (err) return Unexpected(err);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (ended && line.empty()) return Unexpected(io::ErrEOF);
  return line;
}

}  // namespace ferrow::lib::terminal
