// The built ferrow against the fake-graph program when the service's
// answers are odd: a delta feed that names a moved folder before its new
// parent, a folder creation whose answer is lost, upload URLs on another
// origin, deeply nested lists, figures out of range, a Retry-After no
// wait can hold, and a drive type no configuration file can hold.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/fake_graph_program_testing.h"
#include "cmd/rc_program_testing.h"

#ifdef FERROW_FAKEGRAPH_PROGRAM

namespace ferrow::cmd {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// A list nested depth levels deep: "[[[...]]]".
std::string NestedLists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class OneDriveAnswersProgramTest : public FakeGraphProgramTest {
 protected:
  static void SetUpTestSuite() {
    MakeFolder("ferrow-od-answers");
    Write(Seed() / "list" / "a.txt", "a");
    StartProgram();
  }
  void SetUp() override {
    Control("DELETE", "/_fake/faults");
    Control("DELETE", "/_fake/log");
  }

  static process::Output Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    for (auto& e : RemoteEnv("OD", shared_->drive, shared_->type)) env.push_back(std::move(e));
    return RunFerrow(std::move(args), env);
  }
  static std::string Control(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c(shared_->url);
    auto r = method == "POST" ? c.Post(path, body, "application/json")
                              : method == "GET" ? c.Get(path) : c.Delete(path);
    EXPECT_TRUE(r) << path;
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return r->body;
  }
  static void Fault(const json& rule) { Control("POST", "/_fake/faults", rule.dump()); }
  static json Log() { return json::parse(Control("GET", "/_fake/log")); }
  // A Graph request as a client of the fake makes it.
  static httplib::Result Graph(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c(shared_->url);
    c.set_bearer_token_auth(json::parse(shared_->token)["access_token"].get<std::string>());
    const std::string target = "/v1.0/drives/" + shared_->drive + path;
    if (method == "PATCH") return c.Patch(target, body, "application/json");
    return c.Get(target);
  }
  static std::string ItemID(const std::string& path) {
    auto r = Graph("GET", "/root:/" + path);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r && r->status == 200 ? json::parse(r->body)["id"].get<std::string>() : "";
  }
  // A local folder of this test's own with files (path, content).
  static stdfs::path Local(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const stdfs::path dir = shared_->dir / name;
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    for (const auto& [p, data] : files) Write(dir / p, data);
    return dir;
  }
};

// Folder B, made before folder A and then moved into it, comes before its
// new parent in the delta feed: the listing through the feed still holds
// B with everything below it, and a mirror made through it keeps them.
TEST_F(OneDriveAnswersProgramTest, DeltaFeedWithAFolderBeforeItsParent) {
  const stdfs::path b = Local("moved-b", {{"f.txt", "f"}, {"C/g.txt", "g"}});
  const stdfs::path a = Local("moved-a", {{"a.txt", "a"}});
  ASSERT_EQ(Run({"copy", b.string(), "od:moved/B"}).status.code, 0);
  ASSERT_EQ(Run({"copy", a.string(), "od:moved/A"}).status.code, 0);
  auto moved = Graph("PATCH", "/items/" + ItemID("moved/B"),
                     json{{"parentReference", {{"id", ItemID("moved/A")}}}}.dump());
  ASSERT_TRUE(moved && moved->status == 200) << (moved ? moved->body : "no answer");

  const std::vector<std::string> want{"A/", "A/B/", "A/B/C/", "A/B/C/g.txt", "A/B/f.txt", "A/a.txt"};
  auto walked = Run({"lsf", "-R", "od:moved"});
  ASSERT_EQ(walked.status.code, 0) << walked.stderr_data;
  EXPECT_EQ(Lines(walked.stdout_data), want);
  auto delta = Run({"lsf", "-R", "--fast-list", "--onedrive-delta", "od:moved"});
  ASSERT_EQ(delta.status.code, 0) << delta.stderr_data;
  EXPECT_EQ(Lines(delta.stdout_data), want);

  const stdfs::path mirror = shared_->dir / "moved-mirror";
  stdfs::remove_all(mirror);
  ASSERT_EQ(Run({"sync", "od:moved", mirror.string()}).status.code, 0);
  auto again = Run({"sync", "od:moved", mirror.string(), "--fast-list", "--onedrive-delta"});
  ASSERT_EQ(again.status.code, 0) << again.stderr_data;
  EXPECT_TRUE(stdfs::exists(mirror / "A" / "B" / "f.txt"));
  EXPECT_TRUE(stdfs::exists(mirror / "A" / "B" / "C" / "g.txt"));
}

// The service makes the folder but its answer is lost: the retried
// creation is refused with "nameAlreadyExists", and the folder made by
// the first attempt is used.
TEST_F(OneDriveAnswersProgramTest, FolderMadeByALostAttempt) {
  const stdfs::path src = Local("lost-mkdir", {{"x.txt", "x"}});
  Fault({{"method", "POST"}, {"path", "/v1.0/drives/*/items/*/children"}, {"perform", true}, {"drop", true}});
  auto out = Run({"copy", src.string(), "od:lost-mkdir", "--retries", "1"});
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  auto listed = Run({"lsf", "-R", "od:lost-mkdir"});
  EXPECT_EQ(Lines(listed.stdout_data), std::vector<std::string>{"x.txt"});
  int creates = 0;
  for (const auto& e : Log()) creates += e["method"] == "POST" && e["target"].get<std::string>().ends_with("/children");
  EXPECT_EQ(creates, 2);
}

