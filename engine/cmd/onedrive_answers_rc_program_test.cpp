// Not on Windows: the remote-control calls go through a curl child (lib/http/server's helpers)
// The built ferrow against the fake-graph program through its
// remote-control calls: quota figures out of range, and a drive type no
// configuration file can hold.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/onedrive_answers_program_testing.h"
#include "cmd/rc_program_testing.h"

#ifdef FERROW_FAKEGRAPH_PROGRAM

namespace ferrow::cmd {
namespace {

// Quota figures that are negative, or too large for 64 bits, are unknown.
TEST_F(OneDriveAnswersProgramTest, QuotaFiguresOutOfRange) {
  std::vector<std::string> env = RemoteEnv("OD", shared_->drive, shared_->type);
  env.push_back("FERROW_CONFIG=" + (shared_->dir / "none.conf").string());
  env.push_back("FERROW_TEST_ONEDRIVE_ENDPOINT=" + shared_->url);
  RcProgram rc({"--rc-no-auth"}, env);
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const std::string quota = R"({"id":")" + shared_->drive + R"(","driveType":"personal","quota":)"
                            R"({"total":1000,"used":-2,"remaining":18446744073709551615,"deleted":5}})";
  Fault({{"method", "GET"}, {"path", "/v1.0/drives/" + shared_->drive}, {"status", 200}, {"body", quota},
         {"times", -1}});
  Reply about = rc.Post("operations/about?fs=od:");
  ASSERT_EQ(about.status, 200) << about.body;
  EXPECT_EQ(json::parse(about.body), (json{{"total", 1000}, {"trashed", 5}})) << about.body;
}

// The sign-in wizard, run through the remote-control calls, refuses a
// drive type that is no drive type; what it stored reads back in a new
// run of the program.
TEST_F(OneDriveAnswersProgramTest, WizardRefusesAnOddDriveType) {
  const stdfs::path conf = shared_->dir / "wizard.conf";
  const std::vector<std::string> env{"FERROW_CONFIG=" + conf.string(),
                                     "FERROW_TEST_ONEDRIVE_ENDPOINT=" + shared_->url};
  struct Case {
    std::string type;
    bool stored;
  };
  for (const Case& c : {Case{"personal\n\"\"\"\n[evil]\ntype = local", false}, Case{"personal", true}}) {
    SCOPED_TRACE(c.type);
    stdfs::remove(conf);
    Control("DELETE", "/_fake/faults");
    json root = json::parse(Graph("GET", "/root")->body);
    root["parentReference"]["driveType"] = c.type;
    Fault({{"method", "GET"}, {"path", "/v1.0/drives/" + shared_->drive + "/root"}, {"status", 200},
           {"body", root.dump()}, {"times", -1}});
    RcProgram rc({"--rc-no-auth"}, env);
    ASSERT_FALSE(rc.URL().empty()) << rc.Log();
    const std::map<std::string, std::string> answers{{"config_refresh_token", "false"},
                                                     {"config_type", "driveid"},
                                                     {"config_driveid_fixed", shared_->drive},
                                                     {"config_driveid", shared_->drive},
                                                     {"config_drive_ok", "true"}};
    json call = {{"name", "od"},
                 {"type", "onedrive"},
                 {"parameters", {{"token", shared_->token}}},
                 {"opt", {{"nonInteractive", true}}}};
    Reply step = rc.Post("config/create", {"-H", "Content-Type: application/json", "-d", call.dump()});
    std::string errors;
    for (int i = 0; i < 10 && step.status == 200; ++i) {
      json out = json::parse(step.body);
      errors += out.value("Error", "");
      const std::string state = out.value("State", "");
      if (state.empty() || !errors.empty()) break;
      const std::string option = out["Option"].value("Name", "");
      ASSERT_TRUE(answers.contains(option)) << step.body;
      json next = {{"name", "od"},
                   {"parameters", json::object()},
                   {"opt", {{"nonInteractive", true}, {"continue", true}, {"state", state},
                            {"result", answers.at(option)}}}};
      step = rc.Post("config/update", {"-H", "Content-Type: application/json", "-d", next.dump()});
    }
    ASSERT_EQ(step.status, 200) << step.body;
    EXPECT_EQ(rc.Stop(), 0);
    EXPECT_EQ(errors.find("Failed to query root for drive") != std::string::npos, !c.stored) << errors;

    // A new run reads the file whole.
    RcProgram again({"--rc-no-auth"}, env);
    ASSERT_FALSE(again.URL().empty()) << again.Log();
    Reply remotes = again.Post("config/listremotes");
    ASSERT_EQ(remotes.status, 200) << remotes.body << again.Log();
    EXPECT_EQ(json::parse(remotes.body)["remotes"], json::array({"od"})) << remotes.body;
    Reply dumped = again.Post("config/get?name=od");
    ASSERT_EQ(dumped.status, 200) << dumped.body;
    json got = json::parse(dumped.body);
    EXPECT_EQ(got.value("drive_type", ""), c.stored ? c.type : "") << dumped.body;
    EXPECT_EQ(got.value("drive_id", ""), c.stored ? shared_->drive : "") << dumped.body;
  }
}

}  // namespace
}  // namespace ferrow::cmd

#endif
