// The backend commands of a Drive remote, run through backend/command
// against the fake Drive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/drive/drive_rc_testing.h"
#include "fs/operations/operations.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;
using testing::FaultKind;

// Runs commands against the fake Drive of the base fixture and adds a temporary directory for key
// files. A service account needs both halves set up: the fake must know the public key before a
// remote can sign in with the file that holds the private one.
class DriveCommandsTest : public DriveRcTest {
 protected:
  std::string WriteFile(const std::string& name, const std::string& data) { return dir_.Write(name, data); }
  // A service account the fake accepts, as a key file.
  std::string ServiceAccountFile(const std::string& name) {
    // Each call makes a new pair, gives the public half to the fake and writes the private half to
    // the file. The token address is the fake's own, so the sign-in stays inside the test.
    auto keys = testing::FakeDrive::MakeTestKeyPair();
    drive_.SetServiceAccount("robot@project.iam.gserviceaccount.com", keys.public_pem);
    nlohmann::json key = {{"type", "service_account"},
                          {"client_email", "robot@project.iam.gserviceaccount.com"},
                          {"private_key", keys.private_pem},
                          {"private_key_id", "key-1"},
                          {"token_uri", drive_.TokenURL()}};
    return WriteFile(name, key.dump());
  }

  testing::TempDir dir_{"ferrow-drivecmd-"};
};