// Upload URLs lie on another origin than the API: the position read after
// a 416, and the cancel of a failed upload, go there without the token as
// the fragments do.
TEST_F(OneDriveAnswersProgramTest, NoTokenToTheUploadOrigin) {
  const std::string data = Random(1 << 20, 7);
  const stdfs::path src = Local("upload-origin", {{"big.bin", data}});
  const std::string fragment = "/upload/*";
  struct Case {
    const char* name;
    std::vector<json> faults;
    bool ok;
    const char* request;  // the request that must reach the upload origin
  };
  const std::vector<Case> cases{
      {"position after a 416",
       {{{"method", "PUT"}, {"path", fragment}, {"after", 1}, {"status", 416}, {"store", 1000}}},
       true,
       "GET"},
      {"cancel after a bad position",
       {{{"method", "PUT"}, {"path", fragment}, {"after", 1}, {"status", 416}},
        {{"method", "GET"}, {"path", fragment}, {"status", 200}, {"body", R"({"nextExpectedRanges":["0-5","7-"]})"}}},
       false,
       "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("DELETE", "/_fake/faults");
    Control("DELETE", "/_fake/log");
    for (const auto& f : c.faults) Fault(f);
    auto out = Run({"copyto", (src / "big.bin").string(), std::string("od:upload-origin/") + c.name + ".bin",
                    "--onedrive-chunk-size", "320k", "--retries", "1", "--low-level-retries", "2"});
    EXPECT_EQ(out.status.code == 0, c.ok) << out.stderr_data;
    bool reached = false;
    for (const auto& e : Log()) {
      if (!e["target"].get<std::string>().starts_with("/upload/")) continue;
      EXPECT_FALSE(e["authorization"].get<bool>()) << e.dump();
      reached = reached || (e["method"] == c.request && e["status"].get<int>() / 100 == 2);
    }
    EXPECT_TRUE(reached) << Log().dump();
    if (c.ok) {
      auto back = Run({"cat", std::string("od:upload-origin/") + c.name + ".bin"});
      EXPECT_TRUE(back.stdout_data == data);
    }
  }
}

// A list nested far deeper than any record is refused as a bad answer of
// its request; the program neither crashes nor lists anything.
TEST_F(OneDriveAnswersProgramTest, DeeplyNestedListsAreRefused) {
  const std::string deep = NestedLists(50000);
  struct Case {
    const char* name;
    json fault;
    std::vector<std::string> args;
    const char* message;
    bool fails = true;  // a metadata read that fails only logs
  };
  const std::vector<Case> cases{
      {"children",
       {{"method", "GET"}, {"path", "/v1.0/drives/*/items/*/children"}, {"status", 200},
        {"body", R"({"value":)" + deep + "}"}},
       {"lsf", "od:list"},
       "couldn't list files"},
      {"delta feed",
       {{"method", "GET"}, {"path", "/v1.0/drives/*/root/delta"}, {"status", 200},
        {"body", R"({"value":)" + deep + "}"}},
       {"lsf", "-R", "--fast-list", "--onedrive-delta", "od:list"},
       "couldn't list files"},
      {"permissions",
       {{"method", "GET"}, {"path", "/v1.0/drives/*/items/*/permissions"}, {"status", 200},
        {"body", R"({"value":[{"roles":)" + deep + "}]}"}},
       {"copy", "-M", "--onedrive-metadata-permissions", "read", "od:list", (shared_->dir / "deep-read").string()},
       "failed to get permissions",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("DELETE", "/_fake/faults");
    Fault(c.fault);
    auto out = Run(c.args);
    EXPECT_EQ(out.status.signal, 0) << out.stderr_data.substr(0, 2000);
    if (c.fails) {
      EXPECT_NE(out.status.code, 0);
    }
    EXPECT_NE(out.stderr_data.find(c.message), std::string::npos) << out.stderr_data.substr(0, 2000);
  }
  // Permissions given as metadata to write are read the same way (the
  // single PUT writes the metadata of the options).
  const stdfs::path src = Local("deep-perms", {{"p.txt", "p"}});
  Control("DELETE", "/_fake/faults");
  auto up = Run({"copyto", (src / "p.txt").string(), "od:deep-perms/p.txt", "-M", "--metadata-set",
                 "permissions=" + NestedLists(50000), "--onedrive-metadata-permissions", "write",
                 "--onedrive-upload-cutoff", "4M", "--retries", "1"});
  EXPECT_EQ(up.status.signal, 0) << up.stderr_data.substr(0, 2000);
  EXPECT_NE(up.stderr_data.find("failed to unmarshal permissions"), std::string::npos)
      << up.stderr_data.substr(0, 2000);
}

// A 429 whose Retry-After is negative or larger than any wait is retried
// with the pacer's own back-off.
TEST_F(OneDriveAnswersProgramTest, RetryAfterOutOfRange) {
  for (const char* after : {"99999999999", "-5"}) {
    SCOPED_TRACE(after);
    Control("DELETE", "/_fake/faults");
    Fault({{"method", "GET"},
           {"path", "/v1.0/drives/*/items/*/children"},
           {"status", 429},
           {"headers", {{"Retry-After", after}}}});
    auto out = Run({"lsf", "od:list"});
    EXPECT_EQ(out.status.code, 0) << out.stderr_data.substr(0, 2000);
    EXPECT_EQ(out.stdout_data, "a.txt\n");
  }
}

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
