/*
 * Runs FerrowRunner against a scripted FakeEngine, which plays back given writes and an exit code
 * and records the arguments, input and environment it got, and against the real engine. A test
 * that uses the fake scripts a command, waits for the runner's future and then checks the result,
 * the record or both; failureOf stands in for await where the future must fail. Several tests also
 * check that current() is null again once a step is over, be it by success, failure or kill.
 */
#include "src/core/ferrow_runner/ferrow_runner.h"

#include <gtest/gtest.h>

#include <QtCore/QTimer>

#include "src/core/platform/platform.h"
#include "testing/fake_engine.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::await;
using testing::FakeEngine;
using testing::TempDir;

std::string noConfig(const TempDir& dir) { return (dir.path() / "no-ferrow.conf").string(); }

// Beside the app, then the working folder's tools, then the search path;
// folders named beyond ASCII ("Zoë"s own programs) come back whole, as UTF-8.
TEST(FerrowRunnerTest, LocateOrder) {
  TempDir tmp;
  const fs::path app = tmp.path() / platform::pathFromUtf8("Zoë app"), work = tmp.path() / "work",
                 onPath = tmp.path() / platform::pathFromUtf8("Programme für Zoë");
  for (const auto& d : {app, work / "tools", onPath}) fs::create_directories(d);
  const fs::path name(platform::kEngineFileName);
  fs::create_directories(tmp.path() / "empty" / name);  // a folder named like it is no engine
  const char sep = platform::kSearchPathSeparator;
  // Braces build a text of two separators; with parentheses the first would be taken as a count.
  // The search thus has two empty entries to step over.
  const std::string path = std::string{sep, sep} + platform::utf8Of(onPath);
  auto locate = [&](std::optional<std::string> p, std::optional<std::string> windowsPath = std::nullopt) {
    return FerrowRunner::locate(app, work, p, windowsPath);
  };
  auto utf8 = [](const fs::path& p) { return std::optional(platform::utf8Of(p)); };
  // The folders exist but hold no engine yet. From here the file is added to the place searched
  // last, then the middle one, then the first; earlier files stay, so each new answer can only
  // come from the search order.
  EXPECT_EQ(locate(path), std::nullopt);
  testing::writeFile(onPath / name, "");
  EXPECT_EQ(locate(path), utf8(onPath / name));  // after two empty entries
  EXPECT_EQ(locate(std::nullopt, path), utf8(onPath / name));  // "Path" when "PATH" is unset
  // The second folder does hold the engine, but its entry starts with a blank and so names another
  // folder. The first holds only a folder with the engine's name.
  EXPECT_EQ(locate(platform::utf8Of(tmp.path() / "empty") + sep + " " + platform::utf8Of(onPath)),
            std::nullopt);  // entries not trimmed
  testing::writeFile(work / "tools" / name, "");
  EXPECT_EQ(locate(path), utf8(work / "tools" / name));
  testing::writeFile(app / name, "");
  EXPECT_EQ(locate(path), utf8(app / name));
}

TEST(FerrowRunnerTest, VersionOfRealAndFailingEngine) {
  TempDir tmp;
  FerrowRunner real(testing::realFerrow(), noConfig(tmp));
  const std::string v = await(real.version());
  EXPECT_TRUE(v.starts_with("ferrow ")) << v;
  EXPECT_EQ(v.find('\n'), std::string::npos);

  FakeEngine fake(tmp.path() / "fake");
  // The output looks like a proper version, so "unknown" can only come from the exit code.
  fake.script("version", {{"steps", {{{"out", "ferrow v9\n"}}}}, {"exit", 1}});
  FerrowRunner runner(fake.exe(), noConfig(tmp));
  EXPECT_EQ(await(runner.version()), "unknown");
  EXPECT_EQ(fake.record()["args"], json({"version"}));

  FerrowRunner missing(platform::utf8Of(tmp.path() / "none" / platform::kEngineFileName), noConfig(tmp));
  EXPECT_NE(testing::failureOf(missing.version()), "");
  EXPECT_NE(testing::failureOf(missing.run({"lsf"}, {})), "");
}

