// The configuration wizard, step by step against the fake Graph service.
#include <gtest/gtest.h>

#include "backend/onedrive/fake_remote_test.h"
#include "backend/onedrive/onedrive.h"
#include "fs/configmap.h"
#include "testing/fake_graph.h"
#include "testing/log_capture.h"

namespace ferrow::backend::onedrive {
namespace {

using Simple = fs::config::configmap::Simple;

// Tests enter the wizard at a chosen state with a chosen answer and check what Config hands back:
// the next state, the question and its choices, or the reason for a return to the menu. Steps
// share no position of their own, so a test can start anywhere; what carries over is the settings
// map, in which one step finds what an earlier one stored, and the drives and sites set up in the
// fake service. Where the requests matter, the service's log is cleared just before the steps
// under test.
class WizardTest : public GraphRemoteTest {
 protected:
  // The base is set up before graph_ is asked for the token. With a token in the settings, steps
  // that query the service can run without going through OAuth first.
  void SetUp() override {
    GraphRemoteTest::SetUp();
    settings_.Set("type", "onedrive");
    settings_.Set("token", graph_.TokenJSON());
  }

  // An error from Config is recorded without ending the test, which goes on with an empty
  // ConfigOut. A test that expects Config itself to fail has to call it directly.
  fs::ConfigOut Step(std::string state, std::string result = "") {
    auto out = Config(context::Background(), "od", settings_, fs::ConfigIn{std::move(state), std::move(result)});
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? *out : fs::ConfigOut{};
  }

  // The values of the question's choices.
  static std::vector<std::string> Choices(const fs::ConfigOut& out) {
    // The service's or wizard's order is kept, so comparisons check order too. A step without a
    // question gives an empty list, just as a question without choices does.
    std::vector<std::string> v;
    if (out.Option) {
      for (const auto& e : out.Option->Examples) v.push_back(e.Value);
    }
    return v;
  }

