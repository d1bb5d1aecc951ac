/*
 * Drives the mega backend through its fs interfaces against the in-memory service of the MegaTest
 * fixture, then checks the stored tree, the request counts, the errors and the log. A test seeds
 * nodes directly in the service with File and Folder, which give node IDs, makes remotes with Make
 * or MakeWithError, and injects failures with FailAt. Logged-in clients are kept per user name and
 * password, so a test that needs a fresh login within its run brings a password not used before.
 * The last tests swap in a fake clock to measure how long a change waits for its events.
 */
#include "backend/mega/mega.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "backend/mega/mega_testing.h"
#include "base/strfmt/strings.h"
#include "fs/dir.h"
#include "fs/fs.h"
#include "fs/registry.h"
#include "fs/object/object.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::backend::mega {
namespace {

using ferrow::testing::MegaOp;

// Keeps the listing's order and marks each directory with a trailing slash, so one comparison
// checks order, path and kind together: folder a/b gives "a/b/", file a/f.txt stays "a/f.txt". The
// cast gives null for an entry that is not a directory.
std::vector<std::string> Names(const fs::DirEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->Remote() + (dynamic_cast<fs::Directory*>(e.get()) ? "/" : ""));
  return out;
}

// ---- Registration ----

TEST_F(MegaTest, OptionTableInOrderWithItsMarks) {
  auto info = fs::Find("mega");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->Description, "Mega");
  std::vector<std::string> names;
  for (const auto& o : *(*info)->Options) names.push_back(o.Name);
  // The first six names follow the backend's Options::Fields; "description" has no field there and
  // comes last. The indexes used below rest on this order: 0 is user, 1 is pass, 4 is use_https, 5
  // is encoding.
  EXPECT_EQ(names, (std::vector<std::string>{"user", "pass", "debug", "hard_delete", "use_https", "encoding",
                                             "description"}));
  const fs::Options& o = *(*info)->Options;
  EXPECT_TRUE(o[0].Required && o[0].Sensitive && !o[0].Advanced);
  EXPECT_TRUE(o[1].Required && o[1].IsPassword && !o[1].Advanced);
  // Stops at 6 to leave out "description", which is not one of the backend's own options.
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(o[i].Advanced) << o[i].Name;
  EXPECT_EQ(o[5].String(), "Slash,InvalidUtf8,Dot");
  EXPECT_TRUE(o[4].Help.find("HTTPS is normally not necessary since all data is already encrypted anyway.\n") !=
              std::string::npos);
}

// The TLS 1.2 list: forward-secret AEAD suites of the library's defaults,
// then the one RSA key-exchange suite the service's hosts need.
TEST(MegaCipherList, SecureSuitesThenAES128GCM) {
  std::string list = CipherList();
  auto parts = strfmt::Split(list, ":");
  // With fewer than two entries the loop below would check nothing and still pass.
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts.back(), "AES128-GCM-SHA256");
  // The bound i + 1 leaves out the last entry: AES128-GCM-SHA256 uses RSA key exchange and has
  // neither prefix. A find result of 0 means the name starts with that text.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    EXPECT_TRUE(parts[i].find("ECDHE") == 0 || parts[i].find("DHE") == 0) << parts[i];
    EXPECT_EQ(parts[i].find("CBC"), std::string_view::npos) << parts[i];
    EXPECT_FALSE(parts[i].starts_with("TLS_")) << "TLS 1.3 suites are chosen apart";
  }
}

// ---- Construction, paths and the client cache ----

