/*
 * Checks the stored forms of profiles and tokens, their defaults and failure messages, copying,
 * date-time text and random identifiers. The profile tests share fullProfile and kFullProfileText,
 * which describe the same data once as a record and once as text, so a change to one needs the
 * same change in the other. withPair builds small texts around one valid pair for the cases about
 * a single key. Most tests run a table of cases in a loop and print the input when a case fails.
 */
#include "src/core/models/models.h"

#include <gtest/gtest.h>

#include <set>

#include "src/core/failure.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

using namespace std::chrono;

// The text must be a valid date-time, because the result is dereferenced without a look.
DateTime at(std::string_view iso) { return *parseIso(iso); }

// Two profiles and their files, written by hand from the file's layout.
ProfileData fullProfile() {
  // The two pairs hold opposite values in each flag and in the outcome of their last run, so a
  // flag that is not carried through shows in one of them. Only the second has runStarted, and its
  // summary ends in a single microsecond, which needs the six-digit fraction. The names bring in
  // non-ASCII text, quotes and backslashes.
  return ProfileData{
      .id = "p-abcd2345",
      .name = "Fotos von Zoë 📷",
      .accounts = {{.id = "acctx7k2m9", .type = "drive", .label = "zoe@example.com"},
                   {.id = "accth3n8p4", .type = "drive", .label = "Google Drive"}},
      .pairs = {{.id = "pair-q2w3e4r5",
                 .name = "Photos",
                 .localPath = "C:\\Users\\Zoë\\Pictures",
                 .accountId = "acctx7k2m9",
                 .cloudPath = "Backups/Photos",
                 .encrypt = true,
                 .mediaOnly = true,
                 .mirrorDeletes = false,
                 .lastRun = RunSummary{.finished = at("2024-05-01T09:30:00.250Z"),
                                       .ok = true,
                                       .message = "Backed up 3 files.",
                                       .files = 3,
                                       .bytes = 1024}},
                {.id = "pair-z9y8x7w6",
                 .name = "Videos \"2024\"",
                 .localPath = "/home/zoe/Videos",
                 .accountId = "accth3n8p4",
                 .cloudPath = "Videos",
                 .encrypt = false,
                 .mediaOnly = false,
                 .mirrorDeletes = true,
                 .lastRun = RunSummary{.finished = at("2024-05-02T23:59:59.000001Z"),
                                       .ok = false,
                                       .message = "Could not read the cloud folder.",
                                       .files = 0,
                                       .bytes = 0},
                 .runStarted = at("2024-05-03T07:00:01.500Z")}},
      .speed = SpeedMode::max,
      .deleteSafetyLimit = 40};
}

constexpr char kFullProfileText[] = R"({
  "id": "p-abcd2345",
  "name": "Fotos von Zoë 📷",
  "accounts": [
    {
      "id": "acctx7k2m9",
      "type": "drive",
      "label": "zoe@example.com"
    },
    {
      "id": "accth3n8p4",
      "type": "drive",
      "label": "Google Drive"
    }
  ],
  "pairs": [
    {
      "id": "pair-q2w3e4r5",
      "name": "Photos",
      "localPath": "C:\\Users\\Zoë\\Pictures",
      "accountId": "acctx7k2m9",
      "cloudPath": "Backups/Photos",
      "encrypt": true,
      "mediaOnly": true,
      "mirrorDeletes": false,
      "lastRun": {
        "finished": "2024-05-01T09:30:00.250Z",
        "ok": true,
        "message": "Backed up 3 files.",
        "files": 3,
        "bytes": 1024
      }
    },
    {
      "id": "pair-z9y8x7w6",
      "name": "Videos \"2024\"",
      "localPath": "/home/zoe/Videos",
      "accountId": "accth3n8p4",
      "cloudPath": "Videos",
      "encrypt": false,
      "mediaOnly": false,
      "mirrorDeletes": true,
      "lastRun": {
        "finished": "2024-05-02T23:59:59.000001Z",
        "ok": false,
        "message": "Could not read the cloud folder.",
        "files": 0,
        "bytes": 0
      },
      "runStarted": "2024-05-03T07:00:01.500Z"
    }
  ],
  "speed": "max",
  "deleteSafetyLimit": 40
})";

