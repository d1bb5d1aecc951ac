// The run service over the scripted fake engine: every message of a run, and
// the order of its reports.
#include "src/core/sync_service/sync_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_engine.h"
#include "testing/run_rig.h"

namespace pellumar {
namespace {

using nlohmann::json;
using testing::FakeEngine;
using testing::RunRig;

constexpr char kCant[] = "Can't retry any of the errors - not attempting retries";

json errorLine(const std::string& text) {
  return {{"err", json{{"level", "error"}, {"msg", text}}.dump() + "\n"}};
}
// The counts sit in a nested "stats" object at level notice, so the line carries numbers without
// being an error. statsLine(2, 2048) comes out as "2 files (2.0 KB)" in the done text.
json statsLine(int64_t transfers, int64_t bytes, int64_t deletes = 0) {
  return {{"err", json{{"level", "notice"},
                       {"msg", "stats"},
                       {"stats", {{"transfers", transfers}, {"bytes", bytes}, {"deletes", deletes}}}}
                      .dump() +
                      "\n"}};
}
// Without lines the run has only the exit code to go by, which brings out the service's own
// fallback text, as fails(5) on an upload gives "ferrow exit code 5".
json fails(int code, std::vector<std::string> lines = {}) {
  json steps = json::array();
  for (const auto& l : lines) steps.push_back(errorLine(l));
  return {{"steps", steps}, {"exit", code}};
}

// Sizes step by 1024: 3565158 / 1048576 is 3.4 MB, while 1023 stays in bytes. A zero count is left
// out of the text, and no progress at all reads the same as all zeros. "encrypted" goes with
// uploaded files only, so 30 deletes on an encrypted pair don't mention it.
TEST(DoneTextTest, Forms) {
  struct Case {
    std::optional<RunProgress> last;
    bool encrypted;
    const char* text;
  } cases[] = {
      {std::nullopt, true, "Done. Everything was already up to date."},
      {RunProgress{.deletes = 4}, false, "Done. 4 deleted in the cloud."},
      {RunProgress{.deletes = 30}, true, "Done. 30 deleted in the cloud."},
      {RunProgress{}, false, "Done. Everything was already up to date."},
      {RunProgress{.bytes = 3565158, .transfers = 12, .deletes = 2}, true,
       "Done. 12 files (3.4 MB) encrypted and uploaded, 2 deleted in the cloud."},
      {RunProgress{.bytes = 1023, .transfers = 1}, false, "Done. 1 files (1023 B) uploaded."},
  };
  for (const Case& c : cases) EXPECT_EQ(doneText(c.last, c.encrypted), c.text);
}

// The last line that names a cause wins, so the attempt line beats the earlier a.jpg line. A
// closing line is passed over even behind a prefix such as "Local file system at /x: ". When there
// are only closing lines the last one is returned, and no lines give nullopt.
TEST(CauseLineTest, SkipsClosingLinesWithoutCause) {
  const std::string cant = kCant;
  const std::string fatal = "Fatal error received - not attempting retries";
  const std::string files = "not deleting files as there were IO errors";
  const std::string dirs = "not deleting directories as there were IO errors";
  const std::string attempt = "Attempt 3/3 failed with 1 errors and: open a.jpg: permission denied";
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> cause;
  } cases[] = {
      {{}, std::nullopt},
      {{"a.jpg: Failed to copy: permission denied", files, dirs, attempt, cant}, attempt},
      {{"a.jpg: Failed to copy: permission denied", "Local file system at /x: " + files, fatal},
       "a.jpg: Failed to copy: permission denied"},
      {{cant}, cant},
      {{files, fatal}, fatal},
      {{"text that mentions " + cant + " inside it"}, "text that mentions " + cant + " inside it"},
  };
  for (const Case& c : cases) EXPECT_EQ(causeLine(c.lines), c.cause) << ::testing::PrintToString(c.lines);
}

// A fake engine whose every step goes well, for a pair of the kind given.
struct FakeRun {
  // Declaration order matters: the fake needs engineDir's path and the rig needs fake.exe().
  // Destruction runs in reverse, so the folder outlives both.
  testing::TempDir engineDir;
  FakeEngine fake{engineDir.path()};
  RunRig rig{fake.exe()};