TEST_F(MegaTest, PathsOverTheTree) {
  File("a/b/in.txt", "in");
  File("a/f.txt", "file");
  File("top.txt", "top");
  svc->AddNode(user, Folder("a"), 7, "strange");  // a kind the backend does not know
  File("a/dup", "first");
  File("a/dup", "second one");
  Folder("a/twice");
  // Added by parent ID, because Folder on a path that exists gives the ID of the folder already
  // there, as Folder("a") does here, and would not make a second one of the same name.
  svc->AddNode(user, Folder("a"), kFolder, "twice");

  struct Case {
    std::string name, root, wantRoot;
    bool isFile;
  };
  // A root that names a file moves up to the file's parent: "a/f.txt" becomes "a" and "top.txt"
  // becomes the empty root. A root that does not exist is no error and keeps its path.
  for (const Case& c : std::vector<Case>{{"trimmed", "/a/b/", "a/b", false},
                                         {"file", "a/f.txt", "a", true},
                                         {"file at the top", "top.txt", "", true},
                                         {"missing", "x/y", "x/y", false}}) {
    SCOPED_TRACE(c.name);
    auto [f, err] = MakeWithError(c.root, Settings());
    // The remote must be given even when err is set: ErrorPathIsFile comes together with a usable
    // remote on the parent folder.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Root(), c.wantRoot);
    EXPECT_EQ(Is(err, fs::ErrorPathIsFile), c.isFile);
    EXPECT_EQ(err.IsNil(), !c.isFile);
  }

  auto f = Make();
  struct ListCase {
    std::string dir;
    std::vector<std::string> want;
    Error err;
  };
  // Children are expected in the order they were added, with both nodes of a repeated name.
  // "strange" is absent from the listing of "a": a node of unknown kind is passed over without
  // failing the listing.
  for (const ListCase& c : std::vector<ListCase>{
           {"a", {"a/b/", "a/f.txt", "a/dup", "a/dup", "a/twice/", "a/twice/"}, nullptr},
           {"missing", {}, fs::ErrorDirectoryMissing},
           {"a/f.txt", {}, fs::ErrorPathIsFile},
           {"a/b", {"a/b/in.txt"}, nullptr},
       }) {
    SCOPED_TRACE(c.dir);
    auto listed = f->List(ctx, c.dir);
    if (c.err) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), c.err);
    } else {
      ASSERT_TRUE(listed) << listed.error().Message();
      EXPECT_EQ(Names(*listed), c.want);
    }
  }
  // Of two children with one name the first is found.
  auto dup = f->NewObject(ctx, "a/dup");
  ASSERT_TRUE(dup);
  // Five bytes is "first"; the other "a/dup" holds "second one", which is ten.
  EXPECT_EQ((*dup)->Size(), 5);
  EXPECT_EQ(f->NewObject(ctx, "a/b").error(), fs::ErrorPathIsDirectory);
  EXPECT_EQ(f->NewObject(ctx, "a/none").error(), fs::ErrorObjectMissing);

  // A missing root is looked for again later.
  auto later = Make("x/y");
  EXPECT_EQ(later->List(ctx, "").error(), fs::ErrorDirectoryMissing);
  EXPECT_EQ(later->NewObject(ctx, "z.txt").error(), fs::ErrorObjectMissing);
  File("x/y/z.txt", "z");
  auto listed = later->List(ctx, "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(Names(*listed), std::vector<std::string>{"z.txt"});
}

// Names with what the account cannot hold go through the encoder both
// ways: stored encoded, listed and found in their standard form.
TEST_F(MegaTest, EncodedNamesRoundTrip) {
  auto f = Make("enc");
  // The first literal is split because a hex escape takes in every hex digit that follows: written
  // in one piece, the letter b would become part of \x8F.
  const std::vector<std::string> names = {"a\xEF\xBC\x8F" "b", "bad\xFE" "utf8", "\xEF\xBC\x8E", "plain"};
  for (const auto& name : names) {
    ASSERT_FALSE(f->Mkdir(ctx, name)) << name;
  }
  std::vector<std::string> stored;
  for (const auto& p : svc->Paths(user, Folder("enc"))) stored.push_back(p);
  std::vector<std::string> want;
  for (const auto& name : names) want.push_back(kDefaultEncoding.FromStandardName(name) + "/");
  EXPECT_EQ(stored, want);
  // The expected names come from the same encoder the backend uses, so the comparison above would
  // also hold if encoding changed nothing. This line makes sure that it does change the second
  // name.
  EXPECT_NE(want[1], names[1] + "/") << "invalid UTF-8 is stored encoded";
  auto listed = f->List(ctx, "");
  ASSERT_TRUE(listed);
  std::vector<std::string> back;
  for (const auto& name : names) back.push_back(name + "/");
  EXPECT_EQ(Names(*listed), back);
  // Listing each folder by its standard name shows that lookups encode the path too, not just
  // Mkdir.
  for (const auto& name : names) EXPECT_TRUE(f->List(ctx, name)) << name;
}

