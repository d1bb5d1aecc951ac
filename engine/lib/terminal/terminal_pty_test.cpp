// Not on Windows: a pseudo-terminal is POSIX; a Windows console's size is read by the console call
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "lib/terminal/terminal.h"

namespace ferrow::lib::terminal {
namespace {

TEST(Terminal, Size) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(GetSizeOf(fds[0]), (Size{80, 25}));
  ::close(fds[0]);
  ::close(fds[1]);

  int master, slave;
  struct winsize ws {};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  EXPECT_EQ(GetSizeOf(slave), (Size{132, 43}));
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace ferrow::lib::terminal
