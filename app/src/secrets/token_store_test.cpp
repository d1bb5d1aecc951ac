/*
 * Checks the platform's token store through ProfileRepo and directly: a token must survive from
 * one store handle to the next, and a damaged entry must fail without showing its content. Each
 * test uses a fresh profile id, so entries in the real store do not collide between tests.
 */
#include "src/secrets/token_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/core/platform/platform.h"
#include "src/core/storage/profile_repo.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

using testing::await;
using testing::failureOf;

// These run against the system's real store: on Linux a Secret Service
// (scripts/with-secret-service gives them one of their own), on Windows the
// user's protected store.
class PlatformTokenStoreTest : public ::testing::Test {
 protected:
  // Without a session bus the tests are skipped, except when PELLUMAR_REQUIRE_SECRET_SERVICE is
  // set: then they fail, so a run that must cover the store cannot pass by skipping.
  void SetUp() override {
    if (!platform::kWindows && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      if (std::getenv("PELLUMAR_REQUIRE_SECRET_SERVICE")) FAIL() << "no D-Bus session";
      GTEST_SKIP() << "run through app/scripts/with-secret-service";
    }
  }
  // Each test has entries of its own.
  std::string profileId = newProfileId();
};

// The folder is only a placeholder argument; these tests work with token entries alone.
ProfileRepo repoOver(std::shared_ptr<SecureTokenStore> store) {
  return ProfileRepo(std::filesystem::temp_directory_path() / "unused", std::move(store));
}

TEST_F(PlatformTokenStoreTest, WrittenByOneHandleReadByAFreshOne) {
  OAuthToken t{.accessToken = "ya29.first", .refreshToken = "1//refresh", .expiry = *parseIso("2024-05-01T09:30:00.250Z")};
  {
    // The writer is gone before the reader is made, so the token can only come from the store
    // itself.
    ProfileRepo writer = repoOver(platformTokenStore());
    await(writer.writeToken(profileId, "acctaaaaaa", t));
  }
  ProfileRepo reader = repoOver(platformTokenStore());
  EXPECT_EQ(await(reader.readToken(profileId, "acctaaaaaa")), t);
  // The stored value is the compact JSON in the three keys' order.
  const auto raw = platformTokenStore();
  EXPECT_EQ(await(raw->read(ProfileRepo::_tokenKey(profileId, "acctaaaaaa"))),
            R"({"access_token":"ya29.first","refresh_token":"1//refresh","expiry":"2024-05-01T09:30:00.250Z"})");

  OAuthToken replaced = t;
  replaced.accessToken = "ya29.second";
  await(reader.writeToken(profileId, "acctaaaaaa", replaced));
  EXPECT_EQ(await(repoOver(platformTokenStore()).readToken(profileId, "acctaaaaaa")),
            replaced);

  // The second delete finds no entry and must still succeed.
  await(reader.deleteToken(profileId, "acctaaaaaa"));
  await(reader.deleteToken(profileId, "acctaaaaaa"));
  EXPECT_EQ(await(reader.readToken(profileId, "acctaaaaaa")), std::nullopt);
  EXPECT_EQ(await(reader.readToken(profileId, "acctnever1")), std::nullopt);
}

// The JSON is valid but lacks `refresh_token`. The failure may name the missing key, but must not
// quote the access token stored beside it.
TEST_F(PlatformTokenStoreTest, DamagedEntryFailsWithoutItsText) {
  const auto raw = platformTokenStore();
  std::string key = ProfileRepo::_tokenKey(profileId, "acctbbbbbb");
  await(raw->write(key, R"({"access_token":"SECRET-access-777","expiry":"2024-05-01T09:30:00.250Z"})"));
  ProfileRepo repo = repoOver(platformTokenStore());
  std::string shown = failureOf(repo.readToken(profileId, "acctbbbbbb"));
  EXPECT_EQ(shown, "FormatException: Token entry: \"refresh_token\" is missing.");
  EXPECT_EQ(shown.find("SECRET"), std::string::npos);
  // The store is the user's real one, so the entry is taken out again.
  await(raw->remove(key));
}

}  // namespace
}  // namespace pellumar
