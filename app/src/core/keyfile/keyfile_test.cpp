/*
 * Pins the behaviour of the key file, the recovery key and the password rule, from the exact text
 * down to the derived key bytes. The KeyFileTest cases share one creation result made before the
 * first of them; they copy it, or edit its JSON text and parse that again, and then unlock the
 * result. Calls that return a QFuture go through await or failureOf, while steps that throw at
 * once go through formatFailure. The derivation steps are also compared with the argon2 and
 * openssl commands and with fixed keys, and Python opens the recovery box of the sample written to
 * disk.
 */
#include "src/core/keyfile/keyfile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QtCore/QTimer>

#include <cstdlib>
#include <ctime>
#include <set>

#include "src/core/failure.h"
#include "src/core/platform/platform.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using testing::await;
using testing::failureOf;

// 21 characters, well over the minimum of 10. The failing unlock below changes just the last
// letter.
constexpr char kPassword[] = "correct horse battery";
// There is no "=" here, so the find_first_not_of check refuses padding as well as the "+" and "/"
// of plain base64.
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char so that the shift gives an index from 0 to 15 even for
  // bytes above 0x7f. 0xd5 gives digits[13] and digits[5], "d5".
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// One key file made for all tests of this suite (each make costs a key
// derivation).
class KeyFileTest : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite. The fixed creation time has a
  // microsecond part, so the six-digit form of "created" is covered too.
  static void SetUpTestSuite() {
    made_ = new KeyFileCreation(
        await(KeyFile::create(kPassword, sys_days{2024y / May / 1} + 9h + 30min + 250ms + 7us)));
  }
  static void TearDownTestSuite() { delete made_; }
  // The reference is const because the tests share this file and may run in any order. A test that
  // needs other values changes a copy or the parsed text.
  static const KeyFile& file() { return made_->file; }
  static KeyFileCreation* made_;
};
KeyFileCreation* KeyFileTest::made_ = nullptr;

