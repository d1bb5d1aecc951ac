#include "lib/terminal/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ferrow::lib::terminal {
namespace {

TEST(Terminal, ChoosesTheWriter) {
  using enum WriterKind;
  struct Case {
    bool console;
    std::string_view term;
    fs::TerminalColorMode mode;
    WriterKind want;
  } cases[] = {
      {true, "xterm", fs::TerminalColorModeAuto, kDirect},
      {true, "xterm", fs::TerminalColorModeNever, kDirect},
      {true, "", fs::TerminalColorModeAuto, kTranslator},
      {true, "", fs::TerminalColorModeAlways, kTranslator},
      {true, "", fs::TerminalColorModeNever, kStripper},
      {false, "xterm", fs::TerminalColorModeAuto, kStripper},
      {false, "", fs::TerminalColorModeNever, kStripper},
      {false, "xterm", fs::TerminalColorModeAlways, kTranslator},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseWriter(c.console, c.term, c.mode), c.want)
        << c.console << " " << c.term << " " << c.mode.String();
  }
}

TEST(Terminal, StripsEscapeSequences) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"\x1b[91m 1 > local\n\x1b[0m", " 1 > local\n"},
      {"\x1b[2K\x1b[1A\x1b[1Gline", "line"},
      {"a\x1b[38;5;208mb", "ab"},
      {"\x1b]0;title\x07rest", "rest"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b(Bplain\x1b" "7", "plain"},
      // A sequence cut short by a line end keeps the line end.
      {"\x1b[12\nnext", "\nnext"},
      {"no escapes at all: 100% [ok]", "no escapes at all: 100% [ok]"},
  };
  for (const auto& c : cases) {
    io::Buffer whole;
    auto w = NewWriter(WriterKind::kStripper, whole, -1);
    auto r = w->Write(io::AsBytes(c.in));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, c.in.size());
    EXPECT_EQ(whole.String(), c.want) << c.in;

    // The same text written a byte at a time.
    io::Buffer bytewise;
    auto w2 = NewWriter(WriterKind::kStripper, bytewise, -1);
    for (char ch : c.in) w2->Write(io::ConstBytes(&ch, 1));
    EXPECT_EQ(bytewise.String(), c.want) << c.in;
  }
}

TEST(Terminal, TranslatorAndDirectKeepTheSequences) {
  // Not a console (ALWAYS asked for the codes), or a terminal that carries
  // them out: the text arrives unchanged.
  std::string_view text = "\x1b[92m 2 > drive\n\x1b[0m";
  for (WriterKind kind : {WriterKind::kTranslator, WriterKind::kDirect}) {
    io::Buffer out;
    NewWriter(kind, out, -1)->Write(io::AsBytes(text));
    EXPECT_EQ(out.String(), text);
  }
}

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
