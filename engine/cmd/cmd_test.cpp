/*
 * Tests the command line at two levels. The first tests call the run frame's functions in this
 * process, after StartUp has registered commands and flags once, and swap global state such as the
 * options, the stats group, the error hook and the progress output, which they put back. The
 * ProgramTest family starts the built program instead and checks its exit code and output, with
 * fixtures that add a folder of small files and then a fake Drive service. Those children are
 * steered through environment variables, so nothing they do changes this process's own flags or
 * options.
 */
#include "cmd/cmd.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/drive/drive.h"
#include "backend/onedrive/onedrive.h"
#include "base/encoding/base64.h"
#include "base/environ/environ.h"
#include "base/platform/memory.h"
#include "base/platform/stdio.h"
#include "base/process/process.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "base/time/clock.h"
#include "cmd/drive_program_testing.h"
#include "cmd/obscure/obscure.h"
#include "cmd/progress.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config/flags/flags.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log/handler.h"
#include "fs/operations/operations.h"
#include "fs/operations/operationsflags/operationsflags.h"
#include "fs/sync/errors.h"
#include "testing/fake_graph.h"
#include "testing/fake_drive.h"
#include "testing/log_capture.h"
#include "testing/system_message.h"
#include "testing/on_windows.h"

namespace ferrow::cmd {
namespace {

// Init is meant to run once per process, and the root command and the global flag set are shared,
// so suites call this guard instead of setting up by themselves. The argument vector is static so
// that a span kept from it would stay valid. Main is not run here, so ProcessArgs stays empty in
// this process.
void StartUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const std::vector<std::string> args{"ferrow"};
    Init(args);
    setupRootCommand(Root());
    AddBackendFlags();
  });
}

// One error can fit several codes, so the table fixes which check wins. Two rows wrap their cause
// with %w: a missing directory behind "listing: " must still give 3, which needs ExitCode to look
// through the chain and not just at the outermost error.
TEST(ExitCodeTest, ErrorsInTheirOrder) {
  StartUp();
  const Error plain = errors::New("boom");
  struct Case {
    Error err;
    int code;
  };
  const Case cases[] = {
      {nullptr, 0},
      {errors::New("listing: %w", fs::ErrorDirectoryMissing), 3},
      {fs::ErrorObjectMissing, 4},
      {fs::accounting::errMaxTransferReachedFatal, 8},  // fatal too, but the limit comes first
      {fs::sync::ErrorMaxDurationReachedFatal, 10},
      {fs::fserrors::RetryError(plain), 1},  // marked for a new attempt, but no cause to retry at once
      {errors::New("read: %w", errors::New("server closed idle connection")), 5},
      {fs::fserrors::NoRetryError(plain), 6},
      {fs::fserrors::NoLowLevelRetryError(plain), 6},
      {fs::fserrors::FatalError(plain), 7},
      {errorCommandNotFound, 2},
      {errorNotEnoughArguments, 2},
      {errorTooManyArguments, 2},
      {plain, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCode(c.err), c.code) << (c.err ? c.err.Message() : "no error");
}

// Runs bodies through the attempt loop with errors counted into a fresh
// global stats group, as the configuration step's accounting does.
class AttemptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartUp(); }
  // The attempt messages report a number of errors, which comes from the global stats. The
  // replacement hook hands each non-null error to the stats and returns what they give back; a
  // null error passes through uncounted. Resetting the counters keeps errors of an earlier test
  // out of the "failed with 1 errors" texts.
  void SetUp() override {
    savedHook_ = fs::ErrorCountHook;
    fs::ErrorCountHook = [](const Context& ctx, Error err) {
      return err ? fs::accounting::Stats(ctx)->Error(std::move(err)) : err;
    };
    fs::accounting::GlobalStats()->ResetCounters();
  }
  // The hook is a global, so it goes back before other tests run, and the counters are cleared so
  // that this test's errors do not leak into theirs.
  void TearDown() override {
    fs::ErrorCountHook = savedHook_;
    fs::accounting::GlobalStats()->ResetCounters();
  }

  std::vector<std::string> Errors() const { return log_.At(fs::LogLevelError); }

  // The first word of Use is the command's name, which the final "Failed to sync" line shows.
  command::Command sync_{{.Use = "sync source:path dest:path"}};
  testing::LogCapture log_;

 private:
  std::function<Error(const Context&, Error)> savedHook_;
};