// Json is the ordered variant of nlohmann's type, which keeps members in the order of the text.
// With the plain json type the keys would come out sorted and the order checks would mean nothing.
TEST_F(KeyFileTest, TextHasTheTableKeysInOrder) {
  Json j = Json::parse(file().toJsonString());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "note", "keyId", "created", "kdf", "password",
                                            "recovery"}));
  auto keysOf = [](const Json& o) {
    std::vector<std::string> out;
    for (auto& [k, v] : o.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keysOf(j["kdf"]), (std::vector<std::string>{"alg", "memoryKiB", "iterations", "parallelism", "salt"}));
  EXPECT_EQ(keysOf(j["password"]), (std::vector<std::string>{"alg", "nonce", "ct", "mac"}));
  EXPECT_EQ(keysOf(j["recovery"]), (std::vector<std::string>{"kdf", "salt", "alg", "nonce", "ct", "mac"}));
  EXPECT_EQ(j["format"], "pellumar-keyfile");
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["note"],
            "Orlund Pellumar key file. Locked with your password and your recovery key. Without one of those it is "
            "useless. Do not delete it.");
  EXPECT_EQ(j["created"], "2024-05-01T09:30:00.250007Z");
  // Base64 turns 3 bytes into 4 characters, so the 9 bytes of the id give 12 without padding. By
  // the same sum a 12-byte nonce gives 16, and a 16-byte tag or salt gives 24, padding included.
  EXPECT_EQ(j["keyId"].get<std::string>().size(), 12u);
  EXPECT_EQ(j["kdf"]["alg"], "argon2id");
  EXPECT_EQ(j["kdf"]["memoryKiB"], 65536);
  EXPECT_EQ(j["kdf"]["iterations"], 3);
  EXPECT_EQ(j["kdf"]["parallelism"], 1);
  EXPECT_EQ(j["recovery"]["kdf"], "hkdf-sha256");
  // GCM does not pad, so the ciphertext is as long as the plaintext. The JSON of two 43-character
  // secrets is 119 bytes, and both boxes must hold that many.
  size_t plaintextLength = made_->keys.toJsonString().size();
  for (const char* box : {"password", "recovery"}) {
    SCOPED_TRACE(box);
    EXPECT_EQ(j[box]["alg"], "aes-256-gcm");
    EXPECT_EQ(j[box]["nonce"].get<std::string>().size(), 16u);
    EXPECT_EQ(j[box]["mac"].get<std::string>().size(), 24u);
    EXPECT_EQ(crypto::base64Decode(j[box]["ct"].get<std::string>())->size(), plaintextLength);
  }
  EXPECT_EQ(j["kdf"]["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(j["recovery"]["salt"].get<std::string>().size(), 24u);
  // Two-space layout, no final line break.
  EXPECT_EQ(file().toJsonString().substr(0, 33), "{\n  \"format\": \"pellumar-keyfile\",");
  EXPECT_EQ(file().toJsonString().back(), '}');
}

TEST_F(KeyFileTest, ParsedTextOpensWithPasswordAndRecoveryKey) {
  KeyFile parsed = KeyFile::parse(file().toJsonString());
  EXPECT_EQ(parsed, file());
  DataKeys byPassword = await(parsed.unlock(kPassword));
  // The shown key is typed back in lower case, so unlockWithRecovery must normalize it before the
  // derivation; HKDF over the lower-case bytes would give another key.
  std::string typed = made_->recoveryKey;
  for (char& c : typed) c = char(std::tolower(c));
  DataKeys byRecovery = await(parsed.unlockWithRecovery(typed));
  EXPECT_EQ(byPassword, made_->keys);
  EXPECT_EQ(byRecovery, made_->keys);
  for (const std::string& k : {byPassword.dataPassword, byPassword.dataSalt}) {
    EXPECT_EQ(k.size(), 43u);
    EXPECT_EQ(k.find_first_not_of(kUrlAlphabet), std::string::npos) << k;
  }
  EXPECT_NE(byPassword.dataPassword, byPassword.dataSalt);
  // The exact bytes matter, not just the members: this string is the plaintext of both boxes, and
  // the sample test compares Python's output with it.
  EXPECT_EQ(made_->keys.toJsonString(),
            R"({"dataPassword":")" + made_->keys.dataPassword + R"(","dataSalt":")" + made_->keys.dataSalt + "\"}");

  EXPECT_EQ(failureOf(parsed.unlock("correct horse batterx")), "Wrong password.");
  // A fresh recovery key is well formed and so gets as far as the box, where it fails as a wrong
  // secret. "ABCD" in the next check already fails on its form, which gives a FormatException
  // instead.
  EXPECT_EQ(failureOf(parsed.unlockWithRecovery(newRecoveryKey())), "That recovery key does not match this key file.");
  EXPECT_EQ(failureOf(parsed.unlockWithRecovery("ABCD")),
            "FormatException: A recovery key is 32 letters and numbers, like ABCD-EFGH-... (8 groups of 4).");
}

TEST_F(KeyFileTest, NewPasswordKeepsTheRecoveryBox) {
  // The caller hands in the data keys because the new box has to seal the same secrets again.
  // Everything on the recovery side is carried over, so a recovery key printed earlier keeps
  // working after the change.
  KeyFile changed = await(file().withNewPassword(made_->keys, "a new password of mine"));
  EXPECT_EQ(changed.keyId, file().keyId);
  EXPECT_EQ(changed.created, file().created);
  EXPECT_EQ(changed.kdf, file().kdf);
  EXPECT_EQ(changed.recoverySalt, file().recoverySalt);
  EXPECT_EQ(changed.recovery, file().recovery);
  // The password box gets a fresh salt and a fresh nonce. The new salt gives a new key even if the
  // same password is chosen again, and GCM must not meet the same key and nonce twice with
  // different plaintexts.
  EXPECT_NE(changed.passwordSalt, file().passwordSalt);
  EXPECT_NE(changed.password.nonce, file().password.nonce);
  KeyFile read = KeyFile::parse(changed.toJsonString());
  EXPECT_EQ(await(read.unlockWithRecovery(made_->recoveryKey)), made_->keys);
  EXPECT_EQ(await(read.unlock("a new password of mine")), made_->keys);
  EXPECT_EQ(failureOf(read.unlock(kPassword)), "Wrong password.");
  // "too short" has 9 characters, one under the limit, so withNewPassword applies the same rule as
  // create. The failure arrives through the future.
  EXPECT_EQ(failureOf(file().withNewPassword(made_->keys, "too short")),
            "FormatException: Use at least 10 characters. A few random words works well.");
}

