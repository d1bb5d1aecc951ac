/*
 * Exercises loading and saving of sealed configuration files against each source of a key:
 * environment, command, prompt and key file. Most tests seal a text with a known password, forget
 * the key, set up one source and check what Decrypt returns, logs and leaves set. The key, options
 * source and prompt streams are process-wide, so the fixture resets them around each test and
 * hides the two environment variables. Prompt input fails the test unless a test supplies answers.
 * Closed standard input is tried in a child process, which runs this same binary with a filter.
 */
#include "fs/config/crypt.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <filesystem>

#include "base/encoding/base64.h"
#include "base/environ/environ.h"
#include "base/platform/dirs.h"
#include "base/process/process.h"
#include "fs/config/config_testing.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/password.h"
#include "testing/on_windows.h"

namespace ferrow::fs::config {
namespace {

using testing::ScopedLogCapture;
using testing::TempDir;

// 26 bytes with CRLF line ends, which must come back from a round trip unchanged.
constexpr std::string_view kIni = "[remote]\r\ntype = local\r\n\r\n";

// An input that must never be read.
class UntouchedReader : public io::Reader {
 public:
  io::IOResult Read(io::Bytes) override {
    // Records the failure, then reports end of input so that a prompt loop stops instead of
    // hanging the test.
    ADD_FAILURE() << "standard input was read";
    return {0, io::ErrEOF};
  }
};

class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearConfigKeyForTesting();
    SetPasswordPromptOutput(&prompt_output_);
    NoInput();
  }
  // The prompt streams point at members of the fixture, so they are detached before those members
  // are destroyed.
  void TearDown() override {
    ClearConfigKeyForTesting();
    SetPasswordOptionsSource(nullptr);
    SetPromptInput({});
    SetPasswordPromptOutput(nullptr);
  }
  // The encrypted form of text under password, with no key left set.
  static std::string Sealed(std::string_view password, std::string_view text = kIni) {
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_FALSE(SetConfigPassword(password));
    io::Buffer out;
    EXPECT_FALSE(Encrypt(text, out));
    ClearConfigKeyForTesting();
    return out.String();
  }
  static Result<std::string> Open(std::string_view file) {
    io::StringReader in{std::string(file)};
    return Decrypt(in);
  }
  void Answer(std::string input) {
    // The prompt gets a bare pointer, so input_ has to own the reader until the prompt is pointed
    // elsewhere.
    input_ = std::make_unique<io::StringReader>(std::move(input));
    SetPromptInput({input_.get(), -1});
  }
  void NoInput() { SetPromptInput({&untouched_, -1}); }
  static void Options(PasswordOptions opt) {
    // opt is captured by value, since the source is called long after this function has returned.
    SetPasswordOptionsSource([opt](const Context&) { return opt; });
  }

  io::Buffer prompt_output_;
  UntouchedReader untouched_;
  std::unique_ptr<io::StringReader> input_;
  // Unset for the length of each test, so a password in the developer's own environment can't open
  // a file. A ScopedSet inside a test overrides it.
  environ::ScopedSet no_pass_{"FERROW_CONFIG_PASS", std::nullopt};
  environ::ScopedSet no_key_file_{"_FERROW_CONFIG_KEY_FILE", std::nullopt};
};

TEST_F(CryptTest, PlainFilesPassThrough) {
  // The last text holds the marker inside a value: its line starts with "key", so it is plain.
  for (std::string_view text : {std::string_view(""), std::string_view("# only\n\n; comments\n"),
                                std::string_view("# c\n\n[remote]\ntype = local\n"),
                                std::string_view("  key = FERROW_ENCRYPT_V0:\n")}) {
    auto got = Open(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, text);
  }
  auto future = Open("# c\nFERROW_ENCRYPT_V1:\nabc");
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().Message(), "unsupported configuration encryption - update ferrow for support");
  EXPECT_FALSE(IsEncrypted());
  // While no key is set, Encrypt copies the text.
  io::Buffer out;
  ASSERT_FALSE(Encrypt(kIni, out));
  EXPECT_EQ(out.String(), kIni);
}