// The body fails on its first call and succeeds on its second, so the loop must stop at two of
// three attempts. The success after a failure is logged at error level too, which is why both
// lines turn up in Errors().
TEST_F(AttemptsTest, RetryableFailureThenSuccess) {
  int calls = 0;
  Error err = runAttempts(true, false, sync_, [&]() -> Error {
    return ++calls == 1 ? fs::fserrors::RetryError(errors::New("flaky")) : nullptr;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Attempt 1/3 failed with 1 errors and: flaky", "Attempt 2/3 succeeded"}));
}

// The third message still says "1 errors" although three have occurred by then, so the count has
// to start afresh for each attempt. The returned error is marked as retryable but has no cause of
// its own, which gives the general exit code 1.
TEST_F(AttemptsTest, EveryAttemptFailsAndTheLastErrorIsReported) {
  int calls = 0;
  Error err = runAttempts(true, false, sync_, [&]() -> Error {
    ++calls;
    return fs::fserrors::RetryError(errors::New("down"));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Errors().size(), 3u);
  EXPECT_EQ(Errors()[2], "Attempt 3/3 failed with 1 errors and: down");
  EXPECT_TRUE(log_.Has("NOTICE: Failed to sync: down"));
  EXPECT_EQ(ExitCode(err), 1);
}

// Both kinds of error end the loop after one call although retry is set. They differ in the
// message and in the exit code: 7 for the fatal error, 6 for the one that must not be retried.
TEST_F(AttemptsTest, FatalAndUnretryableErrorsStopAtOnce) {
  int calls = 0;
  Error err = runAttempts(true, false, sync_, [&]() -> Error {
    ++calls;
    return fs::fserrors::FatalError(errors::New("stop"));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Fatal error received - not attempting retries"}));
  EXPECT_EQ(ExitCode(err), 7);

  // The second half starts from nothing: a log line left from the fatal case would break the exact
  // comparison below, and an error still counted could decide how the loop ends.
  log_.Clear();
  fs::accounting::GlobalStats()->ResetCounters();
  calls = 0;
  err = runAttempts(true, false, sync_, [&]() -> Error {
    ++calls;
    return fs::fserrors::NoRetryError(errors::New("refused"));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Can't retry any of the errors - not attempting retries"}));
  EXPECT_EQ(ExitCode(err), 6);
}

// Two ways to a single run: the command does not ask for retries, or it does while the option is
// 0. The body must run once even then, or the command would do nothing.
TEST_F(AttemptsTest, WithoutRetryOrRetriesBelowOneTheBodyRunsOnce) {
  int calls = 0;
  auto failing = [&]() -> Error {
    ++calls;
    return fs::fserrors::RetryError(errors::New("x"));
  };
  Error err = runAttempts(false, false, sync_, failing);
  EXPECT_TRUE(err);
  EXPECT_EQ(calls, 1);

  // The options are copied, changed and published as a whole, and the saved copy goes back before
  // the checks, so a failing expectation leaves no changed option behind.
  fs::ConfigInfo saved = *fs::GetConfig(context::Background());
  fs::ConfigInfo changed = saved;
  changed.Retries = 0;
  fs::SetConfig(changed);
  calls = 0;
  err = runAttempts(true, false, sync_, failing);
  fs::SetConfig(saved);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(err);
}

// With a limit of 2, the first attempt uses both deletions and the second makes one more. That
// third one passes only because the limit counts from the start of an attempt, while GetDeletes
// still gives the total of 3.
TEST_F(AttemptsTest, EachAttemptHasItsOwnDeleteLimit) {
  fs::ConfigInfo saved = *fs::GetConfig(context::Background());
  fs::ConfigInfo changed = saved;
  changed.MaxDelete = 2;
  fs::SetConfig(changed);
  auto stats = fs::accounting::GlobalStats();
  int calls = 0;
  std::vector<Error> deletes;
  Error err = runAttempts(true, false, sync_, [&]() -> Error {
    const Context ctx = context::Background();
    if (++calls == 1) {
      // Two deletions, one of them lost to the network.
      deletes.push_back(stats->DeleteFile(ctx, 1));
      deletes.push_back(stats->DeleteFile(ctx, 1));
      return fs::fserrors::RetryError(errors::New("one delete failed"));
    }
    deletes.push_back(stats->DeleteFile(ctx, 1));
    return nullptr;
  });
  fs::SetConfig(saved);
  EXPECT_FALSE(err);
  ASSERT_EQ(deletes.size(), 3u);
  for (const auto& d : deletes) EXPECT_FALSE(d);
  EXPECT_EQ(stats->GetDeletes(), 3);
}

// Two masks are at work. A secret flag's whole value becomes "XXXX", with "=" or as the next
// argument, while a remote's text keeps its form and loses just the password to "xxxxx". The table
// also holds that "--rc-user=u" stays readable, that "-" after obscure is masked like a password,
// and that a value such as that of --backup-dir is treated as a remote.
TEST(MaskedArgsTest, SecretsNeverReachTheLog) {
  StartUp();
  struct Case {
    std::vector<std::string> args, want;
  };
  const Case cases[] = {
      {{"ferrow", "obscure", "secret", "-vv"}, {"ferrow", "obscure", "XXXX", "-vv"}},
      {{"ferrow", "-v", "obscure", "-"}, {"ferrow", "-v", "obscure", "XXXX"}},
      {{"ferrow", "sync", "a", "b", "--rc-pass", "pw", "--rc-user=u"},
       {"ferrow", "sync", "a", "b", "--rc-pass", "XXXX", "--rc-user=u"}},
      {{"ferrow", "lsf", "--rc-pass=pw", "x:"}, {"ferrow", "lsf", "--rc-pass=XXXX", "x:"}},
      {{"ferrow", "lsf", "--header", "Authorization: Bearer T", "--header-upload=X-Key: K", "--header-download", "D"},
       {"ferrow", "lsf", "--header", "XXXX", "--header-upload=XXXX", "--header-download", "XXXX"}},
      {{"ferrow", "sync", ":crypt,remote=/src,password=pw:", "dst:", "--backup-dir", ":crypt,password=pw2:old"},
       {"ferrow", "sync", ":crypt,remote=/src,password=xxxxx:", "dst:", "--backup-dir", ":crypt,password=xxxxx:old"}},
      {{"ferrow", "copy", "a", "--compare-dest=:crypt,password2=s:x"},
       {"ferrow", "copy", "a", "--compare-dest=:crypt,password2=xxxxx:x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedArgs(c.args), c.want) << c.args[1];
}

// A run's display on a fake clock: the --stats lines and the progress
// block. Each test changes the options and --stats; they are put back.
class DisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartUp(); }
  // Keeps a copy of the options and the stats flag itself, since tests change both and TearDown
  // needs them. A missing flag ends the setup at once, before a test could dereference null.
  void SetUp() override {
    saved_ = *fs::GetConfig(context::Background());
    stats_ = fs::config::flags::MainFlagSet().Lookup("stats");
    ASSERT_NE(stats_, nullptr);
  }
  // Puts the interval back to the one minute it is registered with and clears Changed, so that to
  // later tests --stats does not look given. The options go back first because the new stats group
  // is made from them.
  void TearDown() override {
    fs::SetConfig(saved_);
    ASSERT_FALSE(stats_->Value->Set("1m"));
    stats_->Changed = false;
    // The global group reads its options when made.
    fs::accounting::NewStatsGroup(context::Background(), std::string(fs::accounting::globalStats));
  }
  // Publishes the options and a global stats group made with them.
  void Use(const fs::ConfigInfo& ci) {
    // The order matters: a group made before the options are published would still follow the old
    // ones.
    fs::SetConfig(ci);
    fs::accounting::NewStatsGroup(context::Background(), std::string(fs::accounting::globalStats));
  }

  fs::ConfigInfo saved_;
  std::shared_ptr<flagset::Flag> stats_;
  command::Command sync_{{.Use = "sync source:path dest:path"}};
  time::FakeClock clock_;
};

// The body moves the clock by 3.5 seconds. At an interval of 1s, ticks fall at 1, 2 and 3 seconds,
// giving three lines before "end"; at 2s just the tick at 2 falls inside. One more line follows
// when the run is over. With 0 there are no ticks and, as the run had no errors, no closing line.
TEST_F(DisplayTest, StatsLinesEveryIntervalAndOneAfterTheLast) {
  struct Case {
    std::string stats;
    // What the log shows, in order: "stats" for a stats line, "end" for
    // the body's last line.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"1s", {"stats", "stats", "stats", "end", "stats"}},
      {"2s", {"stats", "end", "stats"}},
      // No periodic line, and no final one without errors.
      {"0", {"end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stats);
    fs::ConfigInfo ci = saved_;
    // Stats lines are told from other records below by an attribute named "stats", and their JSON
    // form is checked as well.
    ci.UseJSONLog = true;
    ci.StatsLogLevel = fs::LogLevelNotice;
    Use(ci);
    // Set through the flag set, as the command line would do it, so that the flag counts as given
    // and not merely as having a value.
    ASSERT_FALSE(fs::config::flags::MainFlagSet().Set("stats", c.stats));
    testing::LogCapture log;
    // The run frame shows stats when --stats was given, even to a command
    // that asks for none.
    Error err = runAttempts(
        true, false, sync_,
        [&]() -> Error {
          // The ticks due in this span must be logged before Advance returns, or "end" would come
          // ahead of them in the expected order.
          clock_.Advance(time::Millisecond * 3500);
          fs::Logf(nullptr, "end");
          return nullptr;
        },
        context::WithClock(context::Background(), clock_));
    EXPECT_FALSE(err);
    std::vector<std::string> got;
    for (const auto& r : log.Records()) {
      bool stats = std::any_of(r.attrs.begin(), r.attrs.end(), [](const fs::LogAttr& a) { return a.key == "stats"; });
      if (stats) {
        EXPECT_EQ(r.level, fs::LogLevelToSlog(fs::LogLevelNotice));
        std::string line = fs::log::DefaultHandler().JSONLine(r);
        EXPECT_NE(line.find("\"stats\":{"), std::string::npos) << line;
        got.emplace_back("stats");
      } else if (r.message == "end") {
        got.emplace_back("end");
      }
    }
    EXPECT_EQ(got, c.want);
    // A timer still pending here would mean that the periodic task outlived the run and could log
    // into the next case.
    EXPECT_EQ(clock_.Pending(), 0u) << "the stats task is stopped";
  }
}

// Report lines meant for standard output and log lines go above the block,
// each in one redraw; the stop draws the last block and a line end, and
// puts the printer back.
TEST_F(DisplayTest, ProgressBlockStaysBelowReportAndLogLines) {
  fs::ConfigInfo ci = saved_;
  ci.Progress = true;
  Use(ci);
  std::vector<std::string> writes;
  // Replaces both ends of the progress display: fixed stats text goes in, and each write is kept
  // as one entry, so the test can tell a single redraw from several. The line ends around the
  // stats text are expected to be trimmed from the block.
  ProgressIO old = setProgressIO({
      .stats = [] { return std::string("\nTransferred: 1\nErrors: 0\n"); },
      .write = [&](std::string_view out) { writes.emplace_back(out); },
  });
  // Takes the current printer out and leaves none in place. After the run, the same call must hand
  // back none again, which shows that the display removed its own printer; that call also
  // reinstalls the one kept here.
  fs::operations::PrinterFn before = fs::operations::SetStdoutPrinter(nullptr);
  Error err = runAttempts(
      true, false, sync_,
      [&]() -> Error {
        // Lets the display draw its first block before the lines arrive. The two reports take
        // different routes, one naming standard output and one passing null, and must both end up
        // above the block, as must the log line.
        clock_.Advance(time::Millisecond * 500);
        fs::operations::SyncFprintf(&platform::Stdout(), "%s %s\n", "+", "a.txt");
        fs::operations::SyncFprintf(nullptr, "= b.txt\n");
        fs::Logf(nullptr, "a notice");
        return nullptr;
      },
      context::WithClock(context::Background(), clock_));
  setProgressIO(old);
  EXPECT_FALSE(err);
  EXPECT_FALSE(fs::operations::SetStdoutPrinter(std::move(before))) << "the printer in place before is back";

  // Terminal control sequences: cursor one line up, erase the whole line, and go to the first
  // column.
  const std::string up = "\x1b[1A", erase = "\x1b[2K", home = "\x1b[1G";
  const std::string block = "Transferred: 1\nErrors: 0";
  // The block has two lines and ends without a line end, so the cursor rests on its second line.
  // The line end moves below the block, and two steps of up and erase then clear both lines before
  // the message is written in their place.
  const std::string above = "\n" + up + erase + up + erase + home + erase;
  // Six writes are the first block, one redraw for each of the three lines, the last block at the
  // stop and the closing line end. More would mean that a line was drawn in several steps, which
  // could flicker or tear.
  ASSERT_EQ(writes.size(), 6u) << ::testing::PrintToString(writes);
  EXPECT_EQ(writes[0], erase + home + block);
  EXPECT_EQ(writes[1], above + "+ a.txt\n" + block);
  EXPECT_EQ(writes[2], above + "= b.txt\n" + block);
  // The log line begins with text that varies, such as its time, so just the start and the end of
  // this write are compared.
  EXPECT_TRUE(writes[3].starts_with(above)) << writes[3];
  EXPECT_TRUE(writes[3].ends_with("NOTICE: a notice\n" + block)) << writes[3];
  // With no message to place, the redraw starts on the block's last line: erase it, go up once,
  // erase the first line and draw again.
  EXPECT_EQ(writes[4], erase + up + erase + home + block);
  EXPECT_EQ(writes[5], "\n");
}

// progressBuffer takes the number of lines drawn last time, the terminal width, the stats text and
// a message, and gives the text to write with the new number of lines. The caller passes that
// number to the next call, since it decides how many lines are erased.
TEST(ProgressTest, RedrawBuffers) {
  const std::string up = "\x1b[1A", erase = "\x1b[2K", home = "\x1b[1G";
  // First block: nothing to erase but the current line.
  auto [first, n1] = progressBuffer(0, 80, "\nTransferred: 1\nErrors: 0\n", "");
  EXPECT_EQ(first, erase + home + "Transferred: 1\nErrors: 0");
  EXPECT_EQ(n1, 2);
  // A message above a block of three lines, cut to the width.
  auto [second, n2] = progressBuffer(3, 5, "abcdefgh\nij\nklmnop", " hello \n");
  EXPECT_EQ(second, "\n" + up + erase + up + erase + up + erase + home + erase + "hello\n" + "abcde\nij\nklmno");
  EXPECT_EQ(n2, 3);
}

TEST(ObscureTest, FirstLineOfInput) {
  struct Case {
    std::string in;
    std::string line;
    bool ok;
  };
  // The line may hold up to 65535 bytes: that many and a line end pass, one more fails, and so
  // does a longer input that has no line end at all. A carriage return before the line end is
  // dropped, and what follows the first line is ignored.
  const Case cases[] = {
      {"abc\r\ndef\n", "abc", true},
      {"abc", "abc", true},
      {"", "", true},
      {"x\n", "x", true},
      {std::string(65535, 'a') + "\n", std::string(65535, 'a'), true},
      {std::string(65536, 'a') + "\n", "", false},
      {std::string(70000, 'a'), "", false},
  };
  for (const auto& c : cases) {
    io::StringReader in(c.in);
    Result<std::string> got = obscure::readFirstLine(in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in.size();
    if (c.ok) {
      EXPECT_EQ(*got, c.line);
    }
  }
}

// The built program, as a user or the app starts it.
class ProgramTest : public ::testing::Test {
 protected:
  // Starts the program from the build folder named in the environment and waits for it. The input
  // is optional, so a caller can tell empty input from none. When the program cannot be run, the
  // expectation records the failure and an empty output comes back, which lets the test go on to
  // its own checks.
  static process::Output Run(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    process::Command c{.argv = std::move(args), .stdin_data = std::move(in)};
    Result<process::Output> out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  }
};

// Without arguments the usage appears but not "Command not found.", which is kept for leftover
// arguments. An unknown command or flag fails in the parser and leaves through Main's fatal error,
// and a wrong argument count ends with 2 as well.
TEST_F(ProgramTest, ExitCodesOfTheEntry) {
  auto bare = Run({});
  EXPECT_EQ(bare.status.code, 2);
  EXPECT_NE(bare.stderr_data.find("Usage:\n"), std::string::npos);
  EXPECT_EQ(bare.stderr_data.find("Command not found."), std::string::npos);

  auto unknown = Run({"nope"});
  EXPECT_EQ(unknown.status.code, 2);
  EXPECT_NE(unknown.stderr_data.find("Error: unknown command \"nope\" for \"ferrow\""), std::string::npos);
  EXPECT_NE(unknown.stderr_data.find("NOTICE: Fatal error: unknown command"), std::string::npos);

  auto flag = Run({"version", "--nope"});
  EXPECT_EQ(flag.status.code, 2);

  EXPECT_EQ(Run({"--version"}).status.code, 0);
  // The --version flag ends through resolveExitCode like a command's run, so a success that
  // transferred nothing turns into 9 when --error-on-no-transfer is given.
  EXPECT_EQ(Run({"--version", "--error-on-no-transfer"}).status.code, 9);
  EXPECT_EQ(Run({"version", "extra"}).status.code, 2);
}

TEST_F(ProgramTest, VersionLines) {
  auto out = Run({"version"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_TRUE(out.stdout_data.starts_with("ferrow v"));
  // Counts line ends, so a line added to the version text or taken from it has to be changed here
  // too.
  EXPECT_EQ(std::count(out.stdout_data.begin(), out.stdout_data.end(), '\n'), 8);
  EXPECT_NE(out.stdout_data.find("\n- os/type: "), std::string::npos);
}

// Given both flags, --deps wins: the "yours:" line of the check must not appear. The last check
// also rejects the word "unknown" anywhere in the listing, so each version shown has to be a real
// one.
TEST_F(ProgramTest, DependenciesOnlyEvenWithCheck) {
  auto out = Run({"version", "--check", "--deps"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_TRUE(out.stdout_data.starts_with("Compiler version:\n- ")) << out.stdout_data;
  EXPECT_NE(out.stdout_data.find("\nSettings:\n- build type: "), std::string::npos);
  EXPECT_NE(out.stdout_data.find("\nDependencies:\n- fmt "), std::string::npos);
  EXPECT_EQ(out.stdout_data.find("yours:"), std::string::npos);
  EXPECT_EQ(out.stdout_data.find("unknown"), std::string::npos) << out.stdout_data;
}

// The same input is obscured twice. The two texts must differ, so the result cannot be compared
// with a fixed string; revealing them is what shows that both hold "abc", without the carriage
// return and line end of the input.
TEST_F(ProgramTest, ObscureFromStandardInput) {
  auto a = Run({"obscure", "-"}, "abc\r\n");
  auto b = Run({"obscure", "-"}, "abc\r\n");
  ASSERT_EQ(a.status.code, 0);
  ASSERT_TRUE(a.stdout_data.ends_with("\n"));
  // Cuts the one line end the command prints after the text, which Reveal must not be given.
  std::string ta = a.stdout_data.substr(0, a.stdout_data.size() - 1);
  std::string tb = b.stdout_data.substr(0, b.stdout_data.size() - 1);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(*fs::config::obscure::Reveal(ta), "abc");
  EXPECT_EQ(*fs::config::obscure::Reveal(tb), "abc");

  auto empty = Run({"obscure", "-"}, "");
  ASSERT_EQ(empty.status.code, 0);
  EXPECT_EQ(*fs::config::obscure::Reveal(empty.stdout_data.substr(0, empty.stdout_data.size() - 1)), "");

  // A first line of 70000 bytes is above the limit that ObscureTest sets out, and the command ends
  // with 2 instead of obscuring a shortened password.
  EXPECT_EQ(Run({"obscure", "-"}, std::string(70000, 'x')).status.code, 2);

  // At -vv the program logs its own arguments. The start line must be there, since otherwise the
  // missing password would prove nothing.
  auto quiet = Run({"obscure", "secret", "-vv"});
  EXPECT_EQ(quiet.status.code, 0);
  EXPECT_NE(quiet.stderr_data.find("starting with parameters"), std::string::npos);
  EXPECT_EQ(quiet.stderr_data.find("secret"), std::string::npos);
}

// A connection string that fails, and a header flag: at -vv and at the
// default level no line shows the password or the header's value. The
// inner remote fails on a setting, so both strings reach the error.
TEST_F(ProgramTest, SecretsOfConnectionStringsAndHeadersNeverLogged) {
  // Gives the obscured form of a password without the line end, ready to be put into a connection
  // string.
  auto obscured = [](const char* pw) {
    std::string out = Run({"obscure", pw}).stdout_data;
    return out.substr(0, out.find('\n'));
  };
  const std::string inner = obscured("INNERPW"), outer = obscured("OUTERPW");
  ASSERT_FALSE(inner.empty());
  // The inner remote is set in single quotes, so its commas and its final colon belong to the
  // value and do not end the outer string. The value "bogus" is the setting that makes the inner
  // remote fail.
  const std::string remote =
      ":crypt,remote=':crypt,remote=/nonexistent-ferrow-dir/x,filename_encryption=bogus,password=" + inner +
      ":',password=" + outer + ":";
  // Runs with and without -vv, since the two levels log different lines: the verbose one adds the
  // arguments and the creation of the backend, and both show the failure itself.
  for (bool verbose : {true, false}) {
    std::vector<std::string> args = {"lsf", remote, "--header", "Authorization: Bearer HEADERTOKEN"};
    if (verbose) args.push_back("-vv");
    auto out = Run(args);
    EXPECT_NE(out.status.code, 0);
    const std::string& log = out.stderr_data;
    if (verbose) {
      EXPECT_NE(log.find("starting with parameters"), std::string::npos) << log;
      EXPECT_NE(log.find("Creating backend with remote"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("CRITICAL: Failed to create file system for"), std::string::npos) << log;
    EXPECT_NE(log.find("password=xxxxx"), std::string::npos) << log;
    // The passwords are looked for in their obscured form, as they stand in the arguments. That
    // form must stay out of the log too, because Reveal turns it back into the password.
    for (const std::string& secret : {inner, outer, std::string("HEADERTOKEN")}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
    }
  }
}

// A folder holding "a.txt" (3 bytes), "b,c.txt" and "sub/d.txt".
class ListingProgramTest : public ProgramTest {
 protected:
  // The process number in the name keeps test programs that run at the same time apart. Tests
  // within one process use the same path one after the other, so TearDown has to remove it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ferrow-cmd-" + std::to_string(platform::ProcessID()));
    std::filesystem::create_directories(dir_ / "sub");
    Write("a.txt", "hi\n");
    Write("b,c.txt", "bc");
    Write("sub/d.txt", "d");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps "hi\n" at three bytes on Windows too, where text mode would write a carriage
  // return as well. The tests compare sizes and hashes of these files.
  void Write(const std::string& name, const std::string& data) { std::ofstream(dir_ / name, std::ios::binary) << data; }
  // Called without a name it gives the folder with a separator at its end, because joining an
  // empty name adds one. The completion cases depend on this when they append the start of an
  // entry's name.
  std::string Path(const std::string& name = "") const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// The backends' flags are taken before and after the command name, in
// long and short form, and their environment presets apply (or fail) at
// start as the flags of the global set do.
TEST_F(ListingProgramTest, BackendFlagsAndTheirPresets) {
  // A bad value on the command line is a parse error and ends with 2, while a bad preset ends with
  // 1. The preset cases run "version", which uses no backend: they show that AddBackendFlags finds
  // the variable and defines the flags at start-up. FERROW_ONE_FILE_SYSTEM stands for the options
  // whose flag and variable carry no backend prefix.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string want;  // in the standard error
  } cases[] = {
      {{"lsf", Path(), "--local-time-type", "ctime"}, {}, 0, ""},
      {{"--local-time-type=ctime", "lsf", Path()}, {}, 0, ""},
      {{"lsf", "-x", Path()}, {}, 0, ""},
      {{"lsf", Path(), "--local-time-type", "never"}, {}, 2, "invalid argument \"never\" for \"--local-time-type\" flag"},
      {{"--local-time-type", "never", "lsf", Path()}, {}, 2, "invalid argument \"never\" for \"--local-time-type\" flag"},
      {{"lsf", Path(), "--local-no-such-flag"}, {}, 2, "unknown flag: --local-no-such-flag"},
      {{"version"}, {"FERROW_LOCAL_TIME_TYPE=never"}, 1,
       "Invalid value when setting --local-time-type from environment variable FERROW_LOCAL_TIME_TYPE=\"never\""},
      {{"version"}, {"FERROW_ONE_FILE_SYSTEM=never"}, 1,
       "Invalid value when setting --one-file-system from environment variable FERROW_ONE_FILE_SYSTEM=\"never\""},
      {{"lsf", Path(), "-vv"}, {"FERROW_LOCAL_TIME_TYPE=ctime"}, 0,
       "Setting --local-time-type \"ctime\" from environment variable FERROW_LOCAL_TIME_TYPE=\"ctime\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    // The child gets this process's environment with the case's variables added at the end, so a
    // preset reaches that one run and not the next case.
    process::Command cmd{.argv = c.args, .env = environ::Environ()};
    cmd.argv.insert(cmd.argv.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    cmd.env->insert(cmd.env->end(), c.env.begin(), c.env.end());
    auto out = process::Run(context::Background(), cmd);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.code, c.code) << out->stderr_data;
    EXPECT_NE(out->stderr_data.find(c.want), std::string::npos) << out->stderr_data;
    // The successful lsf cases must list the folder as usual, so accepting a flag does not disturb
    // the command. The version cases print something else and are left out.
    if (c.code == 0 && c.args.front() != "version") EXPECT_EQ(out->stdout_data, "a.txt\nb,c.txt\nsub/\n");
  }
}

// A crypt remote given on the fly may wrap another one given on the fly.
TEST_F(ListingProgramTest, CryptOnTheFlyOverCryptOnTheFly) {
  std::string pw = Run({"obscure", "potato"}).stdout_data;
  pw = pw.substr(0, pw.find('\n'));
  // The vault lies beside the test folder and not in it, since that folder is the source of the
  // copy and would otherwise take in its own encrypted output. TearDown does not reach it, so the
  // test removes it at the end.
  const std::string vault = dir_.string() + "-vault";
  // Two levels of quoting: the vault path stands in double quotes inside the inner remote, which
  // itself stands in single quotes inside the outer one. Both levels use the same password.
  const std::string remote = ":crypt,remote=':crypt,remote=\"" + vault + "\",password=" + pw + ":',password=" + pw + ":";
  auto copied = Run({"copy", Path(), remote});
  EXPECT_EQ(copied.status.code, 0) << copied.stderr_data;
  EXPECT_EQ(Run({"lsf", "-R", remote}).stdout_data, "a.txt\nb,c.txt\nsub/\nsub/d.txt\n");
  EXPECT_EQ(Run({"cat", remote + "a.txt"}).stdout_data, "hi\n");
  // Stored twice encrypted: no plain name reaches the folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(vault)) {
    EXPECT_EQ(e.path().filename().string().find(".txt"), std::string::npos) << e.path();
  }
  std::filesystem::remove_all(vault);
}

// The rows are exact, order included. A folder's size prints as -1, a name with a comma is quoted
// in CSV form, and a remote that names a file lists that file alone.
TEST_F(ListingProgramTest, LsfLines) {
  auto top = Run({"lsf", Path()});
  EXPECT_EQ(top.status.code, 0);
  EXPECT_EQ(top.stdout_data, "a.txt\nb,c.txt\nsub/\n");
  auto all = Run({"lsf", "-R", "-F", "ps", "-s", "|", Path()});
  EXPECT_EQ(all.stdout_data, "a.txt|3\nb,c.txt|2\nsub/|-1\nsub/d.txt|1\n");
  // A depth of 1 covers the folder's own entries, so it must give the same text as the plain
  // listing.
  auto depth = Run({"lsf", "--max-depth", "1", Path()});
  EXPECT_EQ(depth.stdout_data, top.stdout_data);
  auto csv = Run({"lsf", "--csv", "-F", "ps", Path()});
  EXPECT_EQ(csv.stdout_data, "a.txt,3\n\"b,c.txt\",2\nsub/,-1\n");
  auto file = Run({"lsf", Path("a.txt")});
  EXPECT_EQ(file.stdout_data, "a.txt\n");
  // Three failures with three codes: 3 for a folder that does not exist, 1 for a format character
  // the command refuses while running, and 2 for the missing argument.
  EXPECT_EQ(Run({"lsf", Path("missing")}).status.code, 3);
  auto bad = Run({"lsf", "-F", "pz", Path()});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_NE(bad.stderr_data.find("Failed to lsf: unknown format character 'z'"), std::string::npos);
  EXPECT_EQ(Run({"lsf"}).status.code, 2);
}

// The OneDrive hash kind on local files, by name and by alias. The sums
// are worked by hand: byte k at bit 11k, the length in bytes 12 to 19.
TEST_F(ListingProgramTest, LsfQuickXorHash) {
  // For "hi\n" the bytes are 68, 69 and 0a. 69 moved by 11 bits gives 48 in byte 1 and 03 in byte
  // 2; 0a moved by 22 bits gives 80 in byte 2 and 02 in byte 3. Combined by xor this is 68 48 83
  // 02. Eight zero bytes follow, then the length 03 in byte 12 and seven more zero bytes, which
  // makes 20 bytes. In the same way "bc" gives 62 18 03 and the length 02.
  const std::string want = "a.txt;68488302" + std::string(16, '0') + "03" + std::string(14, '0') + "\n" +
                           "b,c.txt;621803" + std::string(18, '0') + "02" + std::string(14, '0') + "\n";
  for (const char* name : {"quickxor", "QuickXorHash"}) {
    auto out = Run({"lsf", "--files-only", "-F", "ph", "--hash", name, Path()});
    EXPECT_EQ(out.status.code, 0) << out.stderr_data;
    EXPECT_EQ(out.stdout_data, want) << name;
  }
}

// The file holds h, i and a line end, so the last byte is the line end and offset 1 with count 1
// is "i". The separator is printed after the file's content, even when there is just one file.
// Head and tail exclude each other, which the command reports while running, with code 1.
TEST_F(ListingProgramTest, CatRanges) {
  EXPECT_EQ(Run({"cat", Path("a.txt")}).stdout_data, "hi\n");
  EXPECT_EQ(Run({"cat", "--tail", "1", Path("a.txt")}).stdout_data, "\n");
  EXPECT_EQ(Run({"cat", "--head", "1", Path("a.txt")}).stdout_data, "h");
  EXPECT_EQ(Run({"cat", "--offset", "1", "--count", "1", Path("a.txt")}).stdout_data, "i");
  EXPECT_EQ(Run({"cat", "--separator", "|", Path("sub")}).stdout_data, "d|");
  EXPECT_EQ(Run({"cat", "--discard", Path("a.txt")}).stdout_data, "");
  auto both = Run({"cat", "--head", "1", "--tail", "1", Path("a.txt")});
  EXPECT_EQ(both.status.code, 1);
  EXPECT_NE(both.stderr_data.find("Can only use one of  --head, --tail or --offset with --count"), std::string::npos);
}

// Covers the help of one command, the help of one flag group, the help of a backend, and
// completion of a remote's name.
TEST_F(ListingProgramTest, HelpAndCompletion) {
  auto sync = Run({"sync", "--help"});
  EXPECT_EQ(sync.status.code, 0);
  std::vector<std::string> groups;
  // Collects the group names from the headings: 12 is the length of "(flag group ", and the name
  // runs to the closing bracket. The names are sorted so that the check does not depend on the
  // order in which help prints them.
  for (std::size_t at = 0; (at = sync.stdout_data.find("(flag group ", at)) != std::string::npos;) {
    at += 12;
    groups.push_back(sync.stdout_data.substr(at, sync.stdout_data.find(')', at) - at));
  }
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"Copy", "Filter", "Important", "Listing", "Sync"}));

  // The group is asked for in lower case although the flags are registered under "Logging", so the
  // match must ignore case. Flags of other groups must not be shown.
  auto logging = Run({"help", "flags", "--group", "logging"});
  EXPECT_EQ(logging.status.code, 0);
  EXPECT_NE(logging.stdout_data.find("--log-file string"), std::string::npos);
  EXPECT_EQ(logging.stdout_data.find("--dry-run"), std::string::npos);
  EXPECT_EQ(logging.stdout_data.find("flag group"), std::string::npos);

  EXPECT_EQ(Run({"help", "backend", "no-such-backend"}).status.code, 1);
  auto local = Run({"help", "backend", "local"});
  EXPECT_NE(local.stdout_data.find("#### --local-nounc"), std::string::npos);

  // The remote is called drive but is of type local, so completing "dri" has to offer the
  // configured name with its colon. The configuration reaches the child through FERROW_CONFIG.
  Write("ferrow.conf", "[drive]\ntype = local\n");
  process::Command c{.argv = {environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "__complete", "lsf", "dri"},
                     .env = environ::Environ()};
  c.env->push_back("FERROW_CONFIG=" + Path("ferrow.conf"));
  auto offers = process::Run(context::Background(), c);
  ASSERT_TRUE(offers.has_value());
  EXPECT_TRUE(offers->stdout_data.starts_with("drive:\n")) << offers->stdout_data;
}

// The program has no Mega client: a configured mega remote fails to log
// in, and the backend's help lists its six options.
TEST_F(ProgramTest, MegaRemoteWithoutAClient) {
  // The remote exists in the environment alone: variables with its name in capitals give the type,
  // the user and the password. The password is passed obscured, as a configuration file would hold
  // it.
  process::Command c{.argv = {environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "lsf", "mymega:photos"},
                     .env = environ::Environ()};
  c.env->push_back("FERROW_CONFIG_MYMEGA_TYPE=mega");
  c.env->push_back("FERROW_CONFIG_MYMEGA_USER=me@example.com");
  c.env->push_back("FERROW_CONFIG_MYMEGA_PASS=" + fs::config::obscure::MustObscure("secret"));
  auto out = process::Run(context::Background(), c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status.code, 1) << out->stderr_data;
  EXPECT_NE(out->stderr_data.find("couldn't login: no Mega client in this build"), std::string::npos)
      << out->stderr_data;
  EXPECT_EQ(out->stderr_data.find("secret"), std::string::npos);

  auto help = Run({"help", "backend", "mega"});
  ASSERT_EQ(help.status.code, 0) << help.stderr_data;
  std::vector<std::string> flags;
  // Each option has a heading that begins with "#### --mega-", which is 12 characters long; the
  // name is what follows up to the line end.
  for (std::size_t at = 0; (at = help.stdout_data.find("#### --mega-", at)) != std::string::npos;) {
    at += 12;
    flags.push_back(help.stdout_data.substr(at, help.stdout_data.find('\n', at) - at));
  }
  // Six names belong to the backend, and the last one, description, is added to it by the core.
  EXPECT_EQ(flags, (std::vector<std::string>{"user", "pass", "debug", "hard-delete", "use-https", "encoding",
                                             "description"}));
}

// The Drive backend's help lists its standard options, then its advanced
// ones, each in the table's order; the test endpoint variable appears in no
// help, and a value other than a loopback address is refused with one line.
TEST_F(ProgramTest, DriveBackendHelpAndTestEndpoint) {
  auto help = Run({"help", "backend", "drive"});
  ASSERT_EQ(help.status.code, 0) << help.stderr_data;
  std::vector<std::string> flags;
  for (std::size_t at = 0; (at = help.stdout_data.find("#### --drive-", at)) != std::string::npos;) {
    at += 13;
    flags.push_back(help.stdout_data.substr(at, help.stdout_data.find('\n', at) - at));
  }
  // The standard options are written out by hand, while the advanced ones come from the backend's
  // own table, where names have underscores and flags have hyphens. The fixed total of 51 still
  // catches an option lost from the table itself, which the comparison alone would miss.
  std::vector<std::string> want = {"client-id", "client-secret", "scope", "service-account-file",
                                   "alternate-export"};
  for (const auto& opt : backend::drive::DriveOptions()) {
    if (opt.Advanced) want.push_back(strfmt::ReplaceAll(opt.Name, "_", "-"));
  }
  want.push_back("description");
  EXPECT_EQ(flags, want);
  EXPECT_EQ(flags.size(), 51u) << "the 50 options of the table and the core's description";
  EXPECT_NE(help.stdout_data.find("- Env Var:     FERROW_DRIVE_CHUNK_SIZE\n- Type:        SizeSuffix\n"
                                  "- Default:     8Mi\n"),
            std::string::npos);
  EXPECT_NE(help.stdout_data.find("| viewed-by-me | Whether the file has been viewed by this user. | boolean | true | "
                                  "**Y** |"),
            std::string::npos);
  EXPECT_EQ(help.stdout_data.find("FERROW_TEST_DRIVE_ENDPOINT"), std::string::npos);

  // Just the form with http and the numeric loopback address is taken without a word. The name
  // localhost and the https scheme each give one ERROR line, though the version command still
  // succeeds.
  for (const char* value : {"http://localhost:4711", "https://127.0.0.1:4711", "http://127.0.0.1:4711"}) {
    SCOPED_TRACE(value);
    process::Command c{.argv = {environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "version"},
                       .env = environ::Environ()};
    c.env->push_back(std::string("FERROW_TEST_DRIVE_ENDPOINT=") + value);
    auto out = process::Run(context::Background(), c);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.code, 0);
    std::size_t lines = 0;
    for (auto line : strfmt::Split(out->stderr_data, "\n")) {
      if (line.find("FERROW_TEST_DRIVE_ENDPOINT") == std::string_view::npos) continue;
      lines++;
      EXPECT_NE(line.find("ERROR"), std::string_view::npos) << line;
    }
    EXPECT_EQ(lines, std::string_view(value) == "http://127.0.0.1:4711" ? 0u : 1u) << out->stderr_data;
  }
}

// The OneDrive backend's help lists its standard options, then its advanced
// ones, each in the table's order, with their defaults.
TEST_F(ProgramTest, OneDriveBackendHelp) {
  auto help = Run({"help", "backend", "onedrive"});
  ASSERT_EQ(help.status.code, 0) << help.stderr_data;
  std::vector<std::string> flags;
  for (std::size_t at = 0; (at = help.stdout_data.find("#### --onedrive-", at)) != std::string::npos;) {
    at += 16;
    flags.push_back(help.stdout_data.substr(at, help.stdout_data.find('\n', at) - at));
  }
  // Built as for Drive: four standard names by hand, the advanced ones from the table, and the
  // core's description at the end, which gives 28 and 1.
  std::vector<std::string> want = {"client-id", "client-secret", "region", "tenant"};
  for (const auto& opt : backend::onedrive::OneDriveOptions()) {
    if (opt.Advanced) want.push_back(strfmt::ReplaceAll(opt.Name, "_", "-"));
  }
  want.push_back("description");
  EXPECT_EQ(flags, want);
  EXPECT_EQ(flags.size(), 29u) << "the 28 options of the table and the core's description";
  EXPECT_NE(help.stdout_data.find("- Env Var:     FERROW_ONEDRIVE_CHUNK_SIZE\n- Type:        SizeSuffix\n"
                                  "- Default:     10Mi\n"),
            std::string::npos);
  EXPECT_NE(help.stdout_data.find("- Env Var:     FERROW_ONEDRIVE_UPLOAD_CUTOFF\n- Type:        SizeSuffix\n"
                                  "- Default:     off\n"),
            std::string::npos);
  EXPECT_EQ(help.stdout_data.find("FERROW_TEST_ONEDRIVE_ENDPOINT"), std::string::npos);
}

// A OneDrive remote from the environment: its checks run before any
// request, and the test endpoint variable points it at a fake service.
TEST_F(ProgramTest, OneDriveRemoteFromTheEnvironment) {
  testing::FakeGraph graph;
  const std::string drive = graph.DefaultDriveID();
  // Runs lsf on the remote od:, which is described by variables alone with the fake's token and
  // drive, and adds the variables of the single run at the end.
  auto run = [&](std::vector<std::string> env) {
    process::Command c{.argv = {environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "lsf", "od:"},
                       .env = environ::Environ()};
    c.env->push_back("FERROW_CONFIG_OD_TYPE=onedrive");
    c.env->push_back("FERROW_CONFIG_OD_TOKEN=" + graph.TokenJSON());
    c.env->push_back("FERROW_CONFIG_OD_DRIVE_ID=" + drive);
    c.env->push_back("FERROW_CONFIG_OD_DRIVE_TYPE=personal");
    for (auto& e : env) c.env->push_back(std::move(e));
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  };
  // The chunk size is 10 MiB and one byte, which the backend refuses. The endpoint already points
  // at the fake, so its empty log shows that the check comes before the first request.
  auto chunk = run({"FERROW_CONFIG_OD_CHUNK_SIZE=10485761", "FERROW_TEST_ONEDRIVE_ENDPOINT=" + graph.URL()});
  EXPECT_EQ(chunk.status.code, 1) << chunk.stderr_data;
  EXPECT_NE(chunk.stderr_data.find("onedrive: chunk size: "), std::string::npos) << chunk.stderr_data;
  EXPECT_TRUE(graph.Log().empty());

  // Through the hook the remote opens: its root is read from the fake and
  // listed, empty.
  auto opened = run({"FERROW_TEST_ONEDRIVE_ENDPOINT=" + graph.URL()});
  EXPECT_EQ(opened.status.code, 0) << opened.stderr_data;
  EXPECT_EQ(opened.stdout_data, "");
  bool rootRead = false;
  // The listing is empty either way, so the request for the drive's root is what proves that the
  // program spoke to the fake.
  for (const auto& e : graph.Log()) rootRead = rootRead || e.target == "/v1.0/drives/" + drive + "/root";
  EXPECT_TRUE(rootRead);

  // Any other value is ignored with one ERROR line, and nothing is sent.
  graph.ClearLog();
  // The refused address has the fake's real port. Had the value been accepted, the requests would
  // have reached the fake and appeared in its log, which makes the empty log below a real check.
  const std::string port = graph.URL().substr(graph.URL().rfind(':') + 1);
  auto refused = run({"FERROW_TEST_ONEDRIVE_ENDPOINT=http://localhost:" + port});
  std::size_t lines = 0;
  for (auto line : strfmt::Split(refused.stderr_data, "\n")) {
    if (line.find("FERROW_TEST_ONEDRIVE_ENDPOINT") == std::string_view::npos) continue;
    lines++;
    EXPECT_NE(line.find("ERROR"), std::string_view::npos) << line;
  }
  EXPECT_EQ(lines, 1u) << refused.stderr_data;
  EXPECT_NE(refused.status.code, 0);
  EXPECT_TRUE(graph.Log().empty());
}

// libcurl is loaded on the first request, not when the program starts: a
// command that makes no request runs even where libcurl cannot be loaded,
// and a request then fails with the loader's reason instead of a crash.
TEST_F(ListingProgramTest, LibcurlLoadedOnFirstRequest) {
  FERROW_SKIP_ON_WINDOWS("libcurl is linked into the Windows program");
  // A text file under the library's name, in the folder that LD_LIBRARY_PATH names, makes the
  // loader find the wrong file and fail. The version command must still work, as it makes no
  // request.
  Write(FERROW_CURL_RUNTIME_NAME, "not a library");
  Write("ferrow.conf", "");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    process::Command c{.argv = std::move(args), .env = environ::Environ()};
    c.env->push_back("LD_LIBRARY_PATH=" + Path());
    c.env->push_back("FERROW_CONFIG=" + Path("ferrow.conf"));
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  };
  auto version = run({"version"});
  EXPECT_EQ(version.status.code, 0) << version.stderr_data;
  EXPECT_TRUE(version.stdout_data.starts_with("ferrow v")) << version.stdout_data;

  auto check = run({"version", "--check"});
  // A signal of 0 means that the process ended by itself and did not crash. The message names the
  // planted file, which shows that this file is what the loader tried.
  EXPECT_EQ(check.status.signal, 0);
  EXPECT_NE(check.stderr_data.find("Failed to get ferrow latest version: failed to load libcurl: " +
                                   Path(FERROW_CURL_RUNTIME_NAME) + ": "),
            std::string::npos)
      << check.stderr_data;
}

// The transfer commands end their long help with the report options' text.
TEST_F(ProgramTest, TransferHelpEndsWithTheReports) {
  // The text is trimmed as it is expected in the help, where it has to follow the description's
  // last sentence after one empty line and stand right before the usage.
  const std::string reports(strfmt::TrimSpace(fs::operations::operationsflags::Help));
  for (const char* name : {"sync", "copy", "copyto"}) {
    SCOPED_TRACE(name);
    auto out = Run({name, "--help"});
    EXPECT_EQ(out.status.code, 0);
    EXPECT_NE(out.stdout_data.find(".\n\n" + reports + "\n\nUsage:\n"), std::string::npos) << out.stdout_data;
  }
}

// Completing a remote path offers the entries of its folder that begin with
// the text typed, a folder with "/" and the directive to add no space.
TEST_F(ListingProgramTest, CompletionOfRemoteEntries) {
  Write("ferrow.conf", "[disk]\ntype = local\n");
  const std::string debug = Path("completion.log");
  // Asks the program's hidden completion command for offers, as a shell would, and gives its
  // standard output: one offer a line, then a colon with the directive's number. What completion
  // logs goes to the debug file and not to the output.
  auto complete = [&](const std::string& text) {
    process::Command c{.argv = {environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "__complete", "copy", text},
                       .env = environ::Environ()};
    c.env->push_back("FERROW_CONFIG=" + Path("ferrow.conf"));
    c.env->push_back("FERROW_COMP_DEBUG_FILE=" + debug);
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? out->stdout_data : std::string();
  };
  const std::string root = "disk:" + Path();
  struct Case {
    std::string text, offers, logged;
  };
  // Offers repeat the whole text typed and not just the entry's name. A folder ends in ":2", so
  // the user can go on typing below it, and a file ends in ":0". A folder or a remote that cannot
  // be opened offers nothing and leaves its reason in the debug file.
  const Case cases[] = {
      {root + "s", root + "sub/\n:2\n", "valid remote = true"},
      {root + "a", root + "a.txt\n:0\n", ""},
      {root + "b", root + "b,c.txt\n:0\n", ""},
      {root + "sub/", root + "sub/d.txt\n:0\n", ""},
      {root + "x", ":0\n", ""},
      // A path through a file: the text itself.
      {root + "a.txt/", root + "a.txt/\n:0\n", ""},
      // The folder is named as parsed: with slashes.
      {root + "missing/x", ":0\n", "Failed to list Fs " + strfmt::Sprintf("%q", "disk:" + dir_.generic_string() + "/missing/")},
      {"nosuch:x", ":0\n", "Failed to make Fs \"nosuch:\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The file is removed before each case, so that a line logged by an earlier case cannot
    // satisfy the check of this one.
    std::filesystem::remove(debug);
    EXPECT_EQ(complete(c.text), c.offers);
    if (!c.logged.empty()) {
      std::ifstream in(debug, std::ios::binary);
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

TEST_F(ListingProgramTest, SyncCopyAndCopyTo) {
  const std::string dst = Path("out");
  // A third argument is one too many. The copyto after it fails while running and not on its
  // arguments, because a target ending in a slash names a folder; that gives 1 and not 2.
  EXPECT_EQ(Run({"sync", Path("sub"), dst, "a"}).status.code, 2);
  auto toDir = Run({"copyto", Path("a.txt"), dst + "/"});
  EXPECT_EQ(toDir.status.code, 1);
  EXPECT_NE(toDir.stderr_data.find("is a directory"), std::string::npos);

  // The target lies inside the source, so it is excluded here and in the later runs; otherwise the
  // copy would take in its own output.
  auto first = Run({"copy", Path(), dst, "--exclude", "out/**"});
  EXPECT_EQ(first.status.code, 0) << first.stderr_data;
  EXPECT_EQ(Run({"lsf", "-R", dst}).stdout_data, "a.txt\nb,c.txt\nsub/\nsub/d.txt\n");
  // The second copy finds everything in place and transfers nothing, which this flag turns into 9.
  EXPECT_EQ(Run({"copy", Path(), dst, "--exclude", "out/**", "--error-on-no-transfer"}).status.code, 9);

  EXPECT_EQ(Run({"copyto", Path("a.txt"), dst + "/key.json"}).status.code, 0);
  EXPECT_EQ(Run({"cat", dst + "/key.json"}).stdout_data, "hi\n");

  // With the file gone from the source, a sync has to delete it from the target. The dry run
  // reports this with the size 2 of "bc" and removes nothing, so the next runs still find the file
  // there.
  std::filesystem::remove(dir_ / "b,c.txt");
  auto dry = Run({"sync", Path(), dst, "--exclude", "out/**", "--dry-run", "--use-json-log"});
  EXPECT_EQ(dry.status.code, 0);
  EXPECT_NE(dry.stderr_data.find("\"skipped\":\"delete\",\"size\":2"), std::string::npos) << dry.stderr_data;
  // A limit of 0 refuses the first deletion with a fatal error, hence code 7, and the file must
  // still exist afterwards.
  auto limited = Run({"sync", Path(), dst, "--exclude", "out/**", "--max-delete", "0"});
  EXPECT_EQ(limited.status.code, 7);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out" / "b,c.txt"));
  // The extra key.json from the copyto above is excluded from this sync, which leaves the removed
  // source file as the one to delete.
  EXPECT_EQ(Run({"sync", Path(), dst, "--exclude", "out/**", "--exclude", "key.json"}).status.code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "b,c.txt"));
}

TEST_F(ListingProgramTest, CopyCombinedReportOnStandardOutput) {
  const std::string dst = Path("out");
  std::filesystem::create_directories(dir_ / "out" / "sub");
  std::filesystem::copy_file(dir_ / "sub" / "d.txt", dir_ / "out" / "sub" / "d.txt");
  // The copied file gets the time of its source. With size and time equal, the copy takes it as
  // unchanged and reports "=", not a transfer.
  std::filesystem::last_write_time(dir_ / "out" / "sub" / "d.txt",
                                   std::filesystem::last_write_time(dir_ / "sub" / "d.txt"));
  std::ofstream(dir_ / "out" / "only.txt", std::ios::binary) << "o";
  auto out = Run({"copy", Path("sub"), dst + "/sub", "--combined", "-"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(out.stdout_data, "= d.txt\n");
  Write("sub/e.txt", "e");
  // One line for each file seen: "+" for a new one, "=" for an equal one and "-" for one that
  // exists in the target alone. A copy deletes nothing, so "-" is a mere report here. Files are
  // handled in no fixed order, which is why the lines are sorted first.
  auto more = Run({"copy", Path(), dst, "--exclude", "out/**", "--combined", "-"});
  EXPECT_EQ(more.status.code, 0) << more.stderr_data;
  std::vector<std::string> lines;
  std::istringstream in(more.stdout_data);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"+ a.txt", "+ b,c.txt", "+ sub/e.txt", "- only.txt", "= sub/d.txt"}));
  // The report's path leads through a.txt, which is a file, so the report cannot be opened and the
  // command must fail with the system's reason.
  auto bad = Run({"copy", Path("sub"), dst, "--combined", Path("a.txt") + "/x", "--retries", "1"});
  EXPECT_NE(bad.status.code, 0);
  // Windows finds no path through a file, where POSIX finds a file that is no folder.
  EXPECT_NE(bad.stderr_data.find(testing::kOnWindows ? testing::ErrorText(ENOENT, testing::kWindowsPathNotFound)
                                                     : "not a directory"),
            std::string::npos)
      << bad.stderr_data;
}

// The app's Drive remote, given only in the environment, over the fake
// Drive: an expired token is refreshed once with the remote's own client,
// every call after carries the new token, and nothing is written to the
// configuration file, which is not there.
class DriveProgramTest : public ListingProgramTest {
 protected:
  // The folder is made by the base class first, since RunDrive builds the configuration path from
  // it. The fake then records the Authorization header, which the token checks read from its log.
  void SetUp() override {
    ListingProgramTest::SetUp();
    drive_.LogHeader("Authorization");
  }

  // Runs the program with the remote gd: described by variables and the endpoint set to the fake,
  // unless the caller names another. The caller's own variables are added last. The configuration
  // path points to a file that does not exist, so a test can check that the program did not create
  // it.
  process::Output RunDrive(std::vector<std::string> args, std::vector<std::string> extra = {},
                           std::optional<std::string> endpoint = std::nullopt) {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    process::Command c{.argv = std::move(args), .env = environ::Environ()};
    c.env->push_back("FERROW_CONFIG=" + Path("none.conf"));
    c.env->push_back("FERROW_TEST_DRIVE_ENDPOINT=" + endpoint.value_or(drive_.URL()));
    for (auto& e : AppFakeDrive::RemoteEnv("GD", "drive.file")) c.env->push_back(std::move(e));
    for (auto& e : extra) c.env->push_back(std::move(e));
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  }

  // Gives the lines of a listing in sorted order, without the empty piece after the last line end,
  // so listings made in different orders can be compared.
  static std::vector<std::string> SortedLines(std::string_view text) {
    std::vector<std::string> lines;
    for (auto line : strfmt::Split(text, "\n")) {
      if (!line.empty()) lines.emplace_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  AppFakeDrive drive_;
};

TEST_F(DriveProgramTest, FolderCheckOfTheApp) {
  // A missing folder must be told apart from other failures, and code 3 does that. At -vv the
  // program also suggests saving the root folder's ID, which the second run below does.
  auto missing = RunDrive({"lsf", "--max-depth", "1", "gd:Backup", "-vv"});
  EXPECT_EQ(missing.status.code, 3) << missing.stderr_data;
  EXPECT_EQ(missing.stdout_data, "");
  EXPECT_NE(missing.stderr_data.find("'root_folder_id = " + drive_.RootID() +
                                     "' - save this in the config to speed up startup"),
            std::string::npos)
      << missing.stderr_data;

  // One refresh with the remote's client, then the new token on every call.
  auto log = drive_.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(drive_.Count("token"), 1);
  EXPECT_EQ(log.front().route, "token");
  const std::string basic = log.front().headers["Authorization"];
  ASSERT_TRUE(basic.starts_with("Basic ")) << basic;
  // The text after the six characters "Basic " is the client's name and secret, so the refresh
  // used the remote's own client and not a built-in one.
  EXPECT_EQ(base64::Decode(base64::StdEncoding, basic.substr(6)).value_or(""), "app-client:app-secret");
  std::string bearer;
  // Starts behind the token request. The first header found becomes the reference, and a later
  // call with another token would show that a second refresh took place.
  for (std::size_t i = 1; i < log.size(); i++) {
    SCOPED_TRACE(log[i].path);
    if (bearer.empty()) bearer = log[i].headers["Authorization"];
    EXPECT_EQ(log[i].headers["Authorization"], bearer);
    EXPECT_EQ(log[i].status, log[i].route == "files.get" ? 200 : log[i].status);
  }
  EXPECT_TRUE(bearer.starts_with("Bearer ya29.")) << bearer;
  EXPECT_GE(drive_.Count("files.list"), 1);
  EXPECT_FALSE(std::filesystem::exists(Path("none.conf")));

  // The app's folder, seeded: its two lines, exit 0.
  const std::string backup = drive_.AddFolder(drive_.RootID(), "Backup");
  drive_.AddFile(backup, "pellumar-key.json", "{}");
  const std::string data = drive_.AddFolder(backup, "data");
  drive_.AddFile(data, "a.jpg", "jpeg");
  drive_.ClearLog();
  // With the root folder's ID given, the program has no need to look up the root: the hint is gone
  // from the log and no request for "files/root" is made.
  auto found = RunDrive({"lsf", "--max-depth", "1", "gd:Backup"},
                        {"FERROW_CONFIG_GD_ROOT_FOLDER_ID=" + drive_.RootID()});
  EXPECT_EQ(found.status.code, 0) << found.stderr_data;
  EXPECT_EQ(found.stdout_data, "data/\npellumar-key.json\n");
  EXPECT_EQ(found.stderr_data.find("root_folder_id"), std::string::npos) << found.stderr_data;
  for (const auto& r : drive_.Log()) EXPECT_NE(r.path, "/drive/v3/files/root");
  EXPECT_FALSE(std::filesystem::exists(Path("none.conf")));
}

// The plain recursive listing walks folder by folder, while --fast-list reads the tree in another
// way; both must give the same entries. There are 14: the key file, the empty folder, and for each
// of three folders the folder itself, its sub folder and two files.
TEST_F(DriveProgramTest, RecursiveListingsAgree) {
  const std::string backup = drive_.AddFolder(drive_.RootID(), "Backup");
  drive_.AddFile(backup, "pellumar-key.json", "{}");
  for (int i = 0; i < 3; i++) {
    const std::string dir = drive_.AddFolder(backup, strfmt::Sprintf("d%d", i));
    const std::string sub = drive_.AddFolder(dir, "sub");
    drive_.AddFile(dir, "x.bin", "x");
    drive_.AddFile(sub, strfmt::Sprintf("y%d.bin", i), "yy");
  }
  drive_.AddFolder(backup, "empty");
  auto walked = RunDrive({"lsf", "-R", "gd:Backup"});
  ASSERT_EQ(walked.status.code, 0) << walked.stderr_data;
  auto fast = RunDrive({"lsf", "-R", "--fast-list", "gd:Backup"});
  ASSERT_EQ(fast.status.code, 0) << fast.stderr_data;
  EXPECT_EQ(SortedLines(walked.stdout_data).size(), 14u) << walked.stdout_data;
  EXPECT_EQ(SortedLines(walked.stdout_data), SortedLines(fast.stdout_data));
}

// Calls of a copy of new small files into an existing Drive folder: the
// look-up and the upload of each file, beside the start-up calls and the
// listing of the folder; a second copy only lists.
TEST_F(DriveProgramTest, CopyOfNewSmallFilesCountsItsCalls) {
  std::filesystem::create_directories(Path("photos"));
  for (int i = 0; i < 20; i++) Write(strfmt::Sprintf("photos/p%02d.jpg", i), strfmt::Sprintf("jpeg %d", i));
  const std::string backup = drive_.AddFolder(drive_.RootID(), "Backup");
  // Counts the fake's requests by route. Token requests are left out, as they say nothing about
  // the cost of the copy.
  auto calls = [&] {
    std::map<std::string, int> out;
    for (const auto& r : drive_.Log()) {
      if (r.route != "token") out[r.route]++;
    }
    return out;
  };
  drive_.ClearLog();
  // The 22 list calls are one to find the folder, one to list it and 20 look-ups, one for each new
  // file. A change that adds a call for each file shows up here at once.
  auto first = RunDrive({"copy", Path("photos"), "gd:Backup"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_data;
  EXPECT_EQ(drive_.Children(backup).size(), 20u);
  // Start-up finds the root (files.get) and the folder (files.list); the
  // copy lists the folder once; then one look-up and one upload a file.
  EXPECT_EQ(calls(), (std::map<std::string, int>{{"files.get", 1}, {"files.list", 22}, {"upload.multipart", 20}}));

  drive_.ClearLog();
  // The files are unchanged, so the look-ups and uploads fall away and the two list calls for
  // finding and reading the folder remain.
  auto second = RunDrive({"copy", Path("photos"), "gd:Backup"});
  ASSERT_EQ(second.status.code, 0) << second.stderr_data;
  EXPECT_EQ(calls(), (std::map<std::string, int>{{"files.get", 1}, {"files.list", 2}}));
  EXPECT_EQ(drive_.Children(backup).size(), 20u);
}

// A session whose last chunk gets 308 ends in a retryable error: the copy
// starts the file again in a new session and stores it once.
TEST_F(DriveProgramTest, IncompleteSessionRepeatedInANewOne) {
  drive_.AddFault({.route = "upload.chunk", .kind = testing::FaultKind::kLastChunk308});
  // A cutoff of 0 sends even this file of three bytes through a resumable session, where the fault
  // waits for its chunk.
  auto out = RunDrive({"copyto", Path("a.txt"), "gd:a.txt", "--drive-upload-cutoff", "0", "-vv"});
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("Incomplete upload - retry, last error 308"), std::string::npos) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("Sending chunk 0 length 3"), std::string::npos) << out.stderr_data;
  // Two sessions with one chunk each: the failed session is given up and not continued. One stored
  // file shows that the first session left nothing behind.
  EXPECT_EQ(drive_.Count("upload.resumable"), 2);
  EXPECT_EQ(drive_.Count("upload.chunk"), 2);
  auto stored = drive_.Children(drive_.RootID());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "hi\n");
}

// The folder check against the fake Drive program, as `make run` starts it:
// seeded over its control routes, reached through the test endpoint.
TEST_F(DriveProgramTest, FolderCheckAgainstTheFakeDriveProgram) {
  // The child's input stays open while the test runs, because closing it is how the program is
  // told to end.
  process::Command cmd{.argv = {FERROW_FAKEDRIVE_PROGRAM, "--client-id", "app-client", "--client-secret",
                                "app-secret", "--refresh-token", "app-refresh"},
                       .stdin_data = std::string(),
                       .stdin_open = true,
                       .stderr_sink = process::Sink::kDiscard};
  auto child = process::Start(context::Background(), cmd);
  ASSERT_TRUE(child) << child.error().Message();
  std::string url;
  // The program prints its address as its first line. Reading one byte at a time stops right at
  // the line end; an end of output stops the loop too, and the check below then fails on the
  // incomplete address.
  for (char c = 0;;) {
    auto r = (*child)->Stdout().Read(io::Bytes(&c, 1));
    if (r.n == 0 || c == '\n') break;
    url.push_back(c);
  }
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  httplib::Client control(url);
  // The same command runs before and after the seeding, against the started program and not the
  // fixture's own fake. It must give 3 first and the two entries afterwards.
  auto lsf = [&] { return RunDrive({"lsf", "--max-depth", "1", "gd:Backup"}, {}, url); };
  EXPECT_EQ(lsf().status.code, 3);
  auto seeded = control.Post("/_fake/seed",
                             R"({"items":[{"type":"file","path":"Backup/pellumar-key.json","content":"{}"},)"
                             R"({"type":"folder","path":"Backup/data"},)"
                             R"({"type":"file","path":"Backup/data/a.jpg","content":"jpeg"}]})",
                             "application/json");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->status, 200) << seeded->body;
  auto found = lsf();
  EXPECT_EQ(found.status.code, 0) << found.stderr_data;
  EXPECT_EQ(found.stdout_data, "data/\npellumar-key.json\n");
  (*child)->CloseStdin();
  (void)io::ReadAll((*child)->Stdout());
  // By now the input is closed and the remaining output has been read to its end, so the child
  // cannot hang on a full pipe while this waits for its status.
  auto st = (*child)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

// An endpoint other than a loopback address is refused with its ERROR line;
// the build's addresses stay, which in a test tree are a closed port.
TEST_F(DriveProgramTest, ForeignTestEndpointKeepsTheBuiltAddresses) {
  // Retries are cut to one at both levels, so the run against the closed port ends soon. The
  // fixture's fake must stay unused, which its empty log shows.
  auto out = RunDrive({"lsf", "gd:", "--retries", "1", "--low-level-retries", "1"}, {}, "http://example.com");
  EXPECT_NE(out.status.code, 0);
  bool refused = false;
  for (auto line : strfmt::Split(out.stderr_data, "\n")) {
    if (line.find("FERROW_TEST_DRIVE_ENDPOINT") != std::string_view::npos)
      refused = line.find("ERROR") != std::string_view::npos;
  }
  EXPECT_TRUE(refused) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("127.0.0.1:9"), std::string::npos) << out.stderr_data;
  EXPECT_EQ(out.stderr_data.find("example.com/"), std::string::npos) << out.stderr_data;
  EXPECT_TRUE(drive_.Log().empty());
}

// Byte ranges over Drive through the built program: cat of an offset and
// a count gives exactly those bytes. A Drive that ignores ranges answers
// with the whole file: a read from the start is cut where asked, one from
// further on fails and prints nothing.
TEST_F(DriveProgramTest, CatRangesOverDrive) {
  std::string data(2000, '\0');
  // Within 26 bytes each letter occurs once, and each further group is shifted by one: byte 0 is
  // "a", byte 1 is "h" and byte 26 is "b". A read that starts at the wrong place therefore gives
  // other text, even when it is off by a whole group.
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  const std::string backup = drive_.AddFolder(drive_.RootID(), "Backup");
  drive_.AddFile(backup, "a.bin", data);
  // Puts the range flags between the command and the file. The root folder's ID is given so that
  // the runs need no look-up of the root.
  auto cat = [&](std::vector<std::string> flags) {
    flags.insert(flags.begin(), "cat");
    flags.push_back("gd:Backup/a.bin");
    return RunDrive(flags, {"FERROW_CONFIG_GD_ROOT_FOLDER_ID=" + drive_.RootID()});
  };
  auto offset = cat({"--offset", "10", "--count", "5"});
  EXPECT_EQ(offset.status.code, 0) << offset.stderr_data;
  EXPECT_EQ(offset.stdout_data, data.substr(10, 5));
  auto head = cat({"--head", "7"});
  EXPECT_EQ(head.stdout_data, data.substr(0, 7));
  auto tail = cat({"--tail", "3"});
  EXPECT_EQ(tail.stdout_data, data.substr(1997));
  // Both ends of a byte range count, so offset 10 with count 5 asks for 10-14 and a head of 7 for
  // 0-6. The tail of 3 in a file of 2000 bytes starts at 1997 and leaves its end open.
  std::vector<std::string> ranges;
  for (const auto& r : drive_.Log()) {
    if (r.route == "files.download") ranges.push_back(r.headers.contains("Range") ? r.headers.at("Range") : "");
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=10-14", "bytes=0-6", "bytes=1997-"}));

  // A count of -1 keeps the fault in force for all the downloads that follow, where a single one
  // could be hidden by a retry.
  drive_.AddFault({.route = "files.download", .times = -1, .kind = testing::FaultKind::kIgnoreRange});
  auto ignoredHead = cat({"--head", "7"});
  EXPECT_EQ(ignoredHead.status.code, 0) << ignoredHead.stderr_data;
  EXPECT_EQ(ignoredHead.stdout_data, data.substr(0, 7));
  // The whole file comes back where bytes from 10 on were asked for. Printing it would give wrong
  // data, so the command has to fail before its first byte of output.
  auto ignored = cat({"--offset", "10", "--count", "5", "--low-level-retries", "1", "--retries", "1"});
  EXPECT_NE(ignored.status.code, 0);
  EXPECT_EQ(ignored.stdout_data, "");
  EXPECT_NE(ignored.stderr_data.find("the server ignored the range \"bytes=10-14\""), std::string::npos)
      << ignored.stderr_data;
}

// Copies and renames inside Drive through the built program: a copyto is
// one files.copy, with no content going down or up.
class DriveCopyProgramTest : public DriveProgramTest {
 protected:
  void SetUp() override {
    DriveProgramTest::SetUp();
    backup_ = drive_.AddFolder(drive_.RootID(), "Backup");
    // The time has a part below the second, so a copy that rounds it to whole seconds would be
    // noticed when the times are compared.
    testing::ItemSeed at;
    at.modified = time::Time::UnixMilli(1700000000123);
    a_ = drive_.AddFile(backup_, "a.jpg", "jpeg bytes", at);
  }

  // The routes that moved content.
  int Transfers() const {
    // Counts uploads by either way and downloads by both routes the fake offers. A copy made
    // inside Drive must leave this at 0.
    int n = 0;
    for (const auto& e : drive_.Log())
      if (e.route.starts_with("upload") || e.route == "files.download" || e.route == "download.v2") n++;
    return n;
  }

  // A second Drive remote, "gd2", of the same account.
  static std::vector<std::string> SecondRemote() { return AppFakeDrive::RemoteEnv("GD2"); }

  std::string backup_, a_;
};

TEST_F(DriveCopyProgramTest, CopytoWithinOneRemoteIsOneCopyCall) {
  drive_.ClearLog();
  auto out = RunDrive({"copyto", "gd:Backup/a.jpg", "gd:Backup/b.jpg"});
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  // One copy call and no transfer show that the content stayed in Drive. The new file must have
  // the hash and also the time of its source, which a plain server-side copy could have set to the
  // present.
  EXPECT_EQ(drive_.Count("files.copy"), 1);
  EXPECT_EQ(Transfers(), 0);
  auto b = drive_.Find("Backup/b.jpg");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->md5, drive_.Item(a_)->md5);
  EXPECT_EQ(b->modified, drive_.Item(a_)->modified);
}

// Between two remotes the copy is server-side only when allowed.
TEST_F(DriveCopyProgramTest, CopytoBetweenTwoRemotes) {
  drive_.ClearLog();
  auto plain = RunDrive({"copyto", "gd:Backup/a.jpg", "gd2:Backup/c.jpg"}, SecondRemote());
  ASSERT_EQ(plain.status.code, 0) << plain.stderr_data;
  EXPECT_EQ(drive_.Count("files.copy"), 0);
  // Without the flag the content goes down and up again, which makes two transfers, although both
  // remotes belong to one account.
  EXPECT_EQ(Transfers(), 2);
  drive_.ClearLog();
  auto across = RunDrive({"copyto", "gd:Backup/a.jpg", "gd2:Backup/d.jpg", "--drive-server-side-across-configs"},
                         SecondRemote());
  ASSERT_EQ(across.status.code, 0) << across.stderr_data;
  EXPECT_EQ(drive_.Count("files.copy"), 1);
  EXPECT_EQ(Transfers(), 0);
  // Both ways must end in the same content, so the flag changes the route and not the result.
  for (const char* name : {"Backup/c.jpg", "Backup/d.jpg"}) {
    auto got = drive_.Find(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->md5, drive_.Item(a_)->md5) << name;
  }
}

// A copy onto an existing name whose old file cannot be removed leaves
// two files of the name: the run says so and fails.
TEST_F(DriveCopyProgramTest, FailedRemovalOfTheReplacedFileFailsTheRun) {
  drive_.AddFile(backup_, "b.jpg", "older bytes");
  // Removal can go through an update or a delete, so both are refused for good. The copy itself is
  // left to succeed, which brings about the state with two files of one name.
  drive_.AddFault({.route = "files.update", .times = -1, .status = 403, .reason = "insufficientFilePermissions",
                   .message = "No"});
  drive_.AddFault({.route = "files.delete", .times = -1, .status = 403, .reason = "insufficientFilePermissions",
                   .message = "No"});
  // A single attempt keeps the count of copy calls at 1; a new attempt could copy again.
  auto out = RunDrive({"copyto", "gd:Backup/a.jpg", "gd:Backup/b.jpg", "--retries", "1"});
  EXPECT_EQ(out.status.code, 1) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("Failed to remove existing object after copy: "), std::string::npos)
      << out.stderr_data;
  EXPECT_EQ(drive_.Count("files.copy"), 1);
}

// A renamed file in a tracked-renames sync through the encryption remote
// becomes one update of the encrypted name, with nothing uploaded.
TEST_F(DriveCopyProgramTest, TrackedRenameThroughCryptIsOneUpdate) {
  // The encryption remote lies on top of gd:Backup/data, with names encrypted as well, so the fake
  // sees encrypted names and cannot be searched by the plain ones.
  std::vector<std::string> enc = {"FERROW_CONFIG_ENC_TYPE=crypt", "FERROW_CONFIG_ENC_REMOTE=gd:Backup/data",
                                  "FERROW_CONFIG_ENC_FILENAME_ENCRYPTION=standard",
                                  "FERROW_CONFIG_ENC_DIRECTORY_NAME_ENCRYPTION=true",
                                  "FERROW_CONFIG_ENC_PASSWORD=" + fs::config::obscure::MustObscure("potato")};
  std::filesystem::create_directories(dir_ / "photos");
  Write("photos/one.jpg", "first photo");
  Write("photos/two.jpg", "second photo!");
  auto first = RunDrive({"sync", Path("photos"), "enc:"}, enc);
  ASSERT_EQ(first.status.code, 0) << first.stderr_data;
  auto data = drive_.Find("Backup/data");
  ASSERT_TRUE(data);
  ASSERT_EQ(drive_.Children(data->id).size(), 2u);
  // Remembers the encrypted name under each item's ID. A rename keeps the ID and changes the name,
  // while a new upload would bring an ID that is missing here.
  std::map<std::string, std::string> before;
  for (const auto& it : drive_.Children(data->id)) before[it.id] = it.name;

  // Renaming a local file keeps its modification time, and that is what the modtime strategy goes
  // by to pair the new name with the old file.
  std::filesystem::rename(dir_ / "photos" / "one.jpg", dir_ / "photos" / "renamed.jpg");
  drive_.ClearLog();
  auto second = RunDrive({"sync", Path("photos"), "enc:", "--track-renames", "--track-renames-strategy", "modtime"},
                         enc);
  ASSERT_EQ(second.status.code, 0) << second.stderr_data;
  EXPECT_EQ(drive_.Count("files.update"), 1);
  EXPECT_EQ(Transfers(), 0);
  EXPECT_EQ(drive_.Count("files.copy"), 0);
  auto after = drive_.Children(data->id);
  ASSERT_EQ(after.size(), 2u);
  int renamed = 0;
  // Both items must be known from before, and exactly one may have a new name. Together with the
  // counts above this rules out an upload followed by a deletion.
  for (const auto& it : after) {
    ASSERT_TRUE(before.contains(it.id)) << "a new item " << it.name;
    if (before[it.id] != it.name) renamed++;
  }
  EXPECT_EQ(renamed, 1);
  // Lists through the encryption remote, so the new encrypted name must also decrypt to the new
  // plain name.
  auto listed = RunDrive({"lsf", "enc:"}, enc);
  EXPECT_EQ(listed.stdout_data, "renamed.jpg\ntwo.jpg\n") << listed.stderr_data;
}

// The metadata of a local file goes with it as properties, and lsf -M
// prints it back as sorted compact JSON.
TEST_F(DriveCopyProgramTest, CopytoWithMetadataAndLsf) {
  Write("meta.txt", "with metadata");
  auto up = RunDrive({"copyto", "-M", Path("meta.txt"), "gd:Backup/meta.txt"});
  ASSERT_EQ(up.status.code, 0) << up.stderr_data;
  auto stored = drive_.Find("Backup/meta.txt");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->properties.contains("mode")) << ::testing::PrintToString(stored->properties);
  // The modification time is left out of the properties, yet lsf prints an "mtime" below, so it
  // has to come from the file's own time.
  EXPECT_FALSE(stored->properties.contains("mtime"));
  // The format asks for the path and the metadata, which the default separator ";" keeps apart.
  auto listed = RunDrive({"lsf", "-M", "--format", "pM", "gd:Backup/meta.txt"});
  ASSERT_EQ(listed.status.code, 0) << listed.stderr_data;
  const std::string line = listed.stdout_data;
  ASSERT_TRUE(line.starts_with("meta.txt;{")) << line;
  EXPECT_NE(line.find("\"mode\":\"" + stored->properties["mode"] + "\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"content-type\":\"text/plain; charset=utf-8\""), std::string::npos) << line;
  // Keys in order, compact.
  EXPECT_LT(line.find("\"btime\""), line.find("\"content-type\"")) << line;
  EXPECT_LT(line.find("\"mode\""), line.find("\"mtime\"")) << line;
  // Compact JSON has no blank after a colon, and no value printed here contains one either, so a
  // single search covers the whole line.
  EXPECT_EQ(line.find(": "), std::string::npos) << line;
}

}  // namespace
}  // namespace ferrow::cmd
