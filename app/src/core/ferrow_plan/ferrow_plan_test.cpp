/*
 * Compares the planned command lines, the token text and the environment with literal
 * expectations, without starting the engine. Pairs come from pairOf, which fixes all but the path
 * and the three switches, and EnvFixture supplies matching account, token and keys. Whole argument
 * lists are compared, so an added, missing or moved argument fails a test. The last test covers
 * the errors an encrypted pair meets when its keys are not ready.
 */
#include "src/core/ferrow_plan/ferrow_plan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/failure.h"
#include "src/core/media/media.h"

namespace pellumar {
namespace {

// Written out by hand instead of being built from kMediaExtensions, so that a changed, dropped or
// moved extension shows up as a failure.
const std::string kMediaRule =
    "+ *.{jpg,jpeg,jpe,png,gif,heic,heif,webp,bmp,tif,tiff,avif,jxl,dng,cr2,cr3,nef,arw,orf,rw2,raf,srw,pef,raw,"
    "mp4,m4v,mov,avi,mkv,wmv,3gp,3g2,mts,m2ts,ts,mpg,mpeg,webm,flv,hevc}";
const Args kJunk{"--filter", "- Thumbs.db", "--filter", "- desktop.ini", "--filter", "- .DS_Store",
                 "--filter", "- *.tmp",     "--filter", "- ~$*",         "--filter", "- .pellumar-*"};

// The defaults describe a plain, media-only pair that does not mirror deletions. The id, local
// folder and account are fixed, since the expected lines contain them literally.
SyncPair pairOf(std::string cloudPath, bool encrypt = false, bool mediaOnly = true, bool mirror = false) {
  return SyncPair{.id = "pair-abcdefgh", .name = "Photos", .localPath = "/home/u/My Photos",
                  .accountId = "acctq2w3e4", .cloudPath = std::move(cloudPath), .encrypt = encrypt,
                  .mediaOnly = mediaOnly, .mirrorDeletes = mirror};
}

// Joins pieces of a command line in the order given, so that the long shared parts, such as the
// junk rules, are written once.
Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Paths without any named part all lead to the bare account root, "acctq2w3e4:", whether they are
// empty, slashes only or blanks between slashes.
TEST(PairLayoutTest, RootCleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Backup\\Photos", "acctq2w3e4:Backup/Photos"},
      {"  Backup /  My Photos  / ", "acctq2w3e4:Backup/My Photos"},
      {"/Backup//Photos/", "acctq2w3e4:Backup/Photos"},
      {"", "acctq2w3e4:"},
      {"///", "acctq2w3e4:"},
      {" \\ / ", "acctq2w3e4:"},
      // Unicode white space is trimmed as the editor trims it: a no-break
      // space, an ideographic space, a line separator, a byte order mark.
      {"Pellumar/\u00A0Photos", "acctq2w3e4:Pellumar/Photos"},
      {"\u3000Pellumar\u2028/Photos\uFEFF", "acctq2w3e4:Pellumar/Photos"},
      {"\u00A0/\u2003", "acctq2w3e4:"},
      // Other characters stay, also inside a name: a next line (no white
      // space to the editor), a zero-width space, a space inside.
      {"Pellumar/\u0085Photos\u200B", "acctq2w3e4:Pellumar/\u0085Photos\u200B"},
      {"My\u00A0Photos", "acctq2w3e4:My\u00A0Photos"},
  };
  // The raw path is printed on failure, as several cases share the same root.
  for (const auto& [cloud, root] : cases) EXPECT_EQ(PairLayout(pairOf(cloud)).root(), root) << cloud;