TEST_F(MegaTest, OneLoginPerCredentials) {
  auto a = Make("one");
  auto b = Make("two");
  EXPECT_EQ(svc->Logins(user), 1);
  EXPECT_EQ(a->Client(), b->Client());
  // The client got its settings before logging in.
  auto s = svc->LastSettings();
  EXPECT_TRUE(s.httpClient);
  EXPECT_EQ(s.retries, 10);
  EXPECT_FALSE(s.https);
  EXPECT_TRUE(s.logger);
  EXPECT_FALSE(s.debugger);

  // The service and the settings change together: the new password is a new cache key, so the same
  // user logs in a second time and the first client stays as it was.
  svc->SetPassword(user, "another");
  auto c = Make("", Settings("another"));
  EXPECT_EQ(svc->Logins(user), 2);
  EXPECT_NE(c->Client(), a->Client());

  // A failed login keeps nothing; the next one logs in anew.
  svc->SetPassword(user, "third");
  // With its default arguments FailAt fails just the next login, so the one after it succeeds.
  svc->FailAt(MegaOp::Login, errors::New("service down"));
  auto [none, err] = MakeWithError("", Settings("third"));
  EXPECT_FALSE(none);
  EXPECT_EQ(err.Message(), "couldn't login: service down");
  auto d = Make("", Settings("third"));
  // Four logins: the two that succeeded above, the failed attempt, which the service counts as
  // well, and the retry.
  EXPECT_EQ(svc->Logins(user), 4);

  auto bad = Settings();
  bad.Set("pass", "not obscured!");
  EXPECT_TRUE(MakeWithError("", bad).second.Message().starts_with("couldn't decrypt password: "));
}

TEST_F(MegaTest, SettingsOfTheClient) {
  ferrow::testing::LogCapture log;
  Make();
  EXPECT_TRUE(log.Has("INFO: logged in"));
  EXPECT_FALSE(log.Logged("loaded"));
  auto s = Settings();
  s.Set("use_https", "true");
  s.Set("debug", "true");
  s.Set("user", user);
  // A new password forces a new login. With the earlier one the cached client would be reused, and
  // neither the changed settings nor the debug log line would appear.
  svc->SetPassword(user, "for settings");
  s.Set("pass", fs::config::obscure::MustObscure("for settings"));
  Make("", s);
  EXPECT_TRUE(svc->LastSettings().https);
  EXPECT_TRUE(svc->LastSettings().debugger);
  EXPECT_TRUE(log.Has("DEBUG: loaded 3 nodes"));
  for (const auto& r : log.Records()) {
    if (r.message != "logged in") continue;
    // The "logged in" record must carry an "object" attribute naming the client; other records are
    // skipped.
    bool subject = false;
    for (const auto& a : r.attrs) subject = subject || (a.key == "object" && a.value.String() == "mega client");
    EXPECT_TRUE(subject);
  }
}

// The password is one not used before, since a client already cached for the credentials would be
// found without asking the factory.
TEST_F(MegaTest, NoClientInThisBuild) {
  SetClientFactory(nullptr);
  auto [f, err] = MakeWithError("", Settings("never seen"));
  EXPECT_FALSE(f);
  EXPECT_EQ(err.Message(), "couldn't login: no Mega client in this build");
}

