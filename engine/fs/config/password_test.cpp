/*
 * Tests the password rules and the prompt loop without a console: the fixture feeds answers from a
 * text with descriptor -1, which sends ReadPassword through promptLine, and collects the password
 * output in a buffer. The prompt state is shared by the whole process, so each test installs its
 * own input and the teardown restores the defaults. A gated reader covers the threaded case,
 * holding a read open while the outputs are used.
 */
#include "fs/config/password.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>


namespace ferrow::fs::config {
namespace {

// Answers prompts from a text and records what they write.
class PromptTest : public ::testing::Test {
 protected:
  void Answer(std::string input) {
    input_ = std::make_unique<io::StringReader>(std::move(input));
    SetPromptInput({input_.get(), -1});
  }
  void SetUp() override {
    // An empty input by default, so a test that forgets to give answers meets the end instead of
    // waiting on standard input.
    Answer("");
    SetPasswordPromptOutput(&output_);
  }
  void TearDown() override {
    SetPromptInput({});
    SetPasswordPromptOutput(nullptr);
  }
  std::unique_ptr<io::StringReader> input_;
  io::Buffer output_;
};

TEST_F(PromptTest, CheckPassword) {
  struct Case {
    std::string_view in, want, err;
    bool warns;
  } cases[] = {
      {"secret", "secret", "", false},
      {" secret ", " secret ", "", true},
      {"\xef\xbd\x81", "a", "", false},  // full-width a
      {"\xef\xac\x81", "fi", "", false},  // the fi ligature
      {"   ", "", "no characters in password", true},
      {"", "", "no characters in password", false},
      {"bad\xff", "", "password contains invalid utf8 characters", false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a warning from the one before cannot satisfy the check on warns.
    output_.Reset();
    auto got = checkPassword(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
    EXPECT_EQ(output_.String().find("Your password contains leading/trailing whitespace") != std::string::npos,
              c.warns)
        << c.in;
  }
}

TEST_F(PromptTest, GetPasswordAsksUntilAGoodOne) {
  // The empty line and the blank one are each refused, the third passes, and "unread" is never
  // asked for: hence three "password:" prompts.
  Answer("\n   \nhunter2\nunread\n");
  auto pw = GetPassword("Enter configuration password:");
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(*pw, "hunter2");
  EXPECT_EQ(output_.String(),
            "Enter configuration password:\n"
            "password:Bad password: no characters in password\n"
            "password:Bad password: no characters in password\n"
            "password:");
}

TEST_F(PromptTest, EndOfInputEndsTheQuestionForGood) {
  // The blank line is refused, then the unfinished one is accepted although reading it met the
  // end. Each later call gets "", which is refused, and fails with the sentinel.
  Answer("   \nlast-line-without-end");
  auto first = GetPassword("p:");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "last-line-without-end");
  for (int i = 0; i < 3; ++i) {
    auto again = GetPassword("p:");
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrPromptInputEnded));
  }
  // An empty input ends at once: the read gives "", as Enter would.
  Answer("");
  EXPECT_EQ(ReadPassword().value_or("?"), "");
  EXPECT_TRUE(PromptInputEnded());
}

// Gives one line once released, telling when a read has begun.
class GateReader : public io::Reader {
 public:
  io::IOResult Read(io::Bytes p) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // Waiting releases mu_, so WaitEntered and Release can run while the read is held here.
    cv_.wait(lock, [&] { return released_; });
    if (pos_ == line_.size()) return {0, io::ErrEOF};
    p[0] = line_[pos_++];
    return {1, {}};
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
  std::string line_ = "answer\n";
  std::size_t pos_ = 0;
};

TEST_F(PromptTest, QuestionsCanBeWrittenWhileAnAnswerIsAwaited) {
  GateReader gate;
  SetPromptInput({&gate, -1});
  Result<std::string> line;
  std::jthread reader([&] { line = promptLine(""); });
  // Without this the writes below could run before the read began, and the test would prove
  // nothing.
  gate.WaitEntered();
  // Neither output waits for the answer.
  io::WriteAll(PasswordPromptOutput(), "meanwhile");
  SetPromptOutput(&output_);
  io::WriteAll(PromptOutput(), " and more");
  SetPromptOutput(nullptr);
  gate.Release();
  reader.join();
  EXPECT_EQ(line, "answer");
  EXPECT_EQ(output_.String(), "meanwhile and more");
}

}  // namespace
}  // namespace ferrow::fs::config