  FakeRun() {
    fake.script("obscure", {{"readStdin", true}, {"steps", {{{"out", "obscured\n"}}}}});
    // Exit code 3 stands for a cloud folder that is not there yet, which is why the encrypted
    // cases go on to upload a key file with copyto.
    fake.script("lsf", {{"exit", 3}});
    fake.script("cat", {{"steps", {{{"out", rig.key.file.toJsonString()}}}}});
    fake.script("copyto", json::object());
    // An array answers successive calls in turn. A mirror run calls sync twice: first to count the
    // deletes, here none, then to upload and report its stats.
    fake.script("sync", json::array({json::object(), {{"steps", {statsLine(2, 2048)}}}}));
    fake.script("copy", {{"steps", {statsLine(2, 2048)}}});
  }
};

// Each case starts from a FakeRun that would succeed and checks the summary and the first and last
// updates. Several steps fail twice, with an error line that must be passed on and without one,
// where the service's own text is due.
TEST(SyncServiceFakeTest, FailureTable) {
  using Setup = std::function<void(FakeRun&)>;
  enum Kind { plainCopy, plainMirror, encryptedCopy, encryptedMirror };
  struct Case {
    const char* name;
    Kind kind;
    Setup setup;
    bool ok;
    // Empty stands for the missing-folder message, which holds a path known only once the rig
    // exists.
    std::string message;
  } cases[] = {
      {"listing fails with an error line", plainCopy,
       [](FakeRun& f) { f.fake.script("lsf", fails(1, {"directory not readable"})); }, false,
       "directory not readable"},
      {"listing fails without one", plainCopy, [](FakeRun& f) { f.fake.script("lsf", fails(1)); }, false,
       "Could not read the cloud folder."},
      {"key file read fails with an error line", encryptedCopy,
       [](FakeRun& f) {
         f.fake.script("lsf", {{"steps", {{{"out", "data/\npellumar-key.json\nthumbs/\n"}}}}});
         f.fake.script("cat", fails(1, {"object not found"}));
       },
       false, "object not found"},
      {"key file read fails without one", encryptedCopy,
       [](FakeRun& f) {
         f.fake.script("lsf", {{"steps", {{{"out", "pellumar-key.json\n"}}}}});
         f.fake.script("cat", fails(1));
       },
       false, "Could not read the key file in the cloud."},
      {"the cloud key file is no key file", encryptedCopy,
       [](FakeRun& f) {
         f.fake.script("lsf", {{"steps", {{{"out", "pellumar-key.json\n"}}}}});
         // Valid JSON but an array, so the check for an object must refuse it, not the parser.
         f.fake.script("cat", {{"steps", {{{"out", "[1, 2]"}}}}});
       },
       false, "FormatException: Key file is not a JSON object."},
      {"key file upload fails with an error line", encryptedCopy,
       [](FakeRun& f) { f.fake.script("copyto", fails(1, {"Failed to copy: disk quota reached"})); }, false,
       "Failed to copy: disk quota reached"},
      {"key file upload fails without one", encryptedCopy, [](FakeRun& f) { f.fake.script("copyto", fails(1)); },
       false, "Could not upload the key file."},
      {"delete count fails with an error line", plainMirror,
       [](FakeRun& f) { f.fake.script("sync", fails(1, {"listing failed: bad gateway", kCant})); }, false,
       "listing failed: bad gateway"},
      {"delete count fails without one", plainMirror, [](FakeRun& f) { f.fake.script("sync", fails(7)); }, false,
       "Could not check for deletes."},
      {"listing the cloud's previews fails", encryptedMirror,
       [](FakeRun& f) {
         // The first listing is of the pair's folder, new here; the second, of the previews, is
         // the one that fails.
         f.fake.script("lsf", json::array({{{"exit", 3}}, fails(1, {"thumbs: directory not readable"})}));
       },
       false, "thumbs: directory not readable"},
      {"upload fails without an error line", plainCopy, [](FakeRun& f) { f.fake.script("copy", fails(5)); }, false,
       "ferrow exit code 5"},
      {"upload fails on a full account", plainCopy,
       [](FakeRun& f) {
         // This quota error is replaced by a plain sentence, while the disk quota line of the
         // copyto case above is passed on as written.
         f.fake.script("copy", fails(1, {"a.jpg: Failed to copy: googleapi: Error 403: The user's Drive storage "
                                         "quota has been exceeded., storageQuotaExceeded",
                                         kCant}));
       },
       false, "The cloud account is full."},
      {"upload stops at the accepted deletions", plainMirror,
       [](FakeRun& f) {
         // The count passes; the limit is hit by the second sync, the upload itself.
         f.fake.script("sync", json::array({json::object(),
                                            fails(7, {"b.jpg: Not deleting as --max-delete limit reached",
                                                      "Fatal error received - not attempting retries"})}));
       },
       false, "Safety stop: more files would be deleted than you confirmed."},
      {"upload fails on a file, then names no cause", plainCopy,
       [](FakeRun& f) {
         f.fake.script("copy", fails(1, {"a.jpg: Failed to copy: permission denied",
                                         "not deleting files as there were IO errors", kCant}));
       },
       false, "a.jpg: Failed to copy: permission denied"},
      {"upload fails with only a closing line", plainCopy, [](FakeRun& f) { f.fake.script("copy", fails(1, {kCant})); },
       false, kCant},
      {"previews upload fails", encryptedCopy,
       [](FakeRun& f) {
         // The cache folder is made first so that the previews have a source. The first copy sends
         // the files and the second the previews, whose failure leaves the run ok and changes only
         // its text and last update.
         std::filesystem::create_directories(f.rig.repo.thumbCache(f.rig.profile.id, "pair-testpair"));
         f.fake.script("copy", json::array({{{"steps", {statsLine(2, 2048)}}}, fails(1, {"thumbs failed"})}));
       },
       true, "Done. Previews did not all upload, they will be retried next run."},
      {"obscure fails", encryptedCopy,
       [](FakeRun& f) {
         f.fake.script("obscure", {{"readStdin", true}, {"steps", {{{"err", "refused"}}}}, {"exit", 1}});
       },
       false, "ferrow obscure failed: refused"},
      {"local folder missing", plainCopy, [](FakeRun& f) { std::filesystem::remove_all(f.rig.local); }, false, ""},
      {"no token", plainCopy,
       [](FakeRun& f) { testing::await(f.rig.repo.deleteToken(f.rig.profile.id, "acctq2w3e4")); }, false,
       "This pair's cloud account is not signed in. Add it again on the Accounts page."},
      {"encrypted pair while locked", encryptedCopy, {}, false, "Unlock the profile first."},
      {"plain pair on an encrypted folder", plainCopy,
       [](FakeRun& f) { f.fake.script("lsf", {{"steps", {{{"out", " pellumar-key.json \n"}}}}}); }, false,
       "That cloud folder holds encrypted Pellumar files. Pick another folder for a plain pair."},
      {"everything goes well", plainCopy, {}, true, "Done. 2 files (2.0 KB) uploaded."},
      {"the count on a new cloud folder exits 3", plainMirror,
       [](FakeRun& f) {
         f.fake.script("lsf", {{"exit", 3}});
         // Exit 3 from the count means there is nothing in the cloud to delete, so the run must go
         // on, unlike the exit 7 above.
         f.fake.script("sync", json::array({{{"exit", 3}}, {{"steps", {statsLine(2, 2048)}}}}));
       },
       true, "Done. 2 files (2.0 KB) uploaded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so neither scripts nor recorded updates carry over. The setup then
    // replaces the defaults before the run starts.
    FakeRun f;
    if (c.setup) c.setup(f);
    const SyncPair pair =
        f.rig.pair(c.kind == encryptedCopy || c.kind == encryptedMirror, c.kind == plainMirror || c.kind == encryptedMirror);
    // Matched by name: when that case is renamed, this text must change with it.
    const bool locked = std::string(c.name) == "encrypted pair while locked";
    const RunSummary s = f.rig.run(pair, !locked);
    EXPECT_EQ(s.ok, c.ok);
    EXPECT_EQ(s.message, c.message.empty() ? run_text::localFolderMissing(pair.localPath) : c.message);
    // Calling front() or back() on an empty list is undefined, so this has to stop the test, which
    // also skips the cases that follow.
    ASSERT_FALSE(f.rig.updates.empty());
    // Due even when the run is refused early, as for a locked profile or a missing folder.
    EXPECT_EQ(f.rig.updates.front(), (RunUpdate{.phase = RunPhase::checking, .text = "Checking the folders..."}));
    // A last update of phase done belongs to a run that went fully well. "Done. 2" matches "Done.
    // 2 files" but not "Done. Previews did not all upload", which is ok and still must not end on
    // that phase.
    const bool doneSent = f.rig.updates.back().phase == RunPhase::done;
    EXPECT_EQ(doneSent, c.ok && c.message.starts_with("Done. 2"));
  }
}

// The path lies in a new temporary folder whose "missing" subfolder is never made, so starting the
// program itself fails. The run must hand that back as a summary, not as an exception.
TEST(SyncServiceFakeTest, EngineThatCannotStart) {
  testing::TempDir tmp;
  RunRig rig((tmp.path() / "missing" / "ferrow").string());
  const RunSummary s = rig.run(rig.pair(false));
  EXPECT_FALSE(s.ok);
  // The system's own words for a missing program.
#if defined(_WIN32)
  EXPECT_NE(s.message.find("File not found"), std::string::npos) << s.message;
#else
  EXPECT_NE(s.message.find("No such file or directory"), std::string::npos) << s.message;
#endif
}

}  // namespace
}  // namespace pellumar