TEST(FerrowRunnerTest, ObscureThroughRealEngine) {
  TempDir tmp;
  FerrowRunner runner(testing::realFerrow(), noConfig(tmp));
  const std::string a = await(runner.obscure("data password"));
  const std::string b = await(runner.obscure("data password"));
  // The same value gives a different text on each call, so obscured forms cannot be compared
  // directly; the copy below compares them by use.
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(runner.current(), nullptr);

  // Either form opens what the other wrote.
  testing::writeFile(tmp.path() / "plain.txt", "secret bytes");
  auto crypt = [&](const std::string& password) {
    return EnvMap{{"FERROW_CONFIG_SAFE_TYPE", "crypt"},
                  {"FERROW_CONFIG_SAFE_REMOTE", (tmp.path() / "vault").string()},
                  {"FERROW_CONFIG_SAFE_PASSWORD", password}};
  };
  // Written with form a and read back below with form b, which works only if both stand for one
  // password.
  const auto put = await(runner.run({"copyto", (tmp.path() / "plain.txt").string(), "safe:dir/f.txt"}, crypt(a)));
  ASSERT_EQ(put.exitCode, 0) << ::testing::PrintToString(put.errorLines);
  EXPECT_FALSE(fs::exists(tmp.path() / "vault" / "dir"));  // names are encrypted
  const auto got = await(runner.run({"cat", "safe:dir/f.txt"}, crypt(b)));
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.stdoutText, "secret bytes");
}

TEST(FerrowRunnerTest, ObscureThroughFake) {
  TempDir tmp;
  FakeEngine fake(tmp.path() / "fake");
  FerrowRunner runner(fake.exe(), noConfig(tmp));
  fake.script("obscure", {{"readStdin", true}, {"steps", {{{"out", "OBSCURED\n"}}}}});
  EXPECT_EQ(await(runner.obscure("the value")), "OBSCURED");
  const json rec = fake.record();
  EXPECT_EQ(rec["args"], json({"obscure", "-"}));
  EXPECT_EQ(rec["stdin"], "the value");
  EXPECT_EQ(rec["stdinEnded"], true);

  fake.script("obscure", {{"readStdin", true}, {"steps", {{{"err", "boom"}}}}, {"exit", 1}});
  EXPECT_EQ(testing::failureOf(runner.obscure("v")), "ferrow obscure failed: boom");
}

TEST(FerrowRunnerTest, RunRealListing) {
  TempDir tmp;
  FerrowRunner runner(testing::realFerrow(), noConfig(tmp));
  // A non-zero exit is a result, not a failed future. Code 3 comes here without any error line, so
  // a caller must judge a step by exitCode, not by errorLines being empty.
  const auto missing = await(runner.run({"lsf", (tmp.path() / "missing").string(), "--use-json-log"}, {}));
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(missing.errorLines, std::vector<std::string>{});

  testing::writeFile(tmp.path() / "src" / "a.jpg", "x");
  fs::create_directories(tmp.path() / "src" / "data");
  std::vector<LogLine> lines;
  const auto listed = await(runner.run({"lsf", (tmp.path() / "src").string(), "--use-json-log"}, {},
                                       [&](const LogLine& l) { lines.push_back(l); }));
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.stdoutText, "a.jpg\ndata/");
  EXPECT_EQ(runner.current(), nullptr);
}

json err(std::string s) { return {{"err", std::move(s)}}; }

