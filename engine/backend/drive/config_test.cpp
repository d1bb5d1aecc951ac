// The configuration step of a Drive remote: its states one by one, and the
// whole dialogue through the configuration calls with the sign-in against
// a fake OAuth provider.
#include <gtest/gtest.h>

#include <thread>

#include "backend/drive/drive_testing.h"
#include "base/strfmt/strings.h"
#include "fs/config/config.h"
#include "fs/config/rc.h"
#include "fs/config/startup.h"
#include "fs/configmap.h"
#include "fs/fshttp/transport.h"
#include "fs/rc/registry.h"
#include "lib/oauthutil/config.h"
#include "testing/httpserver.h"
#include "testing/oauthserver.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;

// Exercises Config at three levels: single steps from a table, the start state run against a
// concurrent reader of the scopes, and the whole dialogue through config/create with a fake OAuth
// provider. Single steps go through a helper that turns a failure into an ordinary result, so one
// kind of check covers both outcomes. The checks then read back the settings the step wrote and
// the requests the fake Drive logged. The scope list, the browser hook and the config storage are
// shared by the process, so the tests put them back when they finish.
class DriveConfigTest : public FakeDriveTest {
 protected:
  void SetUp() override {
    FakeDriveTest::SetUp();
    settings_.Set("type", "drive");
  }
  void TearDown() override {
    // The start state changes the scope list for the whole process, so the list for an empty scope
    // setting is put back before another test reads it.
    setOAuthScopes(driveScopes(""));
    FakeDriveTest::TearDown();
  }
  // One step; the error's message in Error when it fails.
  fs::ConfigOut Step(std::string state, std::string result = "") {
    auto out = Config(ctx_, "gd", settings_, fs::ConfigIn{std::move(state), std::move(result)});
    if (!out) {
      fs::ConfigOut failed;
      // Config has no state of this name, so a failure can't be mistaken for the end of the
      // dialogue, where State is empty.
      failed.State = "(failed)";
      failed.Error = out.error().Message();
      return failed;
    }
    return *out;
  }
  // Flattens the offered answers to "value=help", such as "true=Yes", so that one comparison
  // covers values, texts and their order. A result without a question gives an empty list.
  static std::vector<std::string> Choices(const fs::ConfigOut& out) {
    std::vector<std::string> v;
    if (out.Option) {
      for (const auto& e : out.Option->Examples) v.push_back(e.Value + "=" + e.Help);
    }
    return v;
  }

  Simple settings_;
};