// The derivation runs on a worker: the call returns at once and the event
// loop turns while the key is derived.
TEST_F(KeyFileTest, DerivationLeavesTheEventLoopFree) {
  QFuture<DataKeys> f = file().unlock(kPassword);
  bool turnedWhileDeriving = false;
  QObject context;  // the timer goes with the test
  // The zero timer can fire only once the event loop runs, which is while await(f) waits. Had
  // unlock derived the key on the calling thread, f would be finished by then and the flag would
  // stay false. The context is declared after f and the flag, so it is destroyed before the
  // variables the lambda refers to.
  QTimer::singleShot(0, &context, [&] { turnedWhileDeriving = !f.isFinished(); });
  EXPECT_EQ(await(f), made_->keys);
  EXPECT_TRUE(turnedWhileDeriving);
}

// A file keeps its own parameters: one of two lanes opens with them.
TEST_F(KeyFileTest, FileOpensWithItsOwnKdfParameters) {
  KeyFile f = file();
  f.kdf = {.memoryKiB = 8192, .iterations = 2, .parallelism = 2};
  // The box is sealed again because the cost parameters go into the key: with f.kdf changed alone,
  // the old box would no longer open. The salt can stay, since _passwordKey gets it together with
  // the new parameters.
  f.password = KeyFile::_seal(made_->keys.toJsonString(), KeyFile::_passwordKey(kPassword, f.passwordSalt, f.kdf));
  Json j = Json::parse(f.toJsonString());
  EXPECT_EQ(j["kdf"]["parallelism"], 2);
  KeyFile read = KeyFile::parse(j.dump(2));
  EXPECT_EQ(read.kdf, f.kdf);
  EXPECT_EQ(await(read.unlock(kPassword)), made_->keys);
}

// A flipped bit anywhere in a box's tag or ciphertext is the wrong secret of
// that box.
TEST_F(KeyFileTest, FlippedBitGivesTheBoxMessage) {
  struct Case {
    std::string box, field;
  } cases[] = {{"password", "mac"}, {"password", "ct"}, {"recovery", "mac"}, {"recovery", "ct"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box + "." + c.field);
    Json j = Json::parse(file().toJsonString());
    std::string bytes = *crypto::base64Decode(j[c.box][c.field].get<std::string>());
    // The middle byte is hit: byte 8 of the 16-byte tag, or byte 59 of the 119-byte ciphertext. An
    // XOR with a non-zero mask surely changes it, and the length stays the same, so parse still
    // accepts the file and the failure comes from unlocking.
    bytes[bytes.size() / 2] ^= 0x10;
    j[c.box][c.field] = crypto::base64Encode(bytes);
    KeyFile damaged = KeyFile::parse(j.dump(2));
    if (c.box == "password") {
      EXPECT_EQ(failureOf(damaged.unlock(kPassword)), "Wrong password.");
      // The boxes do not depend on each other: damage to the password box leaves the way through
      // the recovery key open.
      EXPECT_EQ(await(damaged.unlockWithRecovery(made_->recoveryKey)), made_->keys);
    } else {
      EXPECT_EQ(failureOf(damaged.unlockWithRecovery(made_->recoveryKey)),
                "That recovery key does not match this key file.");
    }
  }
}

TEST_F(KeyFileTest, ParseFailures) {
  auto edited = [](std::function<void(Json&)> edit) {
    Json j = Json::parse(file().toJsonString());
    edit(j);
    return j.dump(2);
  };
  // Each case breaks one thing, and the message names the member by its dotted path. A version
  // that is a string or absent gets the version message, not a type error. "AAAA" is valid base64
  // but gives 3 bytes, so it reaches the length check. The last text is cut off after 59 bytes,
  // and the position reported is the one just past its end.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {edited([](Json& j) { j["version"] = 2; }), "Key file version 2 needs a newer Pellumar."},
      {edited([](Json& j) { j["version"] = "7"; }), "Key file version 7 needs a newer Pellumar."},
      {edited([](Json& j) { j.erase("version"); }), "Key file version null needs a newer Pellumar."},
      {edited([](Json& j) { j.erase("format"); }), "Not a Pellumar key file."},
      {R"({"version": 1})", "Not a Pellumar key file."},
      {edited([](Json& j) { j["format"] = "other"; }), "Not a Pellumar key file."},
      {edited([](Json& j) { j["recovery"].erase("nonce"); }), R"(Key file: "recovery.nonce" is missing.)"},
      {edited([](Json& j) { j["kdf"]["salt"] = "not base64!"; }), R"(Key file: "kdf.salt" is not base64.)"},
      {edited([](Json& j) { j["kdf"]["memoryKiB"] = -1; }), R"(Key file: "kdf.memoryKiB" is out of range.)"},
      {edited([](Json& j) { j["kdf"]["iterations"] = "3"; }), R"(Key file: "kdf.iterations" must be an integer.)"},
      {edited([](Json& j) { j["password"]["nonce"] = "AAAA"; }), R"(Key file: "password.nonce" must be 12 bytes.)"},
      {edited([](Json& j) { j["created"] = "soon"; }), R"(Key file: "created" is not an ISO 8601 date-time.)"},
      {edited([](Json& j) { j.erase("recovery"); }), R"(Key file: "recovery" is missing.)"},
      {"[1]", "Key file is not a JSON object."},
      {R"({"format": "pellumar-keyfile", "password": {"ct": "c2VjcmV0)", "Key file is not valid JSON (at byte 60)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::formatFailure([&] { KeyFile::parse(c.text); }), c.message);
  }
  // Only what the file needs is read: "alg" and "note" may say anything.
  KeyFile relaxed = KeyFile::parse(edited([](Json& j) {
    j["note"] = 5;
    j["kdf"].erase("alg");
    j["recovery"]["kdf"] = nullptr;
  }));
  // Equality holds because KeyFile has no field for these members; toJsonString writes them
  // without taking them from the file object.
  EXPECT_EQ(relaxed, file());
}