TEST(FerrowRunnerTest, RunLinesAndDecoding) {
  TempDir tmp;
  FakeEngine fake(tmp.path() / "fake");
  FerrowRunner runner(fake.exe(), noConfig(tmp));
  std::vector<LogLine> seen;
  auto collect = [&](const LogLine& l) { seen.push_back(l); };

  // Three line ends, a line cut between writes, a character cut between writes.
  fake.script("sync", {{"steps",
                        {err("one\ntwo\r\nthr"), err("ee\rfo"), err("ur\r"), err("\nfi"),
                         {{"errHex", "76c3"}}, {{"errHex", "a9"}}, {{"outHex", "c3"}}, {{"outHex", "a92e6a70670a"}}}}});
  // "thr" and "ee" join to "three", "fo" and "ur" to "four". The CR after "four" closes one write
  // and its LF opens the next: they count as one line end, or an empty line would show up before
  // "fivé". That last line has no line end and is handed over when the stream ends.
  auto r = await(runner.run({"sync"}, {}, collect));
  std::vector<std::string> texts;
  for (const auto& l : seen) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four", "fivé"}));
  EXPECT_EQ(r.stdoutText, "é.jpg");
  EXPECT_TRUE(r.errorLines.empty());  // text lines are never errors

  // Error lines with texts, an empty one, and the order of onLine.
  seen.clear();
  fake.script("sync", {{"steps", {err(R"({"level":"error","msg":"a"})"
                                      "\n"
                                      R"({"level":"critical","msg":" b "})"
                                      "\nERROR: plain\n"
                                      R"({"level":"error","msg":""})"
                                      "\n")}},
                       {"exit", 7}});
  // Four lines come in, two become error lines: " b " is trimmed to "b", the plain text is no
  // error whatever it says, and the empty error text is left out. onLine still gets all four, in
  // order.
  r = await(runner.run({"sync"}, {}, collect));
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.errorLines, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].text, "ERROR: plain");
  EXPECT_TRUE(seen[3].isError());

  // Failures after the exit: a malformed byte, a level of another kind, a
  // throwing callback, a character cut off at the very end.
  const std::vector<std::pair<json, std::string>> failing = {
      {{{"outHex", "61ff62"}}, "ferrow wrote malformed UTF-8 on standard output."},
      {{{"errHex", "61c3"}}, "ferrow wrote malformed UTF-8 on standard error."},
      {err(R"({"level":3,"msg":"x"})" "\n"), "FormatException: Engine log line: \"level\" is not a text."},
  };
  // No onLine is given here, so these failures must come from the runner's own decoding and
  // parsing, which run without a callback too.
  for (const auto& [step, want] : failing) {
    fake.script("sync", {{"steps", {step}}});
    EXPECT_EQ(testing::failureOf(runner.run({"sync"}, {})), want) << step.dump();
    EXPECT_EQ(runner.current(), nullptr);
  }
  fake.script("sync", {{"steps", {err("x\ny\n")}}});
  int calls = 0;
  // Two lines arrive but the callback runs once: after it has thrown it gets no further line, and
  // its message becomes the future's failure.
  EXPECT_EQ(testing::failureOf(runner.run({"sync"}, {}, [&](const LogLine&) {
              ++calls;
              throw std::runtime_error("callback failed");
            })),
            "callback failed");
  EXPECT_EQ(calls, 1);
}

TEST(FerrowRunnerTest, EnvironmentAndInput) {
  TempDir tmp;
  FakeEngine fake(tmp.path() / "fake");
  FerrowRunner runner(fake.exe(), noConfig(tmp));
  testing::EnvVar dry("FERROW_DRY_RUN", "true"), own("FERROW_CONFIG", "/home/u/.config/ferrow/ferrow.conf"),
      proxy("HTTPS_PROXY", "http://proxy:3128"), inherited("PELLUMAR_TEST_INHERITED", "kept");
  fake.script("copyto", {{"readStdin", true}});
  const auto r = await(runner.run({"copyto", "a", "b"}, {{"FERROW_CONFIG_X_TYPE", "local"}, {"HTTPS_PROXY", "p2"}}));
  EXPECT_EQ(r.exitCode, 0);
  const json rec = fake.record();
  EXPECT_EQ(rec["stdin"], "");
  EXPECT_EQ(rec["stdinEnded"], true);
  EXPECT_EQ(rec["env"]["FERROW_CONFIG"], noConfig(tmp));
  EXPECT_FALSE(rec["env"].contains("FERROW_DRY_RUN"));
  // This name starts with FERROW_ too but comes from the map, so the filter must drop inherited
  // variables only and leave the step's own alone.
  EXPECT_EQ(rec["env"]["FERROW_CONFIG_X_TYPE"], "local");
  EXPECT_EQ(rec["env"]["HTTPS_PROXY"], "p2");  // the map wins over the inherited value
  EXPECT_EQ(rec["env"]["PELLUMAR_TEST_INHERITED"], "kept");
}

