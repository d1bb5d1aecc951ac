#include "src/core/platform/protected_store.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "src/core/storage/profile_repo.h"
#include "src/secrets/token_store.h"
#include "testing/helpers.h"

namespace pellumar::platform {
namespace {

// A store of the tests' own beside the app's.
constexpr const char* kService = "Orlund Pellumar Tests";

TEST(ProtectedStoreTest, SealedNeverInTheClearAndBoundToItsEntry) {
  const std::string a = ProfileRepo::_tokenKey(newProfileId(), "acctaaaaaa");
  const std::string b = ProfileRepo::_tokenKey(newProfileId(), "acctbbbbbb");
  const std::string token = R"({"access_token":"ya29.SECRET-access","refresh_token":"1//SECRET-refresh","expiry":"x"})";
  writeProtected(kService, a, token);
  EXPECT_EQ(readProtected(kService, a), token);
  // What is stored holds no piece of the value.
  const std::optional<std::string> sealed = sealedEntry(kService, a);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("SECRET"), std::string::npos);
  EXPECT_EQ(sealed->find("access_token"), std::string::npos);
  // The sealed bytes of one entry do not open as another.
  writeSealedEntry(kService, b, *sealed);
  EXPECT_THROW(readProtected(kService, b), std::runtime_error);
  // Bytes that were never sealed fail with a sentence, never as a value.
  writeSealedEntry(kService, b, "not sealed at all");
  try {
    readProtected(kService, b);
    ADD_FAILURE() << "read an entry that was never sealed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not read the secret store: ", 0), 0u) << e.what();
  }
  removeProtected(kService, a);
  removeProtected(kService, b);
  removeProtected(kService, b);
  EXPECT_EQ(readProtected(kService, a), std::nullopt);
  EXPECT_EQ(sealedEntry(kService, b), std::nullopt);
  EXPECT_EQ(readProtected("Orlund Pellumar Tests never written", a), std::nullopt);
}

// The app's own road: the profile store's token through the platform store,
// read back by a fresh handle.
TEST(ProtectedStoreTest, TokenThroughTheProfileStore) {
  const std::string profileId = newProfileId();
  const OAuthToken t{.accessToken = "ya29.first", .refreshToken = "1//refresh",
                     .expiry = *parseIso("2024-05-01T09:30:00.250Z")};
  ProfileRepo writer(std::filesystem::temp_directory_path() / "unused", platformTokenStore(kService));
  testing::await(writer.writeToken(profileId, "acctaaaaaa", t));
  ProfileRepo reader(std::filesystem::temp_directory_path() / "unused", platformTokenStore(kService));
  EXPECT_EQ(testing::await(reader.readToken(profileId, "acctaaaaaa")), t);
  const std::string key = ProfileRepo::_tokenKey(profileId, "acctaaaaaa");
  EXPECT_EQ(sealedEntry(kService, key)->find("ya29.first"), std::string::npos);
  testing::await(reader.deleteToken(profileId, "acctaaaaaa"));
  EXPECT_EQ(sealedEntry(kService, key), std::nullopt);
}

}  // namespace
}  // namespace pellumar::platform