TEST_F(CryptTest, LayoutAndFreshNonce) {
  ASSERT_FALSE(SetConfigPassword("pw"));
  io::Buffer a, b;
  ASSERT_FALSE(Encrypt(kIni, a));
  ASSERT_FALSE(Encrypt(kIni, b));
  const std::string head = "# Encrypted ferrow configuration File\n\nFERROW_ENCRYPT_V0:\n";
  ASSERT_TRUE(a.String().starts_with(head));
  std::string body = a.String().substr(head.size());
  // Encrypt writes the base64 as one line.
  EXPECT_EQ(body.find('\n'), std::string::npos);
  auto raw = base64::Decode(base64::StdEncoding, body);
  ASSERT_TRUE(raw);
  // 24 + 16 + 26 = 66 bytes.
  EXPECT_EQ(raw->size(), 24 + 16 + kIni.size());
  // Same key and same text, so only the nonce can make the two outputs differ.
  EXPECT_NE(a.String(), b.String());
  EXPECT_EQ(Open(a.String()), kIni);
  EXPECT_EQ(Open(b.String()), kIni);
}

TEST_F(CryptTest, BodyMayBeBrokenOverLines) {
  std::string sealed = Sealed("pw");
  std::size_t body = sealed.find("V0:\n") + 4;
  std::string broken = sealed.substr(0, body);
  // The 66 sealed bytes make 88 base64 characters: eight pieces of 10 and one of 8. Pieces of 10
  // also cut through base64's groups of four.
  for (std::size_t i = body; i < sealed.size(); i += 10) broken += sealed.substr(i, 10) + "\r\n";
  ASSERT_FALSE(SetConfigPassword("pw"));
  EXPECT_EQ(Open(broken), kIni);

  // 39 bytes is one short of an empty sealed text. The key set above stays in place, so neither
  // bad body starts a search for a password.
  std::string short_body = "FERROW_ENCRYPT_V0:\n" + base64::Encode(base64::StdEncoding, std::string(39, 'x'));
  EXPECT_EQ(Open(short_body).error().Message(), "configuration data too short");
  auto bad = Open("FERROW_ENCRYPT_V0:\n!!!!");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to load base64 encoded data: ")) << bad.error().Message();
}

TEST_F(CryptTest, ConfigPassFromTheEnvironment) {
  ScopedLogCapture log;
  std::string sealed = Sealed("right");
  {
    environ::ScopedSet pass("FERROW_CONFIG_PASS", "right");
    EXPECT_EQ(Open(sealed), kIni);
    EXPECT_TRUE(log->Has("DEBUG: Using FERROW_CONFIG_PASS password."));
  }
  // With the key from the first load still set, the variable would not be looked at and the wrong
  // password would go unnoticed.
  ClearConfigKeyForTesting();
  {
    environ::ScopedSet pass("FERROW_CONFIG_PASS", "wrong");
    auto got = Open(sealed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "using FERROW_CONFIG_PASS env password, unable to decrypt configuration");
    EXPECT_TRUE(log->Has("ERROR: Couldn't decrypt configuration, most likely wrong password."));
    EXPECT_FALSE(IsEncrypted()) << "a wrong key is never left set";
  }
  {
    // An empty variable counts as absent: the prompt would be next.
    environ::ScopedSet pass("FERROW_CONFIG_PASS", "");
    // With prompting off, the load must end in an error that names the variable instead of reading
    // input.
    Options({.AskPassword = false});
    auto got = Open(sealed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "unable to decrypt configuration and not allowed to ask for password - set FERROW_CONFIG_PASS to your "
              "configuration password");
  }
  EXPECT_EQ(prompt_output_.String(), "");
}

TEST_F(CryptTest, PasswordWithTrailingSpaceIsADifferentKey) {
  std::string sealed = Sealed("pw ");
  environ::ScopedSet pass("FERROW_CONFIG_PASS", "pw");
  // The trailing space takes part in the key derivation, so "pw" can't open what "pw " sealed.
  EXPECT_FALSE(Open(sealed));
  ClearConfigKeyForTesting();
  environ::ScopedSet spaced("FERROW_CONFIG_PASS", "pw ");
  EXPECT_EQ(Open(sealed), kIni);
}