// The states and answers of the step, one table.
TEST_F(DriveConfigTest, StatesAndAnswers) {
  // Added once for the whole table. The listing row expects the two in this order, and the row
  // that chooses a drive answers with t2.
  const std::string t1 = drive_.AddSharedDrive("Photos");
  const std::string t2 = drive_.AddSharedDrive("Films");
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    std::string state, result;
    // Runs right after the step and captures the fixture by reference, so it sees settings_ and
    // the request log just as the step left them.
    std::function<void(const fs::ConfigOut&)> check;
  } cases[] = {
      {"appfolder scope", {{"scope", "drive.appfolder"}}, "", "",
       [&](const fs::ConfigOut& out) {
         EXPECT_EQ(out.State, "teamdrive");
         EXPECT_TRUE(out.OAuth.has_value());
         EXPECT_EQ(settings_.Get("root_folder_id"), "appDataFolder");
         EXPECT_EQ(oauthConfig().Scopes, std::vector<std::string>{std::string(kScopePrefix) + "drive.appfolder"});
       }},
      {"file scope", {{"scope", "drive.file, drive.metadata.readonly"}}, "", "",
       [&](const fs::ConfigOut& out) {
         EXPECT_TRUE(out.OAuth.has_value());
         // The key must be absent, not merely empty: the start state writes it only for the
         // appfolder scope.
         EXPECT_FALSE(settings_.Get("root_folder_id"));
         // The setting is split at the comma and the space after it is dropped, so "drive.file,
         // drive.metadata.readonly" becomes two full scopes.
         EXPECT_EQ(oauthConfig().Scopes, (std::vector<std::string>{std::string(kScopePrefix) + "drive.file",
                                                                    std::string(kScopePrefix) + "drive.metadata.readonly"}));
       }},
      {"service account skips the sign-in", {{"service_account_file", "/nowhere/sa.json"}}, "", "",
       [&](const fs::ConfigOut& out) {
         EXPECT_EQ(out.State, "teamdrive");
         // The step looks only at whether the service account setting is empty, so the path need
         // not lead to a file.
         EXPECT_FALSE(out.OAuth.has_value());
         EXPECT_FALSE(out.Option);
       }},
      {"environment credentials skip the sign-in", {{"env_auth", "true"}}, "", "",
       [&](const fs::ConfigOut& out) { EXPECT_FALSE(out.OAuth.has_value()); }},
      {"asked without a shared drive", {}, "teamdrive", "",
       [&](const fs::ConfigOut& out) {
         EXPECT_EQ(out.State, "teamdrive_ok");
         ASSERT_TRUE(out.Option);
         EXPECT_EQ(out.Option->Name, "config_change_team_drive");
         EXPECT_EQ(out.Option->Help, "Configure this as a Shared Drive (Team Drive)?\n");
         EXPECT_EQ(out.Option->Default.String(), "false");
         EXPECT_TRUE(out.Option->Exclusive);
         EXPECT_EQ(Choices(out), (std::vector<std::string>{"true=Yes", "false=No"}));
       }},
      {"asked with a shared drive", {{"team_drive", "0AXYZ"}}, "teamdrive", "",
       [&](const fs::ConfigOut& out) {
         EXPECT_EQ(out.State, "teamdrive_change");
         ASSERT_TRUE(out.Option);
         EXPECT_EQ(out.Option->Help, "Change current Shared Drive (Team Drive) ID \"0AXYZ\"?\n");
       }},
      {"keeping the shared drive", {{"team_drive", "0AXYZ"}}, "teamdrive_change", "false",
       [&](const fs::ConfigOut& out) {
         EXPECT_EQ(out.State, "");
         // Answering no to a change returns before anything is written or listed, so the old ID
         // stays.
         EXPECT_EQ(settings_.Get("team_drive"), "0AXYZ");
         EXPECT_EQ(drive_.Count("drives.list"), 0);
       }},
      {"no shared drive wanted", {}, "teamdrive_ok", "false",
       [&](const fs::ConfigOut& out) {
         EXPECT_EQ(out.State, "");
         EXPECT_FALSE(out.Option);
         // Unlike keeping a drive, declining one writes the key, with an empty value.
         EXPECT_EQ(settings_.Get("team_drive"), "");
         EXPECT_EQ(drive_.Count("drives.list"), 0);
       }},
      {"a shared drive wanted", {}, "teamdrive_ok", "true",
       [&](const fs::ConfigOut& out) { EXPECT_EQ(out.State, "teamdrive_config"); }},
      {"another shared drive wanted", {{"team_drive", "0AXYZ"}}, "teamdrive_change", "true",
       [&](const fs::ConfigOut& out) { EXPECT_EQ(out.State, "teamdrive_config"); }},
      {"the drives offered", {{"token", TokenJSON()}}, "teamdrive_config", "",
       [&](const fs::ConfigOut& out) {
         EXPECT_EQ(out.State, "teamdrive_final");
         ASSERT_TRUE(out.Option);
         EXPECT_EQ(out.Option->Name, "config_team_drive");
         EXPECT_EQ(out.Option->Help, "Shared Drive");
         // The id comes first because it is the answer handed to teamdrive_final; the name is only
         // the text shown, so drives with the same name stay distinct.
         EXPECT_EQ(Choices(out), (std::vector<std::string>{t1 + "=Photos", t2 + "=Films"}));
       }},
      {"a drive chosen", {{"root_folder_id", "appDataFolder"}}, "teamdrive_final", t2,
       [&](const fs::ConfigOut& out) {
         EXPECT_EQ(out.State, "");
         EXPECT_EQ(settings_.Get("team_drive"), t2);
         // The row starts with appDataFolder here, which shows that choosing a drive clears it.
         EXPECT_EQ(settings_.Get("root_folder_id"), "");
       }},
      {"an unknown state", {}, "bogus", "",
       [&](const fs::ConfigOut& out) { EXPECT_EQ(out.Error, "unknown state \"bogus\""); }},
      {"settings that do not parse", {{"list_chunk", "many"}}, "teamdrive", "",
       [&](const fs::ConfigOut& out) {
         // Settings are parsed before the state is looked at, so a bad list_chunk fails even a
         // step that has no use for it.
         EXPECT_EQ(out.State, "(failed)");
         EXPECT_TRUE(out.Error.starts_with("couldn't parse config into struct: ")) << out.Error;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets fresh settings and an empty request log, so its checks concern its own step.
    // The scope list is not reset between rows; the rows that check it go through the start state,
    // which sets it.
    settings_ = Simple();
    settings_.Set("type", "drive");
    for (const auto& [k, v] : c.settings) settings_.Set(k, v);
    drive_.ClearLog();
    c.check(Step(c.state, c.result));
  }

  // No shared drives: a message, and the dialogue ends.
  drive_.Reset();
  settings_ = Simple();
  settings_.Set("type", "drive");
  settings_.Set("token", TokenJSON());
  fs::ConfigOut none = Step("teamdrive_config");
  EXPECT_EQ(none.Error, "No Shared Drives found in your account");
  EXPECT_EQ(none.State, "");
  // A listing that fails ends it with the error.
  drive_.AddFault({.route = "drives.list", .status = 400});
  // The settings are those of the empty listing, so the injected fault is the only difference, and
  // the result is now a failure instead of a message.
  fs::ConfigOut failed = Step("teamdrive_config");
  EXPECT_EQ(failed.State, "(failed)");
  EXPECT_TRUE(failed.Error.starts_with("listing Team Drives failed: ")) << failed.Error;
}

// The start state replaces the scope list while remotes are made: every
// reader gets one whole list.
TEST_F(DriveConfigTest, ScopesReplacedWhileRead) {
  // The reader may run before the first write, so the list in force when the test starts has to be
  // one of these two as well.
  const std::vector<std::string> full{std::string(kScopePrefix) + "drive"};
  const std::vector<std::string> file{std::string(kScopePrefix) + "drive.file"};
  // Joined on every way out of the test.
  std::jthread reader([&] {
    for (int i = 0; i < 300; i++) {
      // Copied into a local, so that the comparison and the failure message speak of the same
      // read.
      auto scopes = oauthConfig().Scopes;
      EXPECT_TRUE(scopes == full || scopes == file) << strfmt::Join(scopes, ",");
    }
  });
  for (int i = 0; i < 300; i++) {
    Simple m;
    // Alternates the list so that the reader meets real changes: i = 0 sets full, i = 1 sets file,
    // i = 2 sets full again.
    m.Set("scope", i % 2 ? "drive.file" : "drive");
    ASSERT_TRUE(Config(ctx_, "gd", m, fs::ConfigIn{}));
  }
  reader.join();
}

// The whole dialogue through config/create and its continuations: the
// sign-in against the fake provider through the local redirect server, the
// token saved, then a shared drive chosen.
TEST_F(DriveConfigTest, CreateWithSignInAndSharedDrive) {
  testing::FakeOAuth provider;
  Endpoints e = GetEndpoints();
  e.AuthURL = provider.AuthURL();
  e.TokenURL = provider.TokenURL();
  SetEndpoints(e);
  // The fake Drive has to know the token that the provider hands out, since the shared drives are
  // listed with it after the sign-in.
  drive_.AddAccessToken("at-1", time::SystemClock().Now().Add(1000 * time::Hour));
  const std::string team = drive_.AddSharedDrive("Family");

  fs::config::Startup({});
  ASSERT_FALSE(fs::config::SetConfigPath(""));
  auto data = fs::config::NewDefaultStorage();
  // The test keeps its own handle in data, to read back what the calls saved.
  fs::config::SetData(data);
  lib::oauthutil::InstallConfigOAuth();
  const std::string savedBind = lib::oauthutil::bindAddress;
  // A free port is picked for each run, so that one already in use does not stop the redirect
  // server.
  lib::oauthutil::bindAddress = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto savedOpen = lib::oauthutil::OpenBrowserHook;
  std::thread browser;
  int pageStatus = 0;
  // Stands in for the user's browser. The page is fetched on a separate thread so that the hook
  // can return at once and the sign-in can go on while the request runs.
  lib::oauthutil::OpenBrowserHook = [&](std::string_view link) {
    // The link is copied because the view may not outlive the hook's call, while the thread does.
    browser = std::thread([&, url = std::string(link)] {
      auto client = fs::fshttp::NewClient(context::Background());
      auto resp = client->Do(context::Background(), fs::fshttp::Request("GET", url));
      pageStatus = resp ? (*resp)->StatusCode : -1;
      if (resp) (void)io::ReadAll(*(*resp)->Body);
    });
    return Error();
  };

  // Makes one config/create call and returns the next state with the name of the question asked,
  // each empty when there is none. Without a state it opens the dialogue; with one it continues,
  // so call({}, s1, "true") answers the question that came with s1.
  auto call = [&](fs::rc::Params opt, std::string state = "", std::string result = "") {
    opt["nonInteractive"] = true;
    if (!state.empty()) {
      opt["continue"] = true;
      opt["state"] = state;
      opt["result"] = result;
    }
    auto out = fs::rc::Calls().Get("config/create")->Fn(
        ctx_, {{"name", "family"}, {"type", "drive"}, {"parameters", fs::rc::Params{{"scope", "drive"}}},
               {"opt", std::move(opt)}});
    EXPECT_TRUE(out) << out.error().Message();
    // After a failed call the empty parameters give two empty strings, so the test records the
    // failure and carries on.
    fs::rc::Params p = out ? *out : fs::rc::Params();
    const fs::rc::Value* name = p["Option"].AsParams() ? &(*p["Option"].AsParams())["Name"] : nullptr;
    return std::pair<std::string, std::string>{p["State"].AsString() ? *p["State"].AsString() : "",
                                               name && name->AsString() ? *name->AsString() : ""};
  };
  auto [s1, q1] = call({});
  EXPECT_EQ(q1, "config_is_local");
  // The whole sign-in happens inside this call, which comes back with the shared drive question
  // already.
  auto [s2, q2] = call({}, s1, "true");
  // The thread writes pageStatus without a lock, so it is joined before the value is read. If the
  // hook never ran there is no thread, and join would throw.
  if (browser.joinable()) browser.join();
  EXPECT_EQ(pageStatus, 200);
  EXPECT_EQ(q2, "config_change_team_drive");
  // The code has made the full trip: from the provider through the redirect to the token request.
  EXPECT_EQ(provider.LastForm()["code"], testing::FakeOAuth::Code());
  // The token is saved while the dialogue is still open, as the next step needs it to list the
  // drives.
  auto token = data->GetValue("family", "token");
  ASSERT_TRUE(token);
  EXPECT_NE(token->find("\"access_token\":\"at-1\""), std::string::npos) << *token;
  auto [s3, q3] = call({}, s2, "true");
  EXPECT_EQ(q3, "config_team_drive");
  auto [s4, q4] = call({}, s3, team);
  EXPECT_EQ(s4, "");
  EXPECT_EQ(data->GetValue("family", "team_drive"), team);
  EXPECT_EQ(data->GetValue("family", "root_folder_id").value_or(""), "");

  // The hook captures locals of this test by reference, so it must not stay installed after they
  // are gone.
  lib::oauthutil::OpenBrowserHook = savedOpen;
  lib::oauthutil::bindAddress = savedBind;
  lib::oauthutil::ForgetHeldTokens();
  fs::config::SetData(fs::config::NewDefaultStorage());
}

}  // namespace
}  // namespace ferrow::backend::drive