// The password key equals what the argon2 command derives from the same
// password and salt.
TEST(KeyFileSteps, PasswordKeyMatchesTheArgon2Command) {
  if (platform::kWindows) GTEST_SKIP() << "the argon2 command is a Linux program (the known keys below stand for it)";
  struct Case {
    KdfParams kdf;
    int log2Memory;
  } cases[] = {{{65536, 3, 1}, 16}, {{4096, 2, 2}, 12}};
  // Printable because the argon2 command takes the salt as a plain argument. It is 16 characters,
  // the salt length of a key file.
  const std::string salt = "printable-salt16";
  // The letters outside ASCII, one of them outside the BMP, show that the UTF-8 bytes of the
  // password are what gets hashed.
  const std::string password = "pässwörd of 𝄞 mine";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log2Memory);
    // The password goes to standard input. "-m" takes the power of two, so 16 stands for 65536 KiB
    // and 12 for 4096 KiB. "-r" prints just the key in hex and a line break, hence the "\n" added
    // to our side below.
    testing::ProgramResult r = testing::runProgram(
        "argon2", {salt, "-id", "-m", std::to_string(c.log2Memory), "-t", std::to_string(c.kdf.iterations), "-p",
                   std::to_string(c.kdf.parallelism), "-l", "32", "-r"},
        password);
    ASSERT_EQ(r.exitCode, 0) << "the argon2 command (package argon2) is needed";
    EXPECT_EQ(hex(KeyFile::_passwordKey(password, salt, c.kdf).bytes()) + "\n", r.out);
  }
}

// Keys the argon2 command derived once, so that a key file written on one
// system opens on the other, whichever library derives there.
TEST(KeyFileSteps, PasswordKeysOfKnownParameters) {
  struct Case {
    KdfParams kdf;
    const char* key;
  } cases[] = {{{65536, 3, 1}, "d58e555ab4d58e8e93bf40c72821df8e2a5ceba2ee584c8e16eda2decfaff53a"},
               {{8192, 1, 1}, "0489736afa21de87d975471c937293a24a57e3c531a84d0361b74ee868c176db"}};
  for (const Case& c : cases)
    EXPECT_EQ(hex(KeyFile::_passwordKey("pässwörd of 𝄞 mine", "printable-salt16", c.kdf).bytes()), c.key)
        << c.kdf.memoryKiB;
}