TEST_F(CryptTest, PromptAsksAgainAfterAWrongPasswordAndStopsAtEndOfInput) {
  ScopedLogCapture log;
  std::string sealed = Sealed("right");
  Answer("wrong\nright\n");
  EXPECT_EQ(Open(sealed), kIni);
  // The prompt appears twice, once for each answer: the first key fails and is cleared, and the
  // loop asks again.
  EXPECT_EQ(prompt_output_.String(), "Enter configuration password:\npassword:Enter configuration password:\npassword:");

  // Input that ends with only wrong answers (or none) fails instead of
  // asking without end.
  for (std::string input : {"", "wrong\n", "\n\n"}) {
    // The successful load left its key set, and with it the file would open without a question.
    ClearConfigKeyForTesting();
    Answer(input);
    auto got = Open(sealed);
    ASSERT_FALSE(got) << input;
    EXPECT_TRUE(got.error().Message().starts_with("unable to decrypt configuration: ")) << got.error().Message();
    // The cause is wrapped, so callers can still recognise ended input behind the longer message.
    EXPECT_TRUE(Is(got.error(), ErrPromptInputEnded));
    // And later loads fail at once too.
    EXPECT_FALSE(Open(sealed));
  }
}

TEST_F(CryptTest, PasswordCommand) {
  FERROW_SKIP_ON_WINDOWS("the password commands are POSIX tools (printf, sh)");
  ScopedLogCapture log;
  std::string sealed = Sealed("from-command");
  environ::ScopedSet pass("FERROW_CONFIG_PASS", "from-command");  // never consulted

  // printf itself turns the escapes into CR and LF, which GetPasswordCommand must strip for the
  // key to match.
  Options({.PasswordCommand = {"printf", "from-command\\r\\n"}});
  EXPECT_EQ(GetPasswordCommand(context::Background()), "from-command");
  EXPECT_EQ(Open(sealed), kIni);

  // The command runs only while no key is set.
  ClearConfigKeyForTesting();
  Options({.PasswordCommand = {"printf", "wrong"}});
  auto wrong = Open(sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "using --password-command derived password, unable to decrypt configuration");

  // Output of line ends alone is an error and not the empty success that stands for no command.
  Options({.PasswordCommand = {"printf", "\\r\\n"}});
  EXPECT_EQ(GetPasswordCommand(context::Background()).error().Message(), "--password-command returned empty string");

  Options({.PasswordCommand = {"sh", "-c", "echo ' it broke ' >&2; exit 3"}});
  auto failed = GetPasswordCommand(context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "password command failed: exit status 3");
  EXPECT_TRUE(log->Has("ERROR: Using --password-command returned: exit status 3"));
  EXPECT_TRUE(log->Has("ERROR: --password-command stderr: it broke"));
  // The environment holds the right password, yet a failed command is not followed by a try of the
  // variable.
  EXPECT_FALSE(Open(sealed)) << "the command's error is the load's";

  // Default options have an empty command, which gives an empty password and no error.
  Options({});
  EXPECT_EQ(GetPasswordCommand(context::Background()), "");
}

// The encrypted layout sealed by hand with a raw key.
std::string SealWithKey(std::string_view key, std::string_view text) {
  // Builds the layout without Encrypt, so Decrypt is checked against the format itself and not
  // just against its counterpart. The key must hold at least 32 bytes, as secretbox reads that
  // many without seeing a length.
  std::string box(24 + 16 + text.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, 24);
  crypto_secretbox_easy(nonce + 24, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  return "# Encrypted ferrow configuration File\n\nFERROW_ENCRYPT_V0:\n" + base64::Encode(base64::StdEncoding, box);
}

TEST_F(CryptTest, KeyFileIsUsedOnceAndDeleted) {
  ScopedLogCapture log;
  // SealWithKey calls libsodium directly, before any code under test has initialised it.
  ASSERT_GE(sodium_init(), 0);
  TempDir dir;
  const std::string key(32, '\x2a');
  const std::string sealed = SealWithKey(key, kIni);
  // Writes the file anew for each case, since a good key causes it to be deleted.
  auto hand_over = [&](std::string_view raw) { testing::WriteFile(dir / "key", *obscure::Obscure(raw)); };
  environ::ScopedSet key_file("_FERROW_CONFIG_KEY_FILE", dir / "key");
  Options({.AskPassword = false});

  // 32 key bytes and a tail: only the first 32 are copied, so the file still opens.
  hand_over(key + "; bytes beyond the key are ignored");
  EXPECT_EQ(Open(sealed), kIni);
  EXPECT_FALSE(std::filesystem::exists(dir / "key")) << "consumed by its first use";
  EXPECT_TRUE(log->Has("DEBUG: using _FERROW_CONFIG_KEY_FILE for configKey"));
  EXPECT_TRUE(IsEncrypted());

  // A second pass finds the file gone.
  ClearConfigKeyForTesting();
  auto gone = Open(sealed);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("unable to read obscured config key: ")) << gone.error().Message();

  // A wrong key is cleared, and the retry finds the file consumed.
  log->Clear();
  // The file has the right length and is consumed in the first round. The box doesn't open, the
  // key is cleared, and the second round fails to read the file.
  hand_over(std::string(32, '\x01'));
  EXPECT_FALSE(Open(sealed));
  EXPECT_TRUE(log->Has("ERROR: Couldn't decrypt configuration, most likely wrong password."));
  EXPECT_FALSE(IsEncrypted());

  // A file that gives no key is refused and left where it is: the name may
  // be stale or mistyped and point at somebody's own file.
  hand_over("too short");
  EXPECT_EQ(Open(sealed).error().Message(), "obscured config key too short: 9 bytes, need 32");
  EXPECT_TRUE(std::filesystem::exists(dir / "key"));
  // Written without Obscure, so Reveal fails before the length is looked at.
  testing::WriteFile(dir / "key", "%%% not obscured");
  EXPECT_TRUE(Open(sealed).error().Message().starts_with("Reveal failed: "));
  EXPECT_EQ(testing::ReadFile(dir / "key"), "%%% not obscured");
  EXPECT_FALSE(IsEncrypted());
}