TEST(FerrowRunnerTest, RealCopyIgnoresUsersEngineSettings) {
  TempDir tmp;
  // The user's own encrypted engine configuration, and a dry run set for
  // console work: neither reaches a step.
  testing::writeFile(tmp.path() / "user.conf",
                     "# Encrypted ferrow configuration File\n\nFERROW_ENCRYPT_V0:\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
  testing::EnvVar dry("FERROW_DRY_RUN", "true"), conf("FERROW_CONFIG", (tmp.path() / "user.conf").string().c_str()),
      pass("FERROW_CONFIG_PASS", nullptr);
  testing::writeFile(tmp.path() / "a.txt", "abc");
  FerrowRunner runner(testing::realFerrow(), noConfig(tmp));
  const auto r = await(runner.run({"copyto", (tmp.path() / "a.txt").string(), (tmp.path() / "b.txt").string()}, {}));
  EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.errorLines);
  // A dry run can exit with 0 and write nothing, so the copied content, not the exit code, shows
  // that the setting was kept out.
  EXPECT_EQ(testing::readFile(tmp.path() / "b.txt"), "abc");
}

TEST(FerrowRunnerTest, CancelKillsTheRunningStep) {
  TempDir tmp;
  FakeEngine fake(tmp.path() / "fake");
  FerrowRunner runner(fake.exe(), noConfig(tmp));
  fake.script("sync", {{"steps", {err(R"({"level":"error","msg":"first"})" "\n")}}, {"waitKill", true}});
  std::vector<std::string> seen;
  // Cancelling from onLine fixes the moment: the process runs and its first line was read. With
  // waitKill the fake does not end by itself, so the future completes only if the kill works.
  auto future = runner.run({"sync"}, {}, [&](const LogLine& l) {
    seen.push_back(l.text);
    runner.cancel();  // stop once the step has shown a line
  });
  const auto r = await(future);
  // Killed: 128 plus SIGKILL here; Windows has no signals, and a terminated
  // process reads as one that did not end normally.
  EXPECT_EQ(r.exitCode, platform::kWindows ? 1 : 128 + 9);
  EXPECT_EQ(r.errorLines, std::vector<std::string>{"first"});
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  EXPECT_TRUE(runner.cancelled());
  EXPECT_EQ(runner.current(), nullptr);
  runner.reset();
  EXPECT_FALSE(runner.cancelled());
}

TEST(FerrowRunnerTest, CancelWithoutStepOnlySetsTheFlag) {
  TempDir tmp;
  FakeEngine fake(tmp.path() / "fake");
  FerrowRunner runner(fake.exe(), noConfig(tmp));
  // With no step running there is nothing to kill, and the cancel must not be saved up for the
  // next start. run does not refuse work while the flag is set, so whoever chains steps has to ask
  // cancelled() between them.
  runner.cancel();
  EXPECT_TRUE(runner.cancelled());
  fake.script("lsf", {{"steps", {{{"out", "a\n"}}}}, {"exit", 0}});
  const auto r = await(runner.run({"lsf"}, {}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "a");
  EXPECT_TRUE(runner.cancelled());  // only reset clears it
}

TEST(FerrowRunnerTest, CancelDuringStartKillsThatStep) {
  TempDir tmp;
  FakeEngine fake(tmp.path() / "fake");
  FerrowRunner runner(fake.exe(), noConfig(tmp));
  fake.script("sync", {{"waitKill", true}});
  // The process is not yet known to run here, so the kill has to be remembered and carried out
  // after the start. Otherwise the fake would go on waiting, and await with it.
  runner.afterStartRequested = [&] {
    EXPECT_NE(runner.current(), nullptr);
    runner.cancel();
  };
  const auto r = await(runner.run({"sync"}, {}));
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(runner.current(), nullptr);
}

}  // namespace
}  // namespace pellumar