// Speed and limit are written even when they have their default values, and empty lists as [] on
// one line.
constexpr char kEmptyProfileText[] = R"({
  "id": "p-zzzz2222",
  "name": "Empty",
  "accounts": [],
  "pairs": [],
  "speed": "balanced",
  "deleteSafetyLimit": 25
})";

TEST(ProfileFile, ByteForByteAndBack) {
  // The other members come from their defaults, which this test thereby ties to kEmptyProfileText.
  ProfileData empty{.id = "p-zzzz2222", .name = "Empty"};
  // std::pair deduces const char* for both texts although the arrays differ in length, so the two
  // pairs have one type and fit in one list.
  for (auto [profile, text] : {std::pair{fullProfile(), kFullProfileText}, std::pair{empty, kEmptyProfileText}}) {
    std::string written = profile.toJsonString();
    EXPECT_EQ(written, text);
    // The text must not begin with a UTF-8 byte order mark.
    EXPECT_NE(written.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(written.back(), '}');
    // Equality covers all members, so this also finds a field that is written but not read.
    EXPECT_EQ(ProfileData::fromJsonString(written), profile);
  }
}

// A pair without a summary has no "lastRun" key at all.
TEST(ProfileFile, LastRunOnlyWhenPresent) {
  ProfileData p = fullProfile();
  // The typed empty optional engages the outer optional and so clears the summary. A plain
  // std::nullopt would leave the outer one empty and change nothing.
  p.pairs[0] = p.pairs[0].copyWith({.lastRun = std::optional<RunSummary>()});
  std::string text = p.toJsonString();
  // The first and the last occurrence are at the same place only if the key does not occur twice.
  // The second pair still has its summary.
  EXPECT_EQ(text.find("\"lastRun\""), text.rfind("\"lastRun\""));
  EXPECT_FALSE(ProfileData::fromJsonString(text).pairs[0].lastRun);
}

// The six keys of a pair that have no default when read, without braces so that more keys can
// follow.
constexpr char kPair[] =
    R"("id": "pair-a", "name": "n", "localPath": "/l", "accountId": "acct1", "cloudPath": "c", "encrypt": true)";

// The extra text must be empty or begin with a comma, since it is put right behind the last value
// of kPair.
std::string withPair(const std::string& extra) {
  return std::string(R"({"id": "p-1", "name": "N", "pairs": [{)") + kPair + extra + "}]}";
}

// Absent and null keys must give the same defaults, while a value that is there must be kept.
TEST(ProfileFile, ReadDefaults) {
  struct Case {
    std::string text;
    // Each case brings its own check, because the cases look at different fields.
    std::function<void(const ProfileData&)> check;
  } cases[] = {
      {R"({"id": "p-1", "name": "N"})",
       [](const ProfileData& p) {
         EXPECT_TRUE(p.accounts.empty());
         EXPECT_TRUE(p.pairs.empty());
         EXPECT_EQ(p.speed, SpeedMode::balanced);
         EXPECT_EQ(p.deleteSafetyLimit, 25);
       }},
      {R"({"id": "p-1", "name": "N", "accounts": null, "pairs": null, "speed": null, "deleteSafetyLimit": null})",
       [](const ProfileData& p) {
         EXPECT_TRUE(p.accounts.empty() && p.pairs.empty());
         EXPECT_EQ(p.speed, SpeedMode::balanced);
         EXPECT_EQ(p.deleteSafetyLimit, 25);
       }},
      {R"({"id": "p-1", "name": "N", "speed": "turbo"})",
       [](const ProfileData& p) { EXPECT_EQ(p.speed, SpeedMode::balanced); }},
      {R"({"id": "p-1", "name": "N", "speed": "max", "deleteSafetyLimit": 0})",
       [](const ProfileData& p) {
         EXPECT_EQ(p.speed, SpeedMode::max);
         // Zero is a stored value and must not be taken for an absent one and turned into 25.
         EXPECT_EQ(p.deleteSafetyLimit, 0);
       }},
      {withPair(""),
       [](const ProfileData& p) {
         // The defaults of the two flags are opposite, so a pair without these keys backs up media
         // only and deletes nothing in the cloud folder.
         EXPECT_TRUE(p.pairs[0].mediaOnly);
         EXPECT_FALSE(p.pairs[0].mirrorDeletes);
         EXPECT_FALSE(p.pairs[0].lastRun);
         EXPECT_FALSE(p.pairs[0].runStarted);
       }},
      {withPair(R"(, "mediaOnly": null, "mirrorDeletes": null, "lastRun": null, "runStarted": null)"),
       [](const ProfileData& p) {
         EXPECT_TRUE(p.pairs[0].mediaOnly);
         EXPECT_FALSE(p.pairs[0].mirrorDeletes);
         EXPECT_FALSE(p.pairs[0].lastRun);
         EXPECT_FALSE(p.pairs[0].runStarted);
         // Not written back.
         EXPECT_EQ(p.toJsonString().find("lastRun"), std::string::npos);
         EXPECT_EQ(p.toJsonString().find("runStarted"), std::string::npos);
       }},
      {withPair(R"(, "lastRun": {"finished": "2024-05-01T11:30:00.25+02:00", "ok": true, "message": "m"})"),
       [](const ProfileData& p) {
         // The summary leaves out files and bytes, which then count as 0. Its time, 11:30 at
         // +02:00, is 09:30 in UTC, and the fraction .25 is 250 milliseconds.
         ASSERT_TRUE(p.pairs[0].lastRun);
         EXPECT_EQ(p.pairs[0].lastRun->files, 0);
         EXPECT_EQ(p.pairs[0].lastRun->bytes, 0);
         // Read back as the UTC moment.
         EXPECT_EQ(toIsoUtc(p.pairs[0].lastRun->finished), "2024-05-01T09:30:00.250Z");
       }},
  };
  for (const Case& c : cases) {
    // The trace adds the case's text to a failure inside a check, where the reported line alone
    // would not show the input. An ASSERT in a check leaves only that check, so the loop goes on.
    SCOPED_TRACE(c.text);
    c.check(ProfileData::fromJsonString(c.text));
  }
}

// Messages are compared whole. They give the path to the key, such as pairs[0].lastRun.finished,
// with list positions counted from 0. The limit 18446744073709551615 is 2^64 - 1, an integer too
// large for int64_t. Byte offsets count from 1: the cut-off text has 37 bytes, so the error is at
// byte 38, just past its end, and the empty text fails at byte 1. The value "secret-looking" must
// not show up in the message.
TEST(ProfileFile, ReadFailuresNameTheKey) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"name": "N"})", R"(Profile file: "id" is missing.)"},
      {R"({"id": "p-1", "name": null})", R"(Profile file: "name" is missing.)"},
      {R"({"id": "p-1", "name": 5})", R"(Profile file: "name" must be a text.)"},
      {R"({"id": "p-1", "name": "N", "deleteSafetyLimit": 2.5})",
       R"(Profile file: "deleteSafetyLimit" must be an integer.)"},
      {R"({"id": "p-1", "name": "N", "deleteSafetyLimit": "25"})",
       R"(Profile file: "deleteSafetyLimit" must be an integer.)"},
      {R"({"id": "p-1", "name": "N", "deleteSafetyLimit": 18446744073709551615})",
       R"(Profile file: "deleteSafetyLimit" is out of range.)"},
      {R"({"id": "p-1", "name": "N", "speed": 1})", R"(Profile file: "speed" must be a text.)"},
      {R"({"id": "p-1", "name": "N", "accounts": {}})", R"(Profile file: "accounts" must be an array.)"},
      {R"({"id": "p-1", "name": "N", "accounts": [1]})", R"(Profile file: "accounts[0]" must be an object.)"},
      {R"({"id": "p-1", "name": "N", "accounts": [{"id": "a", "type": "drive"}]})",
       R"(Profile file: "accounts[0].label" is missing.)"},
      {withPair(R"(, "mirrorDeletes": "yes")"), R"(Profile file: "pairs[0].mirrorDeletes" must be true or false.)"},
      {R"({"id": "p-1", "name": "N", "pairs": [{"id": "pair-a", "name": "n", "localPath": "/l", "accountId": "a",
          "encrypt": true}]})",
       R"(Profile file: "pairs[0].cloudPath" is missing.)"},
      {withPair(R"(, "lastRun": {"finished": "yesterday", "ok": true, "message": "m"})"),
       R"(Profile file: "pairs[0].lastRun.finished" is not an ISO 8601 date-time.)"},
      {withPair(R"(, "lastRun": {"finished": "2024-05-01T09:30:00Z", "message": "m"})"),
       R"(Profile file: "pairs[0].lastRun.ok" is missing.)"},
      {withPair(R"(, "lastRun": [])"), R"(Profile file: "pairs[0].lastRun" must be an object.)"},
      {withPair(R"(, "runStarted": "soon")"), R"(Profile file: "pairs[0].runStarted" is not an ISO 8601 date-time.)"},
      {R"([{"id": "p-1"}])", "Profile file is not a JSON object."},
      {R"({"id": "p-1", "name": "secret-looking)", "Profile file is not valid JSON (at byte 38)."},
      {"", "Profile file is not valid JSON (at byte 1)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::formatFailure([&] { ProfileData::fromJsonString(c.text); }), c.message) << c.text;
  }
}