  Simple settings_;
};

TEST_F(WizardTest, StartAndConnectionType) {
  fs::ConfigOut start = Step("");
  EXPECT_EQ(start.State, "choose_type");
  EXPECT_TRUE(start.OAuth.has_value());
  fs::ConfigOut type = Step("choose_type");
  EXPECT_EQ(type.State, "choose_type_done");
  ASSERT_TRUE(type.Option);
  EXPECT_EQ(type.Option->Name, "config_type");
  EXPECT_EQ(Choices(type), (std::vector<std::string>{"onedrive", "sharepoint", "url", "search", "driveid", "siteid",
                                                     "path"}));
  // The chosen value becomes the name of the next state, so each value offered above needs a state
  // of the same name.
  EXPECT_EQ(Step("choose_type_done", "search").State, "search");
  // An unknown state is an error of Config, unlike a failed query, which gives a normal result
  // with Error filled in.
  auto unknown = Config(context::Background(), "od", settings_, fs::ConfigIn{"bogus", ""});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown state \"bogus\"");
}

TEST_F(WizardTest, PersonalDrivesWithTheMainDriveAppended) {
  const std::string mine = graph_.DefaultDriveID();
  const std::string other = graph_.AddDrive("personal", "Backup");
  // With the main drive left out of the listing, the wizard must fetch it separately and append
  // it, hence other before mine.
  graph_.SetMeDriveListed(false);
  testing::LogCapture logs;
  fs::ConfigOut out = Step("onedrive");
  EXPECT_EQ(out.State, "driveid_final");
  ASSERT_TRUE(out.Option);
  EXPECT_EQ(out.Option->Name, "config_driveid");
  EXPECT_EQ(Choices(out), (std::vector<std::string>{other, mine}));
  EXPECT_EQ(out.Option->Examples[0].Help, "Backup (personal)");
  EXPECT_TRUE(logs.Has("DEBUG: Adding " + mine + " to drives list from /me/drive"));
  // Once listed, the main drive keeps its listed place and is not added a second time.
  graph_.SetMeDriveListed(true);
  EXPECT_EQ(Choices(Step("onedrive")), (std::vector<std::string>{mine, other}));
  // Nothing is stored before a drive is confirmed.
  EXPECT_EQ(settings_.Get("drive_id").value_or(""), "");
}

TEST_F(WizardTest, SitesByRootIdentifierURLAndPath) {
  const std::string docs = graph_.AddDrive("documentLibrary", "Documents");
  const std::string hr = graph_.AddDrive("documentLibrary", "HR files");
  graph_.AddSite("site-hr", "Human Resources", "https://contoso.sharepoint.com/sites/hr", "/sites/hr", {hr});
  graph_.AddSite("site-eng", "Engineering", "https://contoso.sharepoint.com/teams/eng", "/teams/eng", {docs, hr});

  EXPECT_EQ(Choices(Step("sharepoint")), (std::vector<std::string>{graph_.DefaultDriveID()}));
  EXPECT_EQ(Choices(Step("siteid_end", "site-eng")), (std::vector<std::string>{docs, hr}));
  // Only the three steps below are counted: each looks up the site by path, then lists its drives,
  // giving six requests with the lookups at 0, 2 and 4.
  graph_.ClearLog();
  EXPECT_EQ(Choices(Step("url_end", "https://contoso.sharepoint.com/sites/hr")), (std::vector<std::string>{hr}));
  // A bare site name is looked up as /sites/hr, the same target as the full URL gives.
  EXPECT_EQ(Choices(Step("url_end", "hr")), (std::vector<std::string>{hr}));
  EXPECT_EQ(Choices(Step("path_end", "/teams/eng")), (std::vector<std::string>{docs, hr}));
  auto t = Targets();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], "/v1.0/sites/root:/sites/hr");
  EXPECT_EQ(t[1], "/v1.0/sites/site-hr/drives");
  EXPECT_EQ(t[2], "/v1.0/sites/root:/sites/hr");
  EXPECT_EQ(t[4], "/v1.0/sites/root:/teams/eng");
  // A failed lookup leads back to the menu with the reason in Error, so the user can choose
  // another way.
  fs::ConfigOut missing = Step("path_end", "/teams/none");
  EXPECT_EQ(missing.State, "choose_type");
  EXPECT_TRUE(missing.Error.starts_with("Failed to query available site by relative path: ")) << missing.Error;

  fs::ConfigOut ask = Step("siteid");
  EXPECT_EQ(ask.State, "siteid_end");
  EXPECT_EQ(ask.Option->Name, "config_siteid");
  EXPECT_TRUE(ask.Option->Required);
  EXPECT_EQ(Step("url").Option->Name, "config_site_url");
  EXPECT_EQ(Step("path").Option->Name, "config_sharepoint_url");
}

TEST_F(WizardTest, ExplicitDriveIdentifier) {
  settings_.Set("drive_id", "before");
  fs::ConfigOut ask = Step("driveid");
  EXPECT_EQ(ask.State, "driveid_end");
  ASSERT_TRUE(ask.Option);
  EXPECT_EQ(ask.Option->Name, "config_driveid_fixed");
  EXPECT_EQ(ask.Option->Default.String(), "before");
  // The empty log after the next step shows that a typed identifier is offered without asking the
  // service; X1 was never added as a drive.
  graph_.ClearLog();
  fs::ConfigOut out = Step("driveid_end", "X1");
  EXPECT_TRUE(graph_.Log().empty());
  EXPECT_EQ(Choices(out), (std::vector<std::string>{"X1"}));
  EXPECT_EQ(out.Option->Examples[0].Help, "Chosen Drive ID (drive)");
}

