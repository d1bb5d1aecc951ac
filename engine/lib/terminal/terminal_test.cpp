#include "lib/terminal/terminal.h"

#include <gtest/gtest.h>

#include "base/environ/environ.h"
#include "base/platform/fd.h"
#include "base/platform/system.h"
#include "fs/config_info.h"
#include "testing/child.h"
#include "testing/tempdir.h"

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
  // Readied as the program is: its standard streams pass bytes unchanged
  // (a Windows stream in text mode writes "\r\n" for "\n").
  (void)platform::StartProgram(0, nullptr);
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
  struct Case {
    std::string_view mode, want;
  } cases[] = {
      {"AUTO", "<red>\n\x1b]0;ti]tle\x07\n"},
      {"ALWAYS", "<\x1b[91mred\x1b[0m>\n\x1b]0;ti]tle\x07\n"},
  };
  for (const auto& c : cases) {
    auto out = testing::RunTestsInChild("TerminalChildTest.WritesToStandardOutput",
                                        {"FERROW_TEST_TERMINAL_MODE=" + std::string(c.mode)});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(out->status.Success()) << out->stdout_data << out->stderr_data;
    EXPECT_NE(out->stdout_data.find(c.want), std::string::npos) << c.mode << ": " << out->stdout_data;
  }
}

// A console's own size is read in terminal_pty_test.cpp.
TEST(Terminal, SizeOfWhatIsNoConsole) {
  testing::TempDir dir;
  auto fd = platform::Open(dir / "plain", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_FALSE(IsTerminal(*fd));
  EXPECT_EQ(GetSizeOf(*fd), (Size{80, 25}));
  EXPECT_EQ(platform::Close(*fd), 0);
}

}  // namespace
}  // namespace ferrow::lib::terminal