TEST(ProfileData, CopyWithKeepsWhatIsNotGiven) {
  ProfileData p = fullProfile();
  ProfileData q = p.copyWith({.speed = SpeedMode::balanced});
  EXPECT_EQ(q.speed, SpeedMode::balanced);
  // Setting the speed back gives the first record again, which proves that the other fields came
  // through the copy.
  EXPECT_EQ(q.copyWith({.speed = SpeedMode::max}), p);
  // This changes one field and clears another in one call. runStarted is not given and has to stay
  // as it was.
  SyncPair s = p.pairs[1].copyWith({.name = "Clips", .lastRun = std::optional<RunSummary>()});
  EXPECT_EQ(s.name, "Clips");
  EXPECT_FALSE(s.lastRun);
  // The pair's own lastRun is itself an optional, so it becomes the inner value and puts the
  // summary back.
  EXPECT_EQ(s.copyWith({.name = p.pairs[1].name, .lastRun = p.pairs[1].lastRun}), p.pairs[1]);
  EXPECT_EQ(p.account("accth3n8p4")->label, "Google Drive");
  // "acct" begins both account ids, so this shows that an id must match as a whole.
  EXPECT_FALSE(p.account("acct"));
}

// A run that began and stored no summary shows as stopped at its start,
// whatever the summary before it said.
TEST(SyncPair, LastRunShown) {
  // This pair has a stored summary and no runStarted, the state after a run that ended normally.
  const SyncPair finished = fullProfile().pairs[0];
  EXPECT_EQ(finished.lastRunShown(), finished.lastRun);
  EXPECT_EQ(finished.copyWith({.lastRun = std::optional<RunSummary>()}).lastRunShown(), std::nullopt);
  const DateTime start = at("2024-05-03T07:00:01.500Z");
  // Files and bytes are left at 0, so the 3 files and 1024 bytes of the earlier summary must not
  // show through.
  const RunSummary stopped{.finished = start, .ok = false, .message = kRunInterrupted};
  EXPECT_EQ(finished.copyWith({.runStarted = start}).lastRunShown(), stopped);
  EXPECT_EQ(finished.copyWith({.lastRun = std::optional<RunSummary>(), .runStarted = start}).lastRunShown(), stopped);
  // The checks above compare with the constant itself and would pass with other words, so the
  // sentence is fixed here.
  EXPECT_STREQ(kRunInterrupted, "Stopped before it finished. Run again to back up the rest.");
}

