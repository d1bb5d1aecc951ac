#include "lib/terminal/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include "base/environ/environ.h"
#include "base/process/process.h"
#include "fs/config_info.h"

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

// Run by StandardOutputToAPipe in a child process; does nothing in a
// normal run.
TEST(TerminalChildTest, WritesToStandardOutput) {
  std::optional<std::string> mode_text = environ::Lookup("FERROW_TEST_TERMINAL_MODE");
  if (!mode_text) GTEST_SKIP() << "runs only as a child";
  fs::TerminalColorMode mode;
  ASSERT_FALSE(mode.Set(*mode_text));
  fs::UpdateConfig([&](fs::ConfigInfo& ci) {
    ci.TerminalColorMode = mode;
    return Error{};
  });
  Write("<");
  Write(RedFg);
  Write("red");
  Write(Reset);
  Write(">\n");
  WriteTerminalTitle("ti\x1b]tle\x07");
  Write("\n");
}

TEST(Terminal, StandardOutputToAPipe) {
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string_view mode, want;
  } cases[] = {
      {"AUTO", "<red>\n\x1b]0;ti]tle\x07\n"},
      {"ALWAYS", "<\x1b[91mred\x1b[0m>\n\x1b]0;ti]tle\x07\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = {"FERROW_TEST_TERMINAL_MODE=" + std::string(c.mode)};
    for (const std::string& e : environ::Environ()) env.push_back(e);
    process::Command cmd{.argv = {self, "--gtest_filter=TerminalChildTest.WritesToStandardOutput"}, .env = env};
    auto out = process::Run(context::Background(), cmd);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(out->status.Success()) << out->stdout_data << out->stderr_data;
    EXPECT_NE(out->stdout_data.find(c.want), std::string::npos) << c.mode << ": " << out->stdout_data;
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