  const PairLayout plain(pairOf("Backup\\Photos"));
  EXPECT_EQ(plain.target(), "acctq2w3e4:Backup/Photos");
  EXPECT_EQ(plain.keyFile(), "acctq2w3e4:Backup/Photos/pellumar-key.json");
  // The cloud path does not appear in the target of an encrypted pair; the environment ties "enc:"
  // to it.
  EXPECT_EQ(PairLayout(pairOf("Backup\\Photos", true)).target(), "enc:");
}

TEST(PlanTest, SpeedAndFilters) {
  EXPECT_EQ(speedArgs(SpeedMode::balanced),
            (Args{"--transfers", "4", "--checkers", "8", "--drive-chunk-size", "64M"}));
  EXPECT_EQ(speedArgs(SpeedMode::max),
            (Args{"--transfers", "8", "--checkers", "16", "--drive-chunk-size", "128M"}));
  // Without the media switch there is no closing "- *", so whatever is not junk passes.
  EXPECT_EQ(filterArgs(pairOf("x", false, false)), concat({{"--ignore-case"}, kJunk}));
  EXPECT_EQ(filterArgs(pairOf("x", false, true)),
            concat({{"--ignore-case"}, kJunk, {"--filter", kMediaRule, "--filter", "- *"}}));
  // Pins the video part of the rule above: its 16 extensions run from "mp4" to "hevc".
  EXPECT_EQ(kVideoExtensions.front(), "mp4");
  EXPECT_EQ(kVideoExtensions.size(), 16u);
}

TEST(PlanTest, UploadLines) {
  // Repeated literally, as the constant of the implementation is not visible outside its source
  // file.
  const Args stats{"--use-json-log", "--stats", "1s", "--stats-log-level", "NOTICE"};
  // A plain mirroring media-only pair in max with 12 accepted deletions.
  EXPECT_EQ(uploadArgs(pairOf("Backup/Photos", false, true, true), SpeedMode::max, 12),
            concat({{"sync", "/home/u/My Photos", "acctq2w3e4:Backup/Photos", "--transfers", "8", "--checkers", "16",
                     "--drive-chunk-size", "128M", "--ignore-case"},
                    kJunk,
                    {"--filter", kMediaRule, "--filter", "- *", "--max-delete", "12"},
                    stats}));
  // The 12 accepted deletions are passed on purpose to a pair that copies; the expected line has
  // no "--max-delete".
  const Args copying = uploadArgs(pairOf("B", true, false, false), SpeedMode::balanced, 12);
  EXPECT_EQ(copying, concat({{"copy", "/home/u/My Photos", "enc:"}, speedArgs(SpeedMode::balanced),
                             {"--ignore-case"}, kJunk, stats}));
  // Zero must still be written out, or the mirroring run would have no limit at all.
  const Args zero = uploadArgs(pairOf("B", false, false, true), SpeedMode::balanced, 0);
  // The line ends with the five statistics arguments, so the two before them, from end - 7 up to
  // end - 5, are the limit and its value.
  EXPECT_EQ(std::vector(zero.end() - 7, zero.end() - 5), (Args{"--max-delete", "0"}));

  // The same pair shape as a mirroring upload, but with neither speed options nor a limit.
  EXPECT_EQ(deleteCountArgs(pairOf("B", true, false, true)),
            concat({{"sync", "/home/u/My Photos", "enc:", "--ignore-case"}, kJunk, {"--dry-run", "--use-json-log"}}));
  EXPECT_EQ(thumbsUploadArgs("/cache/pair-x"),
            concat({{"copy", "/cache/pair-x", "thumbs:", "--transfers", "8", "--checkers", "16"}, stats}));
  // A limit of 0 is a limit: the command turns from "copy" into "sync" and carries it.
  EXPECT_EQ(thumbsUploadArgs("/cache/pair-x", 0),
            concat({{"sync", "/cache/pair-x", "thumbs:", "--transfers", "8", "--checkers", "16", "--max-delete", "0"},
                    stats}));
  const PairLayout layout(pairOf("B\\C"));
  EXPECT_EQ(folderListingArgs(layout), (Args{"lsf", "acctq2w3e4:B/C", "--max-depth", "1", "--use-json-log"}));
  EXPECT_EQ(keyFileReadArgs(layout), (Args{"cat", "acctq2w3e4:B/C/pellumar-key.json", "--use-json-log"}));
  EXPECT_EQ(keyFileUploadArgs(layout, "/p/keyfile.json"),
            (Args{"copyto", "/p/keyfile.json", "acctq2w3e4:B/C/pellumar-key.json", "--use-json-log"}));
}

// The parsed time is dereferenced without a check, so callers must pass a valid ISO text.
OAuthToken tokenAt(std::string iso) {
  return OAuthToken{.accessToken = "ya29.ACCESS", .refreshToken = "1//REFRESH", .expiry = *parseIso(iso)};
}

TEST(PlanTest, FerrowToken) {
  // The offset is turned into UTC: 10:30 at +01:00 is 09:30 with "Z". A whole second is written
  // with three decimals. The text is compared as a whole, so the field order counts as well.
  EXPECT_EQ(ferrowToken(tokenAt("2025-03-01T10:30:00+01:00")),
            R"({"access_token":"ya29.ACCESS","token_type":"Bearer","refresh_token":"1//REFRESH",)"
            R"("expiry":"2025-03-01T09:30:00.000Z"})");
  // Microseconds survive: a time with six decimals keeps all six.
  EXPECT_EQ(nlohmann::json::parse(ferrowToken(tokenAt("2025-03-01T09:30:00.123456Z")))["expiry"],
            "2025-03-01T09:30:00.123456Z");
}

// The obscured password and salt differ, so that swapping the two in the environment cannot go
// unnoticed.
struct EnvFixture {
  DriveClient client{std::string(builtInGoogleClientId()), "SECRET-xyz"};
  DataKeys keys{"plain-password", "plain-salt"};
  std::map<std::string, std::string> obscured{{"plain-password", "OBSCURED-PW"}, {"plain-salt", "OBSCURED-SALT"}};
  ProfileData profile{.id = "p-abcdefgh", .name = "Me",
                      .accounts = {{.id = "acctq2w3e4", .type = "drive", .label = "me@example.com"}}};
  std::map<std::string, OAuthToken> tokens{{"acctq2w3e4", tokenAt("2025-03-01T09:30:00Z")}};
};

TEST(PlanTest, PairEnvironment) {
  EnvFixture f;
  const EnvMap account{
      {"FERROW_CONFIG_ACCTQ2W3E4_TYPE", "drive"},
      {"FERROW_CONFIG_ACCTQ2W3E4_CLIENT_ID", std::string(builtInGoogleClientId())},
      {"FERROW_CONFIG_ACCTQ2W3E4_CLIENT_SECRET", "SECRET-xyz"},
      {"FERROW_CONFIG_ACCTQ2W3E4_SCOPE", "drive.file"},
      {"FERROW_CONFIG_ACCTQ2W3E4_TOKEN", ferrowToken(f.tokens.begin()->second)},
  };
  // A plain pair gets the five account variables and nothing else, even with no keys and an empty
  // map of obscured ones.
  EXPECT_EQ(pairEnv(f.client, std::nullopt, {}, pairOf("B"), f.profile, f.tokens), account);

  // An encrypted pair keeps the account's variables, because both encrypting remotes lie on top of
  // the account's own remote.
  EnvMap encrypted = account;
  for (const auto& [q, folder] : {std::pair{"ENC", "data"}, std::pair{"THUMBS", "thumbs"}}) {
    const std::string p = std::string("FERROW_CONFIG_") + q;
    encrypted[p + "_TYPE"] = "crypt";
    encrypted[p + "_REMOTE"] = std::string("acctq2w3e4:Backup/Photos/") + folder;
    encrypted[p + "_FILENAME_ENCRYPTION"] = "standard";
    encrypted[p + "_DIRECTORY_NAME_ENCRYPTION"] = "true";
    encrypted[p + "_PASSWORD"] = "OBSCURED-PW";
    encrypted[p + "_PASSWORD2"] = "OBSCURED-SALT";
  }
  const EnvMap got = pairEnv(f.client, f.keys, f.obscured, pairOf("Backup\\Photos", true), f.profile, f.tokens);
  // Five account variables plus six for each of the two encrypting remotes: 5 + 2 * 6 = 17.
  EXPECT_EQ(got.size(), 17u);
  EXPECT_EQ(got, encrypted);

  // An account without a token adds nothing.
  EXPECT_EQ(pairEnv(f.client, std::nullopt, {}, pairOf("B"), f.profile, {}), EnvMap{});
}

TEST(PlanTest, PlanningFailures) {
  EnvFixture f;
  const SyncPair enc = pairOf("B", true);
  // Returns the error text, or a marker when nothing was thrown, so that a missing error shows as
  // a plain text difference. An exception of another type passes through and fails the test.
  auto failure = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const StateError& e) {
      return e.what();
    }
    return "(no failure)";
  };
  EXPECT_EQ(failure([&] { pairEnv(f.client, std::nullopt, f.obscured, enc, f.profile, f.tokens); }),
            "Unlock the profile first.");
  // Only the password has an obscured form here: one of the two is not enough.
  EXPECT_EQ(failure([&] { pairEnv(f.client, f.keys, {{"plain-password", "X"}}, enc, f.profile, f.tokens); }),
            "Encryption keys were not prepared for ferrow.");
  EXPECT_EQ(failure([&] { pairEnv(f.client, f.keys, {}, enc, f.profile, f.tokens); }),
            "Encryption keys were not prepared for ferrow.");
}

}  // namespace
}  // namespace pellumar
