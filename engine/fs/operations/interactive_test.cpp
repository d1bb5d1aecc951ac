/*
 * Drives the confirmation prompt with scripted answers and checks the verdict, the exact questions
 * and the log. SkipDestructive returns true when the step is to be left out. Console replaces the
 * process-wide prompt input and output while it lives, so a test should hold only one at a time.
 * The last test covers dirName, which picks the subject that a directory step is reported under.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fs/config/password.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/object/object.h"
#include "fs/operations/operations.h"
#include "lib/atexit/atexit.h"
#include "testing/log_capture.h"

namespace ferrow::fs::operations {
namespace {

// The console of one test: scripted answers, questions kept.
class Console {
 public:
  // The prompt keeps pointers to both members, so the object must stay where it is until its
  // destructor has run.
  explicit Console(std::string answers) : in_(std::move(answers)) {
    config::SetPromptInput({&in_, -1});
    config::SetPromptOutput(&out_);
  }
  // Resets the prompt before the members are destroyed, which would otherwise leave it with
  // dangling pointers.
  ~Console() {
    config::SetPromptInput({});
    config::SetPromptOutput(nullptr);
  }
  // The questions asked so far, emptied.
  std::string Take() {
    std::string s = out_.String();
    out_.Reset();
    return s;
  }

 private:
  io::StringReader in_;
  io::Buffer out_;
};

// The action appears three times and the subject once. The text ends without a newline, as the
// answer is typed on the same line.
std::string Question(std::string_view action, std::string_view subject) {
  return strfmt::Sprintf(
      "\nferrow: %s \"%s\"?\n"
      "y) Yes, this is OK (default)\n"
      "n) No, skip this\n"
      "s) Skip all %s operations with no more questions\n"
      "!) Do all %s operations with no more questions\n"
      "q) Exit ferrow now.\n"
      "y/n/s/!/q> ",
      action, subject, action, action);
}

class InteractiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, ci] = AddConfig(Context());
    ci->Interactive = true;
    ctx = c;
    config = ci;
  }
  Context ctx;
  std::shared_ptr<ConfigInfo> config;
  // 1536 bytes are 1.5 times 1024, hence "1.500Ki" in the log lines.
  ObjectPtr a = object::NewMemoryObject("a.txt", time::Time::Unix(1), std::string(1536, 'x'));
  // An empty file still has a known size, so its line ends in "size 0" and not in the short form.
  ObjectPtr b = object::NewMemoryObject("b.txt", time::Time::Unix(1), "");
};

TEST_F(InteractiveTest, AnswersForAllStepsOfOneAction) {
  ferrow::testing::LogCapture log;
  // delete a: "s" for every delete; copy a: an empty reply, yes; copy b: "n".
  Console console("s\n\nn\n");
  EXPECT_TRUE(SkipDestructive(ctx, a, "delete"));
  EXPECT_EQ(console.Take(), Question("delete", "a.txt"));
  EXPECT_TRUE(SkipDestructive(ctx, b, "delete"));  // not asked
  EXPECT_EQ(console.Take(), "");
  // The empty reply takes the default, yes, so the step goes ahead.
  EXPECT_FALSE(SkipDestructive(ctx, a, "copy"));
  EXPECT_EQ(console.Take(), Question("copy", "a.txt"));
  EXPECT_TRUE(SkipDestructive(ctx, b, "copy"));
  EXPECT_EQ(console.Take(), Question("copy", "b.txt"));
  // Three skips and the notice for "s" make four lines; the accepted copy logs nothing.
  const std::vector<std::string> want = {
      "NOTICE: Skipping all delete operations from now on without asking",
      "NOTICE: Skipped delete as --interactive is set (size 1.500Ki)",
      "NOTICE: Skipped delete as --interactive is set (size 0)",
      "NOTICE: Skipped copy as --interactive is set (size 0)",
  };
  EXPECT_EQ(log.Lines(), want);
}

TEST_F(InteractiveTest, AnActionTextWithANameIsRememberedForThatName) {
  ferrow::testing::LogCapture log;
  // The "!" covers "move to a" for both objects, so the "n" is left for "move to b".
  Console console("!\nn\n");
  EXPECT_FALSE(SkipDestructive(ctx, a, "move to a"));
  EXPECT_FALSE(SkipDestructive(ctx, b, "move to a"));
  EXPECT_TRUE(SkipDestructive(ctx, a, "move to b"));
  // Three calls but two questions: the second call was answered from memory.
  EXPECT_EQ(console.Take(), Question("move to a", "a.txt") + Question("move to b", "a.txt"));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"NOTICE: Doing all move to a operations from now on without asking",
                                                   "NOTICE: Skipped move to b as --interactive is set (size 1.500Ki)"}));
}

TEST_F(InteractiveTest, DryRunAsksNothing) {
  ferrow::testing::LogCapture log;
  Console console("y\n");
  // Interactive is still on from SetUp, so this shows that the dry run decides first and leaves
  // the scripted "y" unread.
  config->DryRun = true;
  EXPECT_TRUE(SkipDestructive(ctx, a, "purge directory"));
  EXPECT_EQ(console.Take(), "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"NOTICE: Skipped purge directory as --dry-run is set (size 1.500Ki)"});
}

TEST_F(InteractiveTest, SubjectsWithoutAKnownSizeGetTheShortLine) {
  ferrow::testing::LogCapture log;
  config->DryRun = true;
  // A size of -1 means that it isn't known.
  auto unknown = object::NewStaticObjectInfo("stream.bin", time::Time::Unix(1), -1, true);
  EXPECT_TRUE(SkipDestructive(ctx, unknown, "upload from pipe"));
  // A directory given only by name has no size to report.
  EXPECT_TRUE(SkipDestructive(ctx, dirName(nullptr, nullptr, "dir/sub"), "make directory"));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"NOTICE: Skipped upload from pipe as --dry-run is set",
                                                   "NOTICE: Skipped make directory as --dry-run is set"}));
  // The size must be missing from the structured attributes as well as from the text.
  for (const auto& r : log.Records()) {
    for (const auto& attr : r.attrs) EXPECT_NE(attr.key, "size");
  }
}

TEST_F(InteractiveTest, QuitRunsTheExitHandlersAndEndsWithZero) {
  // The statement runs in a child process, so its exit handler and prompt settings don't reach the
  // other tests. If the quit answer returned to the caller, the child would end with 3 and the
  // expected code 0 would fail the test.
  EXPECT_EXIT(
      {
        lib::atexit::Register([] { std::fputs("exit handlers ran\n", stderr); });
        Console console("q\n");
        SkipDestructive(ctx, a, "delete version");
        std::fputs("went on\n", stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "exit handlers ran");
}

TEST(DirName, ChoosesTheSubjectOfADirectoryStep) {
  auto f = object::MemoryFs();
  auto dir = std::make_shared<fs::Dir>(f, "photos", time::Time());
  auto root = std::make_shared<fs::Dir>(f, "", time::Time());
  EXPECT_EQ(dirName(f, dir, "photos").String(), "photos");
  // With a directory object at hand the subject is that object, so it keeps the directory's type
  // name.
  EXPECT_EQ(dirName(f, dir, "photos").TypeName(), dir->TypeName());
  // An empty path stands for the root, which is shown as the remote itself, with or without a
  // directory object.
  EXPECT_EQ(dirName(f, root, "").String(), f->String());
  EXPECT_EQ(dirName(f, nullptr, "").String(), f->String());
  EXPECT_EQ(dirName(f, nullptr, "a/b").String(), "a/b");
  // Without a directory object the path itself is the subject, as a plain string, and no remote is
  // needed.
  EXPECT_EQ(dirName(nullptr, nullptr, "a/b").TypeName(), "string");
}

}  // namespace
}  // namespace ferrow::fs::operations