// The recovery key bytes equal what the openssl command's HKDF derives.
TEST(KeyFileSteps, RecoveryKeyBytesMatchOpensslHkdf) {
  if (platform::kWindows) GTEST_SKIP() << "the openssl command is a Linux program here";
  std::string key = newRecoveryKey();
  std::string salt = KeyFile::_randomBytes(16);
  // The key is passed with its dashes, so the grouped form itself is the input of HKDF. Deriving
  // from the 32 bare symbols would give other bytes.
  testing::ProgramResult r =
      testing::runProgram("openssl", {"kdf", "-keylen", "32", "-kdfopt", "digest:SHA2-256", "-kdfopt",
                                      "hexsalt:" + hex(salt), "-kdfopt", "info:" + std::string(KeyFile::_recoveryInfo()),
                                      "-kdfopt", "key:" + key, "HKDF"});
  ASSERT_EQ(r.exitCode, 0);
  std::string theirs;
  // openssl prints upper-case hex pairs joined by colons. Keeping just the hex digits, in lower
  // case, gives the form that hex() returns.
  for (char c : r.out)
    if (std::isxdigit(static_cast<unsigned char>(c))) theirs += char(std::tolower(c));
  EXPECT_EQ(hex(KeyFile::_recoveryKeyBytes(key, salt).bytes()), theirs);
  // The info text goes into the recovery key and the additional data into the tag of both boxes. A
  // change to either would keep existing key files from opening.
  EXPECT_EQ(KeyFile::_recoveryInfo().size(), 20u);
  EXPECT_EQ(KeyFile::_aad().size(), 19u);
}

TEST(RecoveryKey, NormalizeTable) {
  const std::string shown = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789";
  // The accepted rows must all come out as the one shown form. Unicode blanks such as U+00A0 and
  // U+3000 are dropped like ASCII ones, and "YZOI" and "YZol" both read as "YZ01". U is refused
  // because the alphabet lacks it and no digit stands in for it. 31 or 33 symbols fail as well.
  struct Case {
    std::string typed;
    bool ok;
  } cases[] = {
      {shown, true},
      {"abcd-efgh-jkmn-pqrs-tvwx-yz01-2345-6789", true},
      {"ABCD EFGH JKMN PQRS TVWX YZ01 2345 6789", true},
      {"ABCDEFGHJKMNPQRSTVWXYZ0123456789", true},
      {" abcdefgh\tjkmnpqrs\ntvwxyzO12345678 9 ", true},
      {"ABCD\u00a0EFGH\u2009JKMN\u3000PQRS\r\nTVWX YZ01 2345 6789", true},
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-678\u00c9", false},
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZOI-2345-6789", true},
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZol-2345-6789", true},
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-678", false},
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-67890", false},
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-678U", false},
      {"ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-678_", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    if (c.ok) {
      EXPECT_EQ(normalizeRecoveryKey(c.typed), shown);
    } else {
      EXPECT_EQ(testing::formatFailure([&] { normalizeRecoveryKey(c.typed); }),
                "A recovery key is 32 letters and numbers, like ABCD-EFGH-... (8 groups of 4).");
    }
  }
}

TEST(RecoveryKey, NewKeysAreGroupedFromTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string k = newRecoveryKey();
    ASSERT_EQ(k.size(), 39u);
    EXPECT_EQ(normalizeRecoveryKey(k), k);
    // 32 symbols and 7 dashes make 39 characters, with the dashes at 4, 9 and so on up to 34.
    for (size_t at = 4; at < 39; at += 5) EXPECT_EQ(k[at], '-');
    for (char c : k) seen.insert(c);
  }
  // 200 keys draw 6400 symbols, about 200 of each, so a symbol that never turns up points to the
  // generator and not to chance.
  EXPECT_EQ(seen.size(), 33u);  // 32 symbols and the dash
}

TEST(PasswordRule, CountsUtf16CodeUnits) {
  struct Case {
    std::string password;
    bool accepted;
  } cases[] = {
      {"123456789", false},
      {"1234567890", true},
      {"äöüäöüäöü", false},   // 9 characters, 18 bytes
      {"12345678𝄞", true},    // 9 characters, one outside the BMP: 10 code units
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(testing::formatFailure([&] { KeyFile::_checkPassword(c.password); }),
              c.accepted ? "(no failure)" : "Use at least 10 characters. A few random words works well.");
  }
  // create reports a short password through its future too, so callers need a single path for
  // failures.
  EXPECT_EQ(failureOf(KeyFile::create("123456789")),
            "FormatException: Use at least 10 characters. A few random words works well.");
}