// The cases of the commands that a user meets first, one table: what each
// answers, and for the failures that no request went out.
TEST_F(DriveCommandsTest, CommandTable) {
  // The cases run in order on one remote and one drive, and some lean on earlier ones: the refused
  // chunk size expects the 64Mi set before it. Adding, removing or moving a case can change what
  // later ones see.
  auto f = Open();
  ASSERT_TRUE(f);
  const std::string photos = drive_.AddFolder(drive_.RootID(), "photos");
  const std::string aJpg = drive_.AddFile(photos, "a.jpg", "aaa");
  const std::string bJpg = drive_.AddFile(photos, "b.jpg", "bbb");
  const std::string doc = drive_.AddDocument(drive_.RootID(), "Report", testing::DocKind::kDocument);
  // Two drives share a name on purpose, so that the config case has to tell their sections apart.
  const std::string t1 = drive_.AddSharedDrive("Team");
  const std::string t2 = drive_.AddSharedDrive("Team");
  // A format string, filled in with the command's name by each case that expects a failure.
  const std::string prefix = "command \"%s\" failed: ";
  struct Case {
    std::string name, command;
    std::vector<std::string> args;
    std::map<std::string, std::string> opts;
    // When this is left empty the answer is not compared as a whole, and the tests at the end of
    // the loop look for a part of it.
    std::string want;          // the result as %v shows it, or the error
    bool noRequest = false;    // fails before any request
    // Looks at what the command left behind on the drive or in the settings, after the answer has
    // been compared.
    std::function<void()> check;
  } cases[] = {
      {"get nothing", "get", {}, {}, "map[]"},
      {"get chunk size", "get", {}, {{"chunk_size", ""}}, "map[chunk_size:8Mi]"},
      {"set chunk size",
       "set",
       {},
       {{"chunk_size", "67108864"}},
       "map[chunk_size:map[current:64Mi previous:8Mi]]",
       false,
       [&] {
         // The option was given as 67108864 bytes, which is 64 times 1024 times 1024. The saved
         // form is the shortened one, not the text that was typed.
         EXPECT_EQ(Saved("gd.chunk_size"), "64Mi");
         EXPECT_EQ(f->chunkSize(), 64 << 20);
       }},
      {"set chunk size with a suffix", "set", {}, {{"chunk_size", "64M"}},
       strfmt::Sprintf(prefix, "set") + "couldn't convert chunk size to int: strconv.ParseInt: parsing \"64M\": "
                                        "invalid syntax",
       true},
      {"set chunk size not a power of two", "set", {}, {{"chunk_size", "300000"}},
       strfmt::Sprintf(prefix, "set") + checkUploadChunkSize(fs::SizeSuffix(300000)).Message(), true,
       [&] { EXPECT_EQ(f->chunkSize(), 64 << 20); }},
      {"shortcut one argument", "shortcut", {"a"}, {}, strfmt::Sprintf(prefix, "shortcut") + "need exactly 2 arguments",
       true},
      {"shortcut three arguments", "shortcut", {"a", "b", "c"}, {},
       strfmt::Sprintf(prefix, "shortcut") + "need exactly 2 arguments", true},
      {"shortcut onto a file", "shortcut", {"photos", "photos/a.jpg"}, {},
       strfmt::Sprintf(prefix, "shortcut") + "not overwriting shortcut target: existing file"},
      {"shortcut onto a folder", "shortcut", {"photos/a.jpg", "photos"}, {},
       strfmt::Sprintf(prefix, "shortcut") + "not overwriting shortcut target: existing directory"},
      {"shortcut to the root", "shortcut", {"", "top"}, {}, "<nil>", false,
       [&] {
         auto made = drive_.Find("top");
         ASSERT_TRUE(made);
         EXPECT_EQ(made->mime_type, kShortcutMimeType);
         // The target must be the root's real identifier, since the source path was empty.
         EXPECT_EQ(made->target_id, drive_.RootID());
       }},
      {"shortcut to the root path", "shortcut", {"/", "/"}, {},
       strfmt::Sprintf(prefix, "shortcut") + "shortcut destination can't be root directory", true},
      {"shortcut to a document", "shortcut", {"Report.docx", "photos/report"}, {}, "", false,
       [&] {
         auto made = drive_.Find("photos/report");
         ASSERT_TRUE(made);
         // The source is named with the extension the document is shown under, yet the shortcut
         // must lead to the document itself.
         EXPECT_EQ(made->target_id, doc);
       }},
      {"shortcut of a missing source", "shortcut", {"nothing", "x"}, {},
       strfmt::Sprintf(prefix, "shortcut") + "can't find source: object not found"},
      {"drives",
       "drives",
       {},
       {},
       strfmt::Sprintf("[map[id:%s kind:drive#drive name:Team] map[id:%s kind:drive#drive name:Team]]", t1, t2)},
      {"drives config",
       "drives",
       {},
       {{"config", ""}},
       strfmt::Sprintf("[ [Team] type = alias remote = gd,team_drive=%s,root_folder_id=:  [Team-1] type = alias "
                       "remote = gd,team_drive=%s,root_folder_id=:  [AllDrives] type = combine upstreams = "
                       "\"Team=Team:\" \"Team-1=Team-1:\"]",
                       t1, t2)},
      {"copyid odd", "copyid", {"a", "b", "c"}, {},
       strfmt::Sprintf(prefix, "copyid") + "need an even number of arguments", true},
      {"moveid none", "moveid", {}, {}, "<nil>", true},
      {"copyid", "copyid", {aJpg, "gd:copies/"}, {}, "<nil>", false,
       [&] {
         // A destination that ends in a slash is a folder, and the file keeps its own name in it.
         // The original must still be there after a copy.
         EXPECT_TRUE(drive_.Find("copies/a.jpg"));
         EXPECT_TRUE(drive_.Item(aJpg));
       }},
      {"moveid", "moveid", {bJpg, "gd:moved/b2.jpg"}, {}, "<nil>", false,
       [&] {
         // Here the destination carries a new name. The file must be found under it and be gone
         // from its old place.
         EXPECT_TRUE(drive_.Find("moved/b2.jpg"));
         EXPECT_FALSE(drive_.Find("photos/b.jpg"));
       }},
      {"moveid missing", "moveid", {"nosuchid", "gd:x"}, {},
       strfmt::Sprintf(prefix, "moveid") + "failed moveid \"nosuchid\" to \"gd:x\": couldn't find id: "},
      {"query without", "query", {}, {}, strfmt::Sprintf(prefix, "query") + "need a query argument", true},
      {"query", "query", {"name='a.jpg'"}, {}, "", false, nullptr},
      {"query refused", "query", {"name = 'x"}, {},
       strfmt::Sprintf(prefix, "query") + "failed to execute query: \"name = 'x\", error: failed to execute query: "
                                          "Error 400: Invalid Value, invalid"},
      {"rescue delete with a folder", "rescue", {"x"}, {{"delete", ""}},
       strfmt::Sprintf(prefix, "rescue") + "syntax error: need 0 or 1 args or -o delete", true},
      {"rescue two folders", "rescue", {"x", "y"}, {},
       strfmt::Sprintf(prefix, "rescue") + "syntax error: need 0 or 1 args or -o delete", true},
      {"export formats", "exportformats", {}, {}, "", false, nullptr},
      {"unknown", "frobnicate", {}, {}, strfmt::Sprintf(prefix, "frobnicate") + "command not found", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that the test for no requests sees only what this command sent and
    // not the setup or the case before.
    drive_.ClearLog();
    const std::string got = Command(c.command, c.args, c.opts);
    // Only the start is compared, because the text after it is the lookup's own error.
    if (c.name == "moveid missing") {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    // Proves that bad arguments are refused before the service is asked, which the error text
    // alone would not show.
    if (c.noRequest) EXPECT_TRUE(drive_.Log().empty());
    if (c.check) c.check();
    // The refused query has an expected text of its own and is left out here. The file has been
    // copied by now, so the test looks for the record whose parent is the photos folder.
    if (c.command == "query" && c.want.empty()) {
      EXPECT_NE(got.find("name:a.jpg"), std::string::npos) << got;
      EXPECT_NE(got.find("parents:[" + photos + "]"), std::string::npos) << got;
    }
    if (c.command == "exportformats") {
      EXPECT_NE(got.find("application/vnd.google-apps.document:["), std::string::npos) << got;
    }
    // The answer holds the identifier of the new shortcut, which can't be known in advance, so
    // only the path is looked for.
    if (c.name == "shortcut to a document") EXPECT_NE(got.find("Path:photos/report"), std::string::npos) << got;
    if (c.name == "drives") {
      // The page size must be on each request, not just on the first.
      for (const auto& r : drive_.Log()) EXPECT_NE(r.query.find("pageSize=100"), std::string::npos) << r.query;
    }
  }
}

// A shortcut create that got no answer, or a 5xx after the work was done,
// is not sent again when the shortcut is there: one shortcut is made.
TEST_F(DriveCommandsTest, ShortcutCreateRepeatedOnlyWhenMissing) {
  auto f = Open();
  ASSERT_TRUE(f);
  const std::string a = drive_.AddFile(drive_.RootID(), "a.txt", "aaa");
  // The kinds differ in whether the shortcut exists once the error is answered. If it does, the
  // lookup finds it and one create is enough. If it doesn't, the lookup finds nothing and a second
  // create is sent.
  struct Case {
    std::string name;
    FaultKind kind;
    int status;
    int creates;  // files.create requests
  } cases[] = {
      {"5xx after the work", FaultKind::kLoseAnswerStatus, 503, 1},
      {"500 after the work", FaultKind::kLoseAnswerStatus, 500, 1},
      {"5xx without the work", FaultKind::kStatus, 503, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case: link0, link1, link2. With one name the second case would be
    // refused because its destination exists.
    const std::string leaf = "link" + std::to_string(n++);
    // The count runs on from case to case, so each one is judged by the difference.
    const int before = drive_.Count("files.create");
    drive_.AddFault({.route = "files.create", .kind = c.kind, .status = c.status});
    const std::string got = Command("shortcut", {"a.txt", leaf});
    // The command must succeed in spite of the fault, and name the shortcut whether it was created
    // or found.
    EXPECT_NE(got.find("Path:" + leaf), std::string::npos) << got;
    EXPECT_EQ(drive_.Count("files.create") - before, c.creates);
    // Counted among the children of the root, because a lookup by path would not reveal a second
    // item of the same name.
    int made = 0;
    for (const auto& item : drive_.Children(drive_.RootID())) made += item.name == leaf ? 1 : 0;
    EXPECT_EQ(made, 1);
    auto item = drive_.Find(leaf);
    ASSERT_TRUE(item);
    // A shortcut taken over from a lost answer must lead to the same file as one freshly made.
    EXPECT_EQ(item->target_id, a);
  }
}

// untrash restores what was trashed itself, below folders too, and under
// --dry-run nothing.
TEST_F(DriveCommandsTest, UntrashTree) {
  // Two trees: in "dir" the trashed files lie on two levels below folders in use, while in "other"
  // the folder itself is trashed and the file inside it is not.
  auto f = Open();
  ASSERT_TRUE(f);
  const std::string dir = drive_.AddFolder(drive_.RootID(), "dir");
  const std::string a = drive_.AddFile(dir, "a", "1", {.trashed = true});
  const std::string b = drive_.AddFile(dir, "b", "2", {.trashed = true});
  const std::string sub = drive_.AddFolder(dir, "sub");
  const std::string c = drive_.AddFile(sub, "c", "3", {.trashed = true});
  const std::string other = drive_.AddFolder(drive_.RootID(), "other");
  const std::string old = drive_.AddFolder(other, "old", {.trashed = true});
  const std::string inOld = drive_.AddFile(old, "in", "4");

  // The dry run is set on a configuration of its own, carried by the dry context. The commands
  // that run without that context still change things.
  auto [dry, ci] = fs::AddConfig(ctx_);
  ci->DryRun = true;
  // Skipped items are counted on neither side.
  EXPECT_EQ(Command("untrash", {"dir"}, {}, &dry), "map[Errors:0 Untrashed:0]");
  EXPECT_TRUE(drive_.Item(a)->explicitly_trashed);
  // The flag alone could look right after a change and a change back; no update at all must have
  // been sent.
  EXPECT_EQ(drive_.Count("files.update"), 0);

  // The three are a and b in the folder itself and c in its subfolder.
  EXPECT_EQ(Command("untrash", {"dir"}), "map[Errors:0 Untrashed:3]");
  for (const auto& id : {a, b, c}) EXPECT_FALSE(drive_.Item(id)->trashed) << id;

  // What is trashed only through its folder comes back with the folder.
  const int updates = drive_.Count("files.update");
  EXPECT_EQ(Command("untrash", {"other"}), "map[Errors:0 Untrashed:1]");
  // One request for the folder and none for the file in it, which was never trashed on its own.
  EXPECT_EQ(drive_.Count("files.update") - updates, 1);
  EXPECT_FALSE(drive_.Item(inOld)->trashed);
  EXPECT_FALSE(drive_.Item(old)->trashed);

  // A failed restore is counted and the rest goes on.
  drive_.AddFile(dir, "d", "5", {.trashed = true});
  const std::string e = drive_.AddFile(dir, "e", "6", {.trashed = true});
  // Tied to the path of one file and kept up for each request to it, so that the restore of d in
  // the same folder goes through.
  drive_.AddFault({.method = "PATCH", .path = "/drive/v3/files/" + e, .times = -1, .status = 400});
  testing::LogCapture logs;
  // Although d is restored, the answer is an error with the number of failures and not the map of
  // counts.
  EXPECT_EQ(Command("untrash", {"dir"}), "command \"untrash\" failed: 1 errors while untrashing - see log");
  EXPECT_TRUE(logs.Logged("failed to restore: Error 400: ")) << strfmt::Join(logs.Lines(), "\n");
  // A missing folder is reported and not made.
  EXPECT_EQ(Command("untrash", {"nowhere"}), "command \"untrash\" failed: directory not found");
}

// rescue: every orphan is handled, and the failures come back as one
// error; without a folder the orphans are listed.
TEST_F(DriveCommandsTest, RescueOrphans) {
  auto f = Open();
  ASSERT_TRUE(f);
  // Two files that must be left alone: this one has a parent, and "theirs" has none but belongs to
  // someone else. Only o1, o2 and o3 are orphans to handle.
  drive_.AddFile(drive_.RootID(), "kept", "k");
  const std::string o1 = drive_.AddFile("", "o1", "1");
  const std::string o2 = drive_.AddFile("", "o2", "2");
  const std::string o3 = drive_.AddFile("", "o3", "3");
  drive_.AddFile("", "theirs", "t", {.owner = "other@example.com"});

  std::string printed;
  // The printed text is gathered here because the list goes to the output and not into the
  // command's result, which stays empty.
  auto previous = fs::operations::SetStdoutPrinter([&](std::string_view text) { printed += text; });
  EXPECT_EQ(Command("rescue"), "<nil>");
  // Put back at once, since the lambda refers to a local string and must not outlive the test.
  fs::operations::SetStdoutPrinter(previous);
  EXPECT_EQ(printed, strfmt::Sprintf("\"o1\", %q\n\"o2\", %q\n\"o3\", %q\n", o1, o2, o3));

  // Only the update of o2 fails. That shows the walk going on to o3, and it leaves one orphan for
  // the deletion further down.
  drive_.AddFault({.method = "PATCH", .path = "/drive/v3/files/" + o2, .times = -1, .status = 400});
  testing::LogCapture logs;
  EXPECT_EQ(Command("rescue", {"Rescued"}),
            "command \"rescue\" failed: 1 errors while rescuing orphans - see log");
  auto folder = drive_.Find("Rescued");
  ASSERT_TRUE(folder);  // made for the rescue
  const std::string rescued = folder->id;
  // Exactly one parent is expected: the folder was added to a file that had none.
  EXPECT_EQ(drive_.Item(o1)->parents, std::vector<std::string>{rescued});
  // Still an orphan after the failed update, which the last part of the test depends on.
  EXPECT_TRUE(drive_.Item(o2)->parents.empty());
  EXPECT_EQ(drive_.Item(o3)->parents, std::vector<std::string>{rescued});
  EXPECT_TRUE(logs.Logged("Failed to rescue orphan \"" + o2 + "\": Error 400")) << strfmt::Join(logs.Lines(), "\n");
  EXPECT_TRUE(logs.Logged("Rescuing orphans into \"Rescued\""));

  // Deleting: the orphans left go to the trash, even with use_trash off.
  drive_.ClearFaults();
  // A second remote on the same fake drive, under another name, so that the option differs while
  // the files are the same.
  auto off = Open({{"use_trash", "false"}}, "gdoff");
  ASSERT_TRUE(off);
  EXPECT_EQ(Command("rescue", {}, {{"delete", ""}}, nullptr, "gdoff:"), "<nil>");
  // The item must still exist: a deletion for good would have removed it, and the flag below could
  // not be read.
  ASSERT_TRUE(drive_.Item(o2));
  EXPECT_TRUE(drive_.Item(o2)->explicitly_trashed);
  // It got a parent in the rescue above, so it is no longer an orphan and the deletion passes it
  // by.
  EXPECT_FALSE(drive_.Item(o1)->trashed);
  EXPECT_TRUE(logs.Logged("Deleting orphan \"" + o2 + "\" into trash"));
}

// set of a service account while other tasks use the remote: what was
// taken at the start of a task stays, the next requests use the account;
// a file that is not a key changes nothing and shows none of its bytes.
TEST_F(DriveCommandsTest, SetWhileInUse) {
  // First the account and chunk size are changed while another thread sends requests, then a
  // broken key file is tried on the same remote. The second half needs the first to have worked,
  // as it expects the good key to be still in force.
  auto f = Open();
  ASSERT_TRUE(f);
  // Recorded so that the token of each request can be compared later on.
  drive_.LogHeader("Authorization");
  drive_.AddFolder(drive_.RootID(), "loop");
  const std::string key = ServiceAccountFile("sa.json");

  // A task standing for an upload: its client and chunk size are read once
  // at its start and used for all its requests.
  std::atomic<bool> started{false}, stop{false};
  // Holds on to the clients and the size as locals, and calls the getters again in each round, so
  // that reads overlap with the change made by the main thread.
  std::thread task([&] {
    auto clients = f->clients();
    const int64_t size = f->chunkSize();
    // Raised only after both values were taken. The main thread waits for it, so the change can't
    // slip in before the task has its old clients.
    started = true;
    int n = 0;
    // At least three requests are sent even if the stop comes at once.
    while (!stop || n < 3) {
      auto got = clients->svc->FilesList(ctx_, {{"q", {"name='loop'"}}, {"fields", {"files(id)"}}});
      EXPECT_TRUE(got);
      // Still the size read at the start, even after the remote has moved to 1Mi.
      EXPECT_EQ(size, kDefaultChunkSize);
      n++;
      (void)f->chunkSize();
      (void)f->serviceAccount();
      (void)f->svc();
    }
  });
  while (!started) std::this_thread::yield();
  // Both settings are changed in one command. The account had no file before, so its previous
  // value is shown as empty, and 1048576 bytes are shown as 1Mi.
  EXPECT_EQ(Command("set", {}, {{"service_account_file", key}, {"chunk_size", "1048576"}}),
            strfmt::Sprintf("map[chunk_size:map[current:1Mi previous:8Mi] service_account_file:map[current:%s "
                            "previous:]]",
                            key));
  // Must come before the join, or the loop would never end.
  stop = true;
  task.join();
  EXPECT_EQ(Saved("gd.service_account_file"), key);
  EXPECT_EQ(f->chunkSize(), 1 << 20);

  // The task's requests all carried the old token; the next one the new.
  drive_.ClearLog();
  // A listing made through the remote itself, which takes the clients in force now and not the
  // ones the task held.
  ASSERT_TRUE(OnClock([&] { return f->List(ctx_, ""); }));
  const std::string old = "Bearer " + token_;
  auto log = drive_.Log();
  ASSERT_FALSE(log.empty());
  // The last logged request is the listing, as a token request has to come before it. Its header
  // must no longer carry the token the remote was opened with.
  EXPECT_NE(log.back().headers["Authorization"], old);
  EXPECT_EQ(drive_.Count("token"), 1);

  // A file that is not JSON: the old account, clients and settings stay.
  const std::string bad = WriteFile("bad.json", "not json: secret-bytes");
  // Kept to compare the pointer afterwards: the very same set of clients must be in place, not one
  // made anew.
  auto before = f->clients();
  const std::string got = Command("set", {}, {{"service_account_file", bad}});
  // Only the start is compared, since the parser's own words follow.
  EXPECT_TRUE(got.starts_with("command \"set\" failed: drive: failed when making oauth client: ")) << got;
  EXPECT_NE(got.find("byte"), std::string::npos) << got;
  // The parser's message may say where it stopped, but must not quote what the file holds.
  EXPECT_EQ(got.find("secret-bytes"), std::string::npos) << got;
  EXPECT_EQ(f->clients(), before);
  EXPECT_EQ(f->serviceAccount().file, key);
  // The saved setting must still name the good key too, so the path may be saved only after the
  // change has succeeded.
  EXPECT_EQ(Saved("gd.service_account_file"), key);
  // Asks through the command as well, so that what a user is shown agrees with what the remote
  // uses.
  EXPECT_EQ(Command("get", {}, {{"service_account_file", ""}}), "map[service_account_file:" + key + "]");
}

}  // namespace
}  // namespace ferrow::backend::drive