TEST_F(WizardTest, SearchTermsAndFailures) {
  graph_.AddSite("s1", "R & D team", "https://contoso.sharepoint.com/sites/rd", "/sites/rd", {});
  graph_.AddSite("s2", "Human Resources", "https://contoso.sharepoint.com/sites/hr", "/sites/hr", {});
  fs::ConfigOut none = Step("search_end", "nothing");
  EXPECT_EQ(none.State, "choose_type");
  EXPECT_EQ(none.Error, "search for \"nothing\" returned no results");

  fs::ConfigOut found = Step("search_end", "resources");
  EXPECT_EQ(found.State, "search_sites");
  EXPECT_EQ(found.Option->Name, "config_site");
  EXPECT_EQ(Choices(found), (std::vector<std::string>{"s2"}));
  EXPECT_EQ(found.Option->Examples[0].Help, "Human Resources (https://contoso.sharepoint.com/sites/hr)");

  // A term with a blank and "&" is one search value, as typed.
  graph_.ClearLog();
  fs::ConfigOut rd = Step("search_end", "R & D");
  EXPECT_EQ(Choices(rd), (std::vector<std::string>{"s1"}));
  ASSERT_EQ(graph_.Log().size(), 1u);
  // Left unescaped, "&" would end the search parameter and the service would see only "R ".
  EXPECT_EQ(graph_.Log()[0].target, "/v1.0/sites?search=R+%26+D");
  EXPECT_EQ(graph_.Log()[0].status, 200);
  // An unescaped "#" would cut the term to "a", a letter both site names contain; no choices means
  // that the whole term was searched.
  EXPECT_EQ(Choices(Step("search_end", "a#b")), std::vector<std::string>{});

  graph_.AddFault({.method = "GET", .path = "/v1.0/sites", .status = 500});
  fs::ConfigOut failed = Step("search_end", "x");
  EXPECT_EQ(failed.State, "choose_type");
  EXPECT_TRUE(failed.Error.starts_with("Failed to query available sites: ")) << failed.Error;
  graph_.AddFault({.method = "GET", .path = "/v1.0/me/drives", .status = 503});
  fs::ConfigOut drives = Step("onedrive");
  EXPECT_EQ(drives.State, "choose_type");
  EXPECT_TRUE(drives.Error.starts_with("Failed to query available drives: ")) << drives.Error;
  EXPECT_EQ(Step("search").Option->Name, "config_search_term");
}

TEST_F(WizardTest, FinalDriveStoredThenConfirmed) {
  const std::string d = graph_.DefaultDriveID();
  fs::ConfigOut bad = Step("driveid_final", "nosuchdrive");
  EXPECT_EQ(bad.State, "choose_type");
  EXPECT_TRUE(bad.Error.starts_with("Failed to query root for drive \"nosuchdrive\": ")) << bad.Error;
  // The drive's root is queried before anything is stored, so a failed query leaves the settings
  // untouched.
  EXPECT_EQ(settings_.Get("drive_id").value_or(""), "");

  fs::ConfigOut ok = Step("driveid_final", d);
  EXPECT_EQ(ok.State, "driveid_final_end");
  ASSERT_TRUE(ok.Option);
  EXPECT_EQ(ok.Option->Name, "config_drive_ok");
  EXPECT_NE(ok.Option->Help.find("Drive OK?\n\nFound drive \"root\" of type \"personal\"\nURL: "), std::string::npos)
      << ok.Option->Help;
  // Drive and type are written before the user confirms, and a "false" answer below does not undo
  // them.
  EXPECT_EQ(settings_.Get("drive_id"), d);
  EXPECT_EQ(settings_.Get("drive_type"), "personal");

  fs::ConfigOut again = Step("driveid_final_end", "false");
  EXPECT_EQ(again.State, "choose_type");
  EXPECT_EQ(settings_.Get("drive_id"), d);  // kept as just written
  fs::ConfigOut done = Step("driveid_final_end", "true");
  // An empty state with no question ends the wizard.
  EXPECT_EQ(done.State, "");
  EXPECT_FALSE(done.Option);
}

}  // namespace
}  // namespace ferrow::backend::onedrive