TEST_F(MegaTest, ManyRemotesAtOnceLogInOnce) {
  std::vector<std::shared_ptr<Fs>> made(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < made.size(); ++i) {
      // The index is captured by value because the loop goes on changing i while the thread runs.
      // The remainder spreads eight remotes over the roots r0, r1 and r2, so the login is shared
      // across roots too.
      threads.emplace_back([&, i] { made[i] = Make("r" + std::to_string(i % 3)); });
    }
  }
  EXPECT_EQ(svc->Logins(user), 1);
  for (const auto& f : made) {
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Client(), made[0]->Client());
  }
}

// ---- Folders ----

TEST_F(MegaTest, MkdirMakesOnlyWhatIsMissing) {
  Folder("r/a");
  auto f = Make("r");
  ASSERT_FALSE(f->Mkdir(ctx, "a/b/c"));
  EXPECT_EQ(svc->Paths(user), (std::vector<std::string>{"r/", "r/a/", "r/a/b/", "r/a/b/c/"}));
  // Two requests, for b and c; r and a were there already. Repeating the call below adds none.
  EXPECT_EQ(svc->Count(MegaOp::CreateDir), 2);
  ASSERT_FALSE(f->Mkdir(ctx, "a/b/c"));
  EXPECT_EQ(svc->Count(MegaOp::CreateDir), 2);
  // A root that is missing is made with the folder.
  auto g = Make("new/root");
  ASSERT_FALSE(g->Mkdir(ctx, "x"));
  EXPECT_NE(svc->Find(user, "new/root/x"), "");
  svc->FailAt(MegaOp::CreateDir, errors::New("no room"));
  // Each layer puts its own prefix before the service's error, the outermost first.
  EXPECT_EQ(f->Mkdir(ctx, "d").Message(), "Mkdir failed: mkdir create node failed: no room");
}

TEST_F(MegaTest, RmdirPurgeAndTheTrash) {
  File("r/full/x.txt", "x");
  Folder("r/empty");
  auto f = Make("r");
  EXPECT_EQ(f->Rmdir(ctx, "full"), fs::ErrorDirectoryHasEntries);
  // The check for entries comes before any delete request, so a refused Rmdir changes nothing.
  EXPECT_EQ(svc->Count(MegaOp::Delete), 0);
  ASSERT_FALSE(f->Rmdir(ctx, "empty"));
  // Without hard_delete a removed folder goes to the trash of the account.
  EXPECT_EQ(svc->Paths(user, svc->Trash(user)), std::vector<std::string>{"empty/"});

  // Purging the root forgets its node: the next Mkdir makes it again.
  ASSERT_FALSE(f->Purge(ctx, ""));
  EXPECT_EQ(svc->Paths(user), std::vector<std::string>{});
  EXPECT_EQ(f->List(ctx, "").error(), fs::ErrorDirectoryMissing);
  ASSERT_FALSE(f->Mkdir(ctx, ""));
  EXPECT_EQ(svc->Paths(user), std::vector<std::string>{"r/"});

  // CleanUp empties the account's trash, going on past a failure.
  File("elsewhere.txt", "e");
  auto top = Make("");
  ASSERT_TRUE(top->NewObject(ctx, "elsewhere.txt"));
  ASSERT_FALSE((*top->NewObject(ctx, "elsewhere.txt"))->Remove(ctx));
  EXPECT_EQ(svc->Paths(user, svc->Trash(user)).size(), 5u);  // empty/, r/ with its two, the file
  ferrow::testing::LogCapture log;
  svc->FailAt(MegaOp::Delete, errors::New("locked"), -1, 1);
  Error err = f->CleanUp(ctx);
  EXPECT_EQ(err.Message(), "locked");
  // Three, not five: only the nodes directly in the trash are deleted, and what lies inside r goes
  // with it.
  EXPECT_TRUE(log.Has("INFO: Deleting 3 items from the trash"));
  // The count of deleted items takes in the failed one, which is why it reads 3 although "empty/"
  // is still there afterwards.
  EXPECT_TRUE(log.Has("INFO: Deleted 3 items from the trash with 1 errors"));
  EXPECT_EQ(svc->Paths(user, svc->Trash(user)), std::vector<std::string>{"empty/"});
}