TEST(OAuthTokenText, CompactInTheThreeKeysOrder) {
  OAuthToken t{.accessToken = "ya29.a", .refreshToken = "1//r", .expiry = at("2024-05-01T09:30:00.250Z")};
  // The expiry comes last, so the keys are kept in the order they were put in and not sorted.
  EXPECT_EQ(t.toJsonString(),
            R"({"access_token":"ya29.a","refresh_token":"1//r","expiry":"2024-05-01T09:30:00.250Z"})");
  EXPECT_EQ(OAuthToken::fromJsonString(t.toJsonString()), t);
  // A token stored without an access token is still readable, as the refresh token and the expiry
  // are there.
  OAuthToken noAccess = OAuthToken::fromJsonString(R"({"refresh_token":"r","expiry":"2024-05-01T09:30:00Z"})");
  EXPECT_EQ(noAccess.accessToken, "");
}

// A damaged entry fails with a message that holds nothing of what it read.
TEST(OAuthTokenText, FailuresHoldNoStoredText) {
  const std::string secret = "SECRET-refresh-1234";
  // The four entries fail in different ways: the refresh token is missing, the expiry is no
  // date-time, the JSON breaks off, and the text is no JSON at all.
  for (std::string text : {R"({"access_token":"SECRET-refresh-1234","expiry":"2024-05-01T09:30:00Z"})",
                           R"({"refresh_token":"SECRET-refresh-1234","expiry":"SECRET-refresh-1234"})",
                           R"({"refresh_token":"SECRET-refresh-1234",)", R"(SECRET-refresh-1234)"}) {
    std::string m = testing::formatFailure([&] { OAuthToken::fromJsonString(text); });
    // The beginning and the end of the secret are looked for separately, so that a message quoting
    // just a part of it fails too.
    EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    EXPECT_EQ(m.find("1234"), std::string::npos) << m;
    // With a start position of 0, rfind can match only at the beginning, so the message must start
    // with the entry's name.
    EXPECT_EQ(m.rfind("Token entry", 0), 0u) << m;
  }
}

TEST(DateTimeText, MillisecondsAndMicroseconds) {
  // The calendar date and the durations add up to milliseconds, which convert to microseconds
  // without loss.
  DateTime t = sys_days{2024y / May / 1} + 9h + 30min + 250ms;
  EXPECT_EQ(toIsoUtc(t), "2024-05-01T09:30:00.250Z");
  EXPECT_EQ(toIsoUtc(t + 7us), "2024-05-01T09:30:00.250007Z");
  EXPECT_EQ(toIsoUtc(sys_days{1999y / December / 31}), "1999-12-31T00:00:00.000Z");
  // A seventh fraction digit is cut off, not rounded into the moment. At offset -0530, 04:00 is
  // 09:30 in UTC, and a time without seconds means second 0, hence t less its 250 ms. Refused are
  // a day the month does not have, hour 24, a date alone, a dot without digits and text after the
  // zone.
  struct Case {
    std::string text;
    std::optional<DateTime> moment;
  } cases[] = {
      {"2024-05-01T09:30:00.250Z", t},
      {"2024-05-01T09:30:00.250007Z", t + 7us},
      {"2024-05-01T09:30:00.2500071Z", t + 7us},
      {"2024-05-01T11:30:00.250+02:00", t},
      {"2024-05-01T04:00:00.250-0530", t},
      {"2024-05-01 09:30:00.25z", t},
      {"2024-05-01T09:30Z", t - 250ms},
      {"2024-02-30T09:30:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T09:30:00.Z", std::nullopt},
      {"2024-05-01T09:30:00Zjunk", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIso(c.text), c.moment) << c.text;
}

TEST(ShortId, PrefixesLengthsAndAlphabet) {
  // Written out again here, so that a change to the alphabet in shortId makes this test fail.
  constexpr std::string_view alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  struct Case {
    std::string id;
    std::string prefix;
  } cases[] = {{newProfileId(), "p-"}, {newPairId(), "pair-"}, {newAccountId(), "acct"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.rfind(c.prefix, 0), 0u) << c.id;
    EXPECT_EQ(c.id.size(), c.prefix.size() + (c.prefix == "acct" ? 6 : 8)) << c.id;
    // The search starts behind the prefix, because the hyphen of "p-" and "pair-" is not in the
    // alphabet.
    EXPECT_EQ(c.id.find_first_not_of(alphabet, c.prefix.size()), std::string::npos) << c.id;
  }
  std::set<char> seen;
  // 2000 ids of 8 symbols are 16000 draws, about 500 for each of the 32 symbols. A symbol missing
  // by chance is so unlikely that the count below can ask for all of them.
  for (int i = 0; i < 2000; ++i)
    for (char c : shortId()) {
      ASSERT_NE(alphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  EXPECT_EQ(seen.size(), 32u);
  for (char never : {'l', 'o', '0', '1'}) EXPECT_FALSE(seen.count(never));
}

}  // namespace
}  // namespace pellumar
