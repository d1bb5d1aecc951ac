// The built ferrow against the fake-graph program when the service's
// answers are odd: a delta feed that names a moved folder before its new
// parent, a folder creation whose answer is lost, upload URLs on another
// origin, deeply nested lists and a Retry-After no wait can hold.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/onedrive_answers_program_testing.h"
#include "testing/on_windows.h"

#ifdef FERROW_FAKEGRAPH_PROGRAM

namespace ferrow::cmd {
namespace {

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
  // A Windows command line holds 32767 characters: the nesting given there
  // is shallower, but still far deeper than any record.
  const std::size_t depth = testing::kOnWindows ? 15000 : 50000;
  auto up = Run({"copyto", (src / "p.txt").string(), "od:deep-perms/p.txt", "-M", "--metadata-set",
                 "permissions=" + NestedLists(depth), "--onedrive-metadata-permissions", "write",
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

}  // namespace
}  // namespace ferrow::cmd

#endif