TEST_F(MegaTest, HardDeleteRemovesForGood) {
  Folder("r/gone");
  auto s = Settings();
  s.Set("hard_delete", "true");
  auto f = Make("r", s);
  ASSERT_FALSE(f->Rmdir(ctx, "gone"));
  EXPECT_TRUE(svc->Paths(user, svc->Trash(user)).empty());
  EXPECT_EQ(svc->Paths(user), std::vector<std::string>{"r/"});
}

// Folder operations at once on a remote whose root is missing: the root
// is made once, and no lock waits on another the wrong way round.
TEST_F(MegaTest, FolderOperationsAtOnceOnAMissingRoot) {
  auto f = Make("late/root");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 6; ++i) {
          const std::string dir = "d" + std::to_string(t) + "-" + std::to_string(i);
          // Adding t starts each thread on a different operation, so unlike operations overlap:
          // thread 0 begins with Mkdir while thread 1 begins with Rmdir and thread 2 with Purge.
          // Results are dropped, since a Rmdir of a folder not yet made may fail.
          switch ((t + i) % 4) {
            case 0: (void)f->Mkdir(ctx, dir); break;
            case 1: (void)f->Rmdir(ctx, dir); break;
            case 2: (void)f->Purge(ctx, ""); break;
            default: {
              io::StringReader in("data");
              // The declared size 4 matches the length of "data". The parent folder is new, so the
              // upload has to make it, and the root as well when a Purge has removed it.
              auto src = fs::object::NewStaticObjectInfo(dir + "/f", time::Time::Unix(1), 4, true);
              (void)f->PutUnchecked(ctx, in, src, {});
            }
          }
        }
      });
    }
  }
  int roots = 0;
  for (const auto& p : svc->Paths(user)) roots += p == "late/root/";
  // None is left when a Purge came last. Two would mean that two operations each found the root
  // missing and made their own.
  EXPECT_LE(roots, 1);
}

// ---- Moves ----

