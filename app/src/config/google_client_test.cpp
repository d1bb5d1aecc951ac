/*
 * Exercises the search, parsing and loading of the client file on temporary folders, and the
 * choice of the developer folder from given and real environment values. Valid contents are built
 * around builtInGoogleClientId(), since the parser refuses another id. Messages are compared word
 * for word, so rewording one in google_client.cpp means changing it here too.
 */
#include "src/config/google_client.h"

#include <gtest/gtest.h>

#include "src/core/google/drive_client.h"
#include "testing/fake_engine.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Values are spliced in unescaped, so a quote or backslash in an argument would break the JSON.
std::string clientJson(const std::string& section, const std::string& id, const std::string& secret = "s3cret") {
  return "{\"" + section + "\":{\"client_id\":\"" + id + "\",\"project_id\":\"p\",\"client_secret\":\"" + secret +
         "\",\"redirect_uris\":[\"http://localhost\"]}}";
}

std::string found(const fs::path& dir) {
  auto f = findGoogleClientFile(dir);
  return f ? f->filename().string() : "(nothing)";
}

TEST(GoogleClientFileTest, FindsTheFileInItsOrder) {
  TempDir tmp;
  const fs::path d = tmp.path();
  EXPECT_EQ(found(d / "missing"), "(nothing)");
  EXPECT_EQ(found(d), "(nothing)");
  // Neither fixed name: the pattern, case aside; not a text file, not a folder.
  writeFile(d / "client_secret.txt", "x");
  // This folder fails the pattern on its ending; the next one fits the pattern, so only the
  // regular-file check keeps it out.
  fs::create_directories(d / "google-client.json.d");
  fs::create_directories(d / "client_secret_dir.json");
  EXPECT_EQ(found(d), "(nothing)");
  // Files are added from lowest to highest priority and none is removed, so each expectation shows
  // the new file winning over those already there.
  writeFile(d / "CLIENT_SECRET_1.JSON", "x");
  EXPECT_EQ(found(d), "CLIENT_SECRET_1.JSON");
  writeFile(d / "google-client.json.json", "x");
  EXPECT_EQ(found(d), "google-client.json.json");
  writeFile(d / "google-client.json", "x");
  EXPECT_EQ(found(d), "google-client.json");

  // A subfolder with the first name is not the file.
  TempDir other;
  // The name fits the pattern as well, so both the fixed-name check and the scan have to reject
  // it.
  fs::create_directories(other.path() / "google-client.json");
  EXPECT_EQ(found(other.path()), "(nothing)");
}

TEST(GoogleClientFileTest, ReadsTheFirstOfTheTwoNames) {
  TempDir tmp;
  const std::string id(builtInGoogleClientId());
  // Both files carry the same id, so the secret alone tells which one was loaded.
  writeFile(tmp.path() / "google-client.json", clientJson("installed", id, "first"));
  writeFile(tmp.path() / "google-client.json.json", clientJson("installed", id, "second"));
  EXPECT_EQ(loadGoogleClient(tmp.path()), (GoogleClient{id, "first"}));
}

TEST(GoogleClientFileTest, ParseCases) {
  const std::string id(builtInGoogleClientId());
  // An empty failure means the text must parse. In the third case substr(1) drops the second
  // object's opening brace, which joins the two into {"installed":null,"web":{...}}.
  struct Case {
    std::string text, failure;
  } cases[] = {
      {clientJson("installed", id), ""},
      {clientJson("web", id), ""},
      {"{\"installed\":null," + clientJson("web", id).substr(1), ""},
      {"{\"other\":{}}", "google-client.json has no \"installed\" section."},
      {"{\"installed\":{\"client_id\":\"" + id + "\"}}", "google-client.json is missing client_id or client_secret."},
      {"{\"web\":{\"client_secret\":\"x\",\"client_id\":null}}",
       "google-client.json is missing client_id or client_secret."},
      {clientJson("installed", "1-other.apps.googleusercontent.com"),
       "google-client.json is for a different client (1-other.apps.googleusercontent.com). Download the one for "
       "\"Pellumar Windows\"."},
      {"not json", "google-client.json is not valid JSON (at byte 2)."},
      {"{\"installed\":[]}", "google-client.json: \"installed\" must be an object."},
      {"{\"installed\":{\"client_id\":1,\"client_secret\":\"x\"}}",
       "google-client.json: \"installed.client_id\" must be a text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The inner comparison is reached only when parsing returns; in the failing cases the
    // exception leaves the lambda first.
    EXPECT_EQ(testing::formatFailure([&] {
                GoogleClient g = parseGoogleClientJson(c.text);
                EXPECT_EQ(g, (GoogleClient{id, "s3cret"}));
              }),
              c.failure.empty() ? "(no failure)" : c.failure);
  }
}

TEST(GoogleClientFileTest, MissingFileNamesTheFolderAndItsEntries) {
  TempDir tmp;
  const std::string tail =
      ". Save the JSON for the \"Pellumar Windows\" client there as google-client.json. See "
      "docs/setup/03-google-cloud.md, step 5.";
  // Only a StateError becomes text here; another exception type would escape and fail the test.
  auto failure = [](const fs::path& d) {
    try {
      loadGoogleClient(d);
    } catch (const StateError& e) {
      return displayText(e);
    }
    return std::string("(no failure)");
  };
  const fs::path missing = tmp.path() / "Pellumar-dev";
  EXPECT_EQ(failure(missing), "Bad state: No Google client file in " + missing.string() +
                                  ". Files there: (folder not found)" + tail);
  fs::create_directories(missing);
  EXPECT_EQ(failure(missing), "Bad state: No Google client file in " + missing.string() + ". Files there: (none)" + tail);
  writeFile(missing / "notes.txt", "");
  const std::string text = failure(missing);
  // The match runs from the list's heading to the sentence after it, so a second name in the list
  // would fail it.
  EXPECT_NE(text.find(". Files there: notes.txt. Save"), std::string::npos) << text;
  fs::create_directories(missing / "sub");
  const std::string two = failure(missing);
  // Both orders pass because directory listing order is unspecified. The subfolder shows that the
  // list is not limited to regular files.
  EXPECT_TRUE(two.find("Files there: notes.txt, sub.") != std::string::npos ||
              two.find("Files there: sub, notes.txt.") != std::string::npos)
      << two;
}

TEST(GoogleClientFileTest, DevFolder) {
  EXPECT_EQ(devFolder(std::string("C:/Users/a/AppData/Roaming"), std::string("/home/a")),
            fs::path("C:/Users/a/AppData/Roaming") / "Pellumar-dev");
  EXPECT_EQ(devFolder(std::nullopt, std::string("/home/a")), fs::path("/home/a/.config/Pellumar-dev"));
  EXPECT_EQ(devFolder(std::nullopt, std::nullopt), fs::path("./.config/Pellumar-dev"));
  testing::EnvVar appData("APPDATA", "/tmp/appdata");
  EXPECT_EQ(devFolder(), fs::path("/tmp/appdata/Pellumar-dev"));
  // A null value has to leave APPDATA unset, or the call below would not fall through to HOME.
  testing::EnvVar noAppData("APPDATA", nullptr);
  testing::EnvVar home("HOME", "/tmp/home");
  EXPECT_EQ(devFolder(), fs::path("/tmp/home/.config/Pellumar-dev"));
}

}  // namespace
}  // namespace pellumar