// The key is replaced while saves read it: each save seals with one whole
// key (a ThreadSanitizer build checks the hand-over).
TEST_F(CryptTest, KeyReplacedWhileSavesReadIt) {
  std::atomic<bool> done{false};
  // Declared after done, so the thread is joined before done goes out of scope.
  std::jthread setter([&] {
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(SetConfigPassword(i % 2 ? "one" : "two"));
    done = true;
  });
  while (!done) {
    // Read before Encrypt: the first key may arrive between the two calls, so a check made
    // afterwards could demand a sealed output from a save that saw no key.
    const bool had_key = IsEncrypted();  // a key once set stays set here
    io::Buffer out;
    ASSERT_FALSE(Encrypt(kIni, out));
    if (had_key) {
      EXPECT_TRUE(out.String().starts_with("# Encrypted ferrow configuration File"));
    }
  }
}

// Run by StandardInputClosedEndsWithAnError in a child process whose
// standard input is closed; does nothing in a normal run.
TEST(CryptChildTest, DecryptWithRealStandardInput) {
  std::optional<std::string> file = environ::Lookup("FERROW_TEST_SEALED_CONFIG");
  if (!file) GTEST_SKIP() << "runs only as a child";
  SetPromptInput({});
  auto got = Decrypt(*std::make_unique<io::StringReader>(testing::ReadFile(*file)));
  // Prints the outcome instead of asserting it, so the child passes either way and the parent
  // judges the text.
  std::printf("result: %s\n", got ? "decrypted" : got.error().Message().c_str());
}

TEST_F(CryptTest, StandardInputClosedEndsWithAnError) {
  TempDir dir;
  testing::WriteFile(dir / "sealed", Sealed("right"));
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self) << self.error().Message();
  // A wrong password must end at the environment's error; with none, the load goes on to the
  // prompt and meets the closed input.
  for (std::optional<std::string> pass : {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
    std::vector<std::string> env = {"FERROW_TEST_SEALED_CONFIG=" + (dir / "sealed")};
    if (pass) env.push_back("FERROW_CONFIG_PASS=" + *pass);
    // Passes on the rest of the environment without the two variables that steer Decrypt, so only
    // this round's password counts.
    for (const std::string& e : environ::Environ()) {
      if (!e.starts_with("FERROW_CONFIG_PASS=") && !e.starts_with("_FERROW_CONFIG_KEY_FILE=")) env.push_back(e);
    }
    process::Command cmd{.argv = {*self, "--gtest_filter=CryptChildTest.DecryptWithRealStandardInput"}, .env = env};
    auto out = process::Run(context::Background(), cmd);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(out->status.Success()) << out->stdout_data << out->stderr_data;
    const std::string want = pass ? "result: using FERROW_CONFIG_PASS env password, unable to decrypt configuration"
                                  : "result: unable to decrypt configuration: ";
    // Searched for rather than compared whole, because the child's test runner prints its own
    // lines around the result.
    EXPECT_NE(out->stdout_data.find(want), std::string::npos) << out->stdout_data;
  }
}

}  // namespace
}  // namespace ferrow::fs::config