TEST_F(MegaTest, MovesRenameOrMoveOnlyWhatDiffers) {
  File("r/d1/f.txt", "f");
  Folder("r/d2");
  auto f = Make("r");
  auto o = f->NewObject(ctx, "d1/f.txt");
  ASSERT_TRUE(o);
  auto renamed = f->Move(ctx, *o, "d1/g.txt");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  // Same parent and a new name: a rename alone. The next move keeps the name and changes the
  // parent, so it costs one move request and no rename.
  EXPECT_EQ(svc->Count(MegaOp::Rename), 1);
  EXPECT_EQ(svc->Count(MegaOp::Move), 0);
  auto moved = f->Move(ctx, *renamed, "d2/g.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(svc->Count(MegaOp::Rename), 1);
  EXPECT_EQ(svc->Count(MegaOp::Move), 1);
  EXPECT_EQ((*moved)->Remote(), "d2/g.txt");
  // The ID stays the same through both steps: the node itself is moved, not copied and deleted.
  EXPECT_EQ(dynamic_cast<fs::IDer&>(**moved).ID(), dynamic_cast<fs::IDer&>(**o).ID());
  EXPECT_EQ(svc->Paths(user), (std::vector<std::string>{"r/", "r/d1/", "r/d2/", "r/d2/g.txt"}));

  // Onto an existing folder, and from another backend.
  EXPECT_EQ(f->DirMove(ctx, f, "d1", "d2"), fs::ErrorDestinationDirExists);
  // A file at the destination gives an error of its own, apart from the one for an existing
  // folder.
  EXPECT_EQ(f->DirMove(ctx, f, "d1", "d2/g.txt").Message(),
            "DirMove error while checking dest directory: is a file not a directory");
  auto mem = ferrow::testing::MakeMemFs(ctx, "mem");
  ferrow::testing::Seed(*mem, {"x"});
  EXPECT_EQ(f->DirMove(ctx, mem, "", "new"), fs::ErrorDirMoveIncompatible);
  auto memObj = mem->NewObject(ctx, "x");
  ASSERT_TRUE(memObj);
  EXPECT_EQ(f->Move(ctx, *memObj, "x").error(), fs::ErrorMoveIncompatible);
}

TEST_F(MegaTest, DirMoveOfTheSourceRootClearsIt) {
  File("src/in/a.txt", "a");
  Folder("dst");
  auto src = Make("src");
  auto dst = Make("dst");
  // Listing first makes src look up its root node. The move must make src forget that node, or the
  // last List would go on showing the folder at its new place.
  ASSERT_TRUE(src->List(ctx, ""));
  ASSERT_FALSE(dst->DirMove(ctx, src, "", "moved"));
  EXPECT_EQ(svc->Paths(user), (std::vector<std::string>{"dst/", "dst/moved/", "dst/moved/in/", "dst/moved/in/a.txt"}));
  EXPECT_EQ(src->List(ctx, "").error(), fs::ErrorDirectoryMissing);
  // Within one remote, under a new name and a new parent at once.
  ASSERT_FALSE(dst->DirMove(ctx, dst, "moved/in", "other/inner"));
  EXPECT_NE(svc->Find(user, "dst/other/inner/a.txt"), "");
}

TEST_F(MegaTest, MergeDirs) {
  File("r/d2/x", "x");
  File("r/d2/y", "y");
  File("r/d3/z", "z");
  Folder("r/d1");
  auto f = Make("r");
  auto listed = f->List(ctx, "");
  ASSERT_TRUE(listed);
  std::map<std::string, fs::DirectoryPtr> dirs;
  for (const auto& e : *listed) dirs[e->Remote()] = std::dynamic_pointer_cast<fs::Directory>(e);

  // A single directory leaves nothing to merge, so no node is moved.
  ASSERT_FALSE(f->MergeDirs(ctx, {dirs["d2"]}));
  EXPECT_EQ(svc->Count(MegaOp::Move), 0);
  // A directory whose ID matches no node. It fails the whole merge before anything is moved, even
  // though d1 and d2 are valid.
  auto unknown = std::make_shared<fs::Dir>(f, "d9", time::Time());
  unknown->SetID("Hnothing");
  Error err = f->MergeDirs(ctx, {dirs["d1"], unknown, dirs["d2"]});
  EXPECT_EQ(err.Message(), "MergeDirs failed to find node for: d9");
  EXPECT_EQ(svc->Count(MegaOp::Move), 0);

  ferrow::testing::LogCapture log;
  // The first directory is the target: the children of d2 and d3 move into d1, then the emptied
  // folders go to the trash.
  ASSERT_FALSE(f->MergeDirs(ctx, {dirs["d1"], dirs["d2"], dirs["d3"]}));
  EXPECT_EQ(svc->Paths(user), (std::vector<std::string>{"r/", "r/d1/", "r/d1/x", "r/d1/y", "r/d1/z"}));
  EXPECT_EQ(svc->Paths(user, svc->Trash(user)), (std::vector<std::string>{"d2/", "d3/"}));
  EXPECT_TRUE(log.Has("INFO: merging \"x\""));
  EXPECT_TRUE(log.Has("INFO: removing empty directory"));
}

// ---- Account ----

TEST_F(MegaTest, AboutWithinAndAboveTheQuota) {
  auto f = Make();
  struct Case {
    uint64_t total, used;
    int64_t wantTotal, wantUsed, wantFree;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Free space is 1000 - 300 = 700 within the quota and 0 above it, where an unsigned 1000 - 1500
  // would wrap round. Sizes too big for int64_t are capped: UINT64_MAX - 5 still exceeds the
  // maximum, so Free is kMax and not kMax - 5.
  for (const Case& c : std::vector<Case>{{1000, 300, 1000, 300, 700},
                                         {1000, 1500, 1000, 1500, 0},
                                         {UINT64_MAX, 5, kMax, 5, kMax}}) {
    svc->SetQuota(c.total, c.used);
    auto u = f->About(ctx);
    ASSERT_TRUE(u);
    EXPECT_EQ((*u)->Total, c.wantTotal);
    EXPECT_EQ((*u)->Used, c.wantUsed);
    EXPECT_EQ((*u)->Free, c.wantFree);
  }
  svc->FailAt(MegaOp::Quota, errors::New("busy"));
  EXPECT_EQ(f->About(ctx).error().Message(), "failed to get Mega Quota: busy");
}

TEST_F(MegaTest, PublicLinksOfFilesAndFolders) {
  const std::string file = File("r/d/f.txt", "f");
  const std::string dir = Folder("r/d");
  auto f = Make("r");
  auto link = f->PublicLink(ctx, "d/f.txt", time::Duration(0), false);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "https://mega.invalid/file/" + file + "#key-" + file);
  // The one-hour expiry and the unlink flag do not change the result: a link still comes back,
  // here in the folder form.
  auto folder = f->PublicLink(ctx, "d", 3600 * time::Second, true);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "https://mega.invalid/folder/" + dir + "#key-" + dir);
  EXPECT_EQ(f->PublicLink(ctx, "none", time::Duration(0), false).error().Message(),
            "PublicLink failed to find path: Object (typically, node or user) not found");
}

