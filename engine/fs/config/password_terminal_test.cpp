// Not on Windows: the password is read from a POSIX pseudo-terminal
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/terminal/terminal.h"

namespace ferrow::fs::config {
namespace {

TEST(TerminalTest, ReadPasswordDoesNotEcho) {
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(lib::terminal::IsTerminal(slave));
  Result<std::string> pw;
  std::jthread reader([&] { pw = lib::terminal::ReadPassword(slave); });
  // Type only once the echo is off, as a user would after the prompt.
  for (struct termios mode;;) {
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    if (!(mode.c_lflag & ECHO)) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(::write(master, "s3cret\n", 7), 7);
  reader.join();
  ASSERT_TRUE(pw) << pw.error().Message();
  struct termios after;
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO) << "the mode is restored";
  EXPECT_EQ(*pw, "s3cret");
  // Nothing was echoed back to the terminal.
  ASSERT_EQ(::write(slave, "|", 1), 1);
  char buf[64];
  ssize_t n = ::read(master, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "|");
  ::close(master);
  ::close(slave);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(lib::terminal::IsTerminal(pipe_fds[0]));
  EXPECT_FALSE(lib::terminal::ReadPassword(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace ferrow::fs::config