// The local time zone for the life of a test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied before qputenv, which may invalidate the pointer from getenv. tzset
    // then makes the C library read the new zone.
    if (const char* old = std::getenv("TZ")) old_ = old;
    qputenv("TZ", tz);
    tzset();
  }
  ~LocalZone() {
    if (old_) qputenv("TZ", QByteArray::fromStdString(*old_));
    else qunsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(RecoveryKeyFile, ByteForByteInLocalTime) {
  LocalZone zone("XST-02:00");  // two hours east of UTC
  const std::string key = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789";
  // 22:30 UTC is 00:30 of the next day in this zone, so the date has to move as well as the hour.
  // The second check adds 42 microseconds and so gets six decimals instead of three.
  DateTime saved = sys_days{2024y / May / 1} + 22h + 30min + 250ms;
  const std::string tail = "\r\n\r\n" + key +
                           "\r\n\r\nKeep this somewhere safe and offline (print it, or a USB stick in a drawer).\r\n"
                           "It unlocks your encrypted files if you forget your password.\r\n";
  EXPECT_EQ(recoveryKeyFileText("Zoë", key, saved),
            "Orlund Pellumar recovery key\r\nProfile: Zoë\r\nCreated: 2024-05-02 00:30:00.250" + tail);
  EXPECT_EQ(recoveryKeyFileText("Zoë", key, saved + 42us),
            "Orlund Pellumar recovery key\r\nProfile: Zoë\r\nCreated: 2024-05-02 00:30:00.250042" + tail);
}

// A key file for a reviewer, with its password and recovery key beside it,
// to open with tools that share no code with the app.
TEST_F(KeyFileTest, LeavesTheReviewerSample) {
  std::filesystem::path dir = testing::artefactsDir() / "key-file-sample";
  testing::writeFile(dir / "keyfile.json", file().toJsonString());
  // Written without a line break, since the text is read back below and used as the password byte
  // for byte.
  testing::writeFile(dir / "password.txt", kPassword);
  testing::writeFile(dir / "recovery-key.txt", recoveryKeyFileText("Sample", made_->recoveryKey, file().created));
  testing::writeFile(dir / "README.txt",
                     "keyfile.json opens with the text of password.txt (UTF-8, no line break) or with the\n"
                     "recovery key in recovery-key.txt.\n\n"
                     "password box: key = Argon2id v19 (password, kdf.salt, kdf.memoryKiB, kdf.iterations,\n"
                     "  kdf.parallelism lanes, 32 bytes); AES-256-GCM (nonce, ct, mac), additional data \"" +
                         std::string(KeyFile::_aad()) +
                         "\".\n"
                         "recovery box: key = HKDF-SHA256 (the recovery key as shown, with dashes; recovery.salt;\n"
                         "  info \"" +
                         std::string(KeyFile::_recoveryInfo()) +
                         "\"; 32 bytes); AES-256-GCM as above.\n"
                         "Both open to the same JSON: {\"dataPassword\":\"...\",\"dataSalt\":\"...\"}.\n"
                         "The data keys of this sample are in data-keys.json.\n");
  testing::writeFile(dir / "data-keys.json", made_->keys.toJsonString());
  KeyFile back = KeyFile::parse(testing::readFile(dir / "keyfile.json"));
  EXPECT_EQ(await(back.unlock(testing::readFile(dir / "password.txt"))), made_->keys);

  // Python's cryptography package opens the recovery box of the sample from
  // the two text files alone.
  if (platform::kWindows) GTEST_SKIP() << "python3 is a Linux program here";
  // newline="" stops Python from turning CR LF into LF, so the split finds the key at index 4,
  // after the title, profile, date and blank lines. AESGCM expects the tag appended to the
  // ciphertext, so ct and mac are joined. Output goes through write, not print, as an added line
  // break would spoil the comparison.
  const char* script = R"(
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
f = json.load(open(sys.argv[1], encoding="utf-8"))
key = open(sys.argv[2], encoding="utf-8", newline="").read().split("\r\n")[4]
r, b = f["recovery"], base64.b64decode
k = HKDF(algorithm=hashes.SHA256(), length=32, salt=b(r["salt"]), info=sys.argv[3].encode()).derive(key.encode())
sys.stdout.write(AESGCM(k).decrypt(b(r["nonce"]), b(r["ct"]) + b(r["mac"]), sys.argv[4].encode()).decode())
)";
  testing::ProgramResult py = testing::runProgram(
      "/usr/bin/python3", {"-c", script, (dir / "keyfile.json").string(), (dir / "recovery-key.txt").string(),
                           std::string(KeyFile::_recoveryInfo()), std::string(KeyFile::_aad())});
  ASSERT_EQ(py.exitCode, 0) << "python3 with the cryptography package (python3-cryptography) is needed";
  EXPECT_EQ(py.out, made_->keys.toJsonString());
}

}  // namespace
}  // namespace pellumar