// ---- Waiting for events ----

class MegaEventTest : public MegaTest {
 protected:
  // Hands the fixture a clock that moves only when the test advances it, so waits are measured
  // exactly and without real delays.
  time::Clock& clock() override { return fake; }
  time::FakeClock fake;
};

// A change whose events never come, or come late, returns after 500 ms
// of the service's clock.
TEST_F(MegaEventTest, ChangesWaitHalfASecondForTheirEvents) {
  Folder("r/gone");
  File("r/f.txt", "f");
  auto f = Make("r");
  auto o = f->NewObject(ctx, "f.txt");
  ASSERT_TRUE(o);
  for (auto events : {ferrow::testing::MegaService::Events::Never, ferrow::testing::MegaService::Events::Late}) {
    svc->SetEvents(events);
    const bool first = events == ferrow::testing::MegaService::Events::Never;
    std::atomic<bool> done{false};
    Error err;
    // The change runs on a thread of its own because it blocks until the test advances the clock.
    // Its err is a plain variable and may be read only after the join.
    std::jthread op([&] {
      if (first) {
        err = f->Rmdir(ctx, "gone");
      } else if (auto moved = f->Move(ctx, *o, "g.txt"); !moved) {
        err = moved.error();
      }
      done = true;
    });
    // The clock must not move before the change has set its timer: a timer set after the advance
    // would count its 500 ms from the later time, and the change would never return.
    fake.WaitForTimers(first ? 1 : 2);
    // After 499 ms the change must still be waiting; one more millisecond makes 500 and releases
    // it.
    fake.Advance(499 * time::Millisecond);
    EXPECT_FALSE(done);
    fake.Advance(time::Millisecond);
    op.join();
    EXPECT_TRUE(done);
    // Running out of time is no failure: the request itself succeeded, and only its events were
    // missed.
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(svc->Count(MegaOp::WaitEvents), 2);
  svc->SetEvents(ferrow::testing::MegaService::Events::Immediate);
  Folder("r/now");
  // Nothing advances the clock here, so this returns only if arriving events end the wait by
  // themselves.
  ASSERT_FALSE(f->Rmdir(ctx, "now"));
}

}  // namespace
}  // namespace ferrow::backend::mega
