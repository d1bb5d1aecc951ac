// Runs of a pair through the engine of this tree: an account of the type
// "local" stands for the cloud, over a temporary folder that is the working
// folder (a local remote's path is relative to it), so an encrypted run is
// checked offline down to the stored files.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "src/core/platform/platform.h"
#include "src/core/storage/file_system.h"
#include "src/core/sync_service/sync_service.h"
#include "testing/fake_engine.h"
#include "testing/media_fixtures.h"
#include "testing/run_rig.h"

namespace pellumar {
namespace {

namespace fs = std::filesystem;
using testing::await;
using testing::RunRig;

// The files below a folder, relative, with "/" after folders.
std::set<std::string> entriesBelow(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(e.path().lexically_relative(dir).string() + (e.is_directory() ? "/" : ""));
  return out;
}

std::set<std::string> linesOf(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

QFuture<bool> answerLater(bool yes) {
  auto promise = std::make_shared<QPromise<bool>>();
  promise->start();
  QTimer::singleShot(0, [promise, yes] {
    promise->addResult(yes);
    promise->finish();
  });
  return promise->future();
}

// A rig over the real engine whose cloud is the folder "cloud", the working
// folder while it lives.
struct EngineRun {
  RunRig rig{testing::realFerrow()};
  fs::path cloud = rig.tmp.path() / "cloud";
  fs::path pairCloud = cloud / "Backup" / "Photos";
  std::optional<testing::WorkingFolder> inCloud;
  EngineRun() {
    fs::create_directories(cloud);
    inCloud.emplace(cloud);
  }
  // The bytes `ferrow cat` writes for a remote path, with this environment.
  std::string catBytes(const EnvMap& env, const std::string& remotePath) {
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("FERROW_CONFIG", QString::fromStdString((rig.tmp.path() / "no-ferrow.conf").string()));
    for (const auto& [k, v] : env) environment.insert(QString::fromStdString(k), QString::fromStdString(v));
    p.setProcessEnvironment(environment);
    p.start(QString::fromStdString(testing::realFerrow()), {"cat", QString::fromStdString(remotePath)});
    p.waitForFinished(-1);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().toStdString();
  }
  // An engine step with the pair's environment.
  FerrowResult step(const SyncPair& pair, Args args, FerrowRunner::OnLine onLine = {}) {
    return await(rig.runner->run(std::move(args), rig.envFor(pair), std::move(onLine)));
  }
};

void writeEnvFile(const fs::path& file, const EnvMap& env) {
  std::ofstream out(file);
  out << "# The remotes of the test run (test keys only). From the folder \"cloud\" beside this file:\n"
         "#   set -a; . ../ferrow.env; set +a; ferrow lsf -R enc:\n";
  for (const auto& [k, v] : env) out << k << "='" << v << "'\n";
}

TEST(SyncServiceEngineTest, EncryptedMediaOnlyRun) {
  if (platform::kWindows) GTEST_SKIP() << "the fixtures are made with ImageMagick and ffmpeg, Linux programs";
  EngineRun e;
  const fs::path fixtures = testing::mediaFixtures();
  const std::vector<std::string> media{"big.jpg", "small.jpg", "IMG_0001.JPG", "photo.png", "clip.mp4",
                                       "broken.mp4"};
  for (const std::string& name : media) fs::copy_file(fixtures / name, e.rig.local / name);
  fs::create_directories(e.rig.local / "sub");
  fs::copy_file(fixtures / "rotated.jpg", e.rig.local / "sub" / "rotated.jpg");
  fs::copy_file(fixtures / "notes.txt", e.rig.local / "notes.txt");
  for (const std::string& junk : testing::junkFixtureNames()) fs::copy_file(fixtures / junk, e.rig.local / junk);
  // The engine counts the bytes it stores: each file's with the encrypted
  // format's header (32 bytes) and a tag of 16 bytes per block of 64 KiB.
  int64_t storedBytes = 0;
  for (const auto& f : fs::recursive_directory_iterator(e.rig.local))
    if (f.is_regular_file() && f.path().filename() != "notes.txt" &&
        std::ranges::find(testing::junkFixtureNames(), f.path().filename().string()) ==
            testing::junkFixtureNames().end()) {
      const auto n = int64_t(f.file_size());
      storedBytes += n + 32 + 16 * ((n + 65535) / 65536);
    }

  const SyncPair pair = e.rig.pair(true);
  const RunSummary first = e.rig.run(pair);
  ASSERT_TRUE(first.ok) << first.message;

  // The cloud folder: the key file as it is locally, the data and the previews.
  EXPECT_EQ(entriesBelow(e.pairCloud).count("pellumar-key.json"), 1u);
  std::set<std::string> top;
  for (const auto& f : fs::directory_iterator(e.pairCloud)) top.insert(f.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"pellumar-key.json", "data", "thumbs"}));
  EXPECT_EQ(testing::readFile(e.pairCloud / "pellumar-key.json"),
            testing::readFile(e.rig.repo.keyFileFor(e.rig.profile.id)));

  // In the clear through the run's remotes: the photos and videos only.
  const EnvMap env = e.rig.envFor(pair);
  const auto listed = await(e.rig.runner->run({"lsf", "-R", "enc:"}, env));
  EXPECT_EQ(linesOf(listed.stdoutText),
            (std::set<std::string>{"IMG_0001.JPG", "big.jpg", "broken.mp4", "clip.mp4", "photo.png", "small.jpg",
                                   "sub/", "sub/rotated.jpg"}));
  const auto previews = await(e.rig.runner->run({"lsf", "-R", "thumbs:"}, env));
  EXPECT_EQ(linesOf(previews.stdoutText),
            (std::set<std::string>{"IMG_0001.JPG.jpg", "big.jpg.jpg", "clip.mp4.jpg", "photo.png.jpg",
                                   "small.jpg.jpg", "sub/", "sub/rotated.jpg.jpg"}));
  testing::writeFile(e.rig.tmp.path() / "got.jpg", e.catBytes(env, "thumbs:big.jpg.jpg"));
  EXPECT_EQ(testing::identify(e.rig.tmp.path() / "got.jpg", "%m %w %h"), "JPEG 640 480");

  // The reports in phase order; every upload report but the first carries
  // progress, and the summary is the last one's.
  EXPECT_EQ(e.rig.phases(), (std::vector<RunPhase>{RunPhase::checking, RunPhase::previews, RunPhase::uploading,
                                                   RunPhase::uploadingPreviews, RunPhase::done}));
  std::vector<RunUpdate> uploading;
  for (const RunUpdate& u : e.rig.updates)
    if (u.phase == RunPhase::uploading) uploading.push_back(u);
  ASSERT_GE(uploading.size(), 2u);
  EXPECT_FALSE(uploading.front().progress);
  for (size_t i = 1; i < uploading.size(); ++i) EXPECT_TRUE(uploading[i].progress);
  const RunProgress last = *uploading.back().progress;
  EXPECT_EQ(last.transfers, 7);
  EXPECT_EQ(last.bytes, storedBytes);
  EXPECT_EQ(e.rig.updates.back().progress, last);
  EXPECT_EQ(first.message, "Done. 7 files (" + formatBytes(double(last.bytes)) + ") encrypted and uploaded.");
  EXPECT_EQ(first.files, 7);
  EXPECT_EQ(first.bytes, last.bytes);
  const auto previewReports = std::ranges::count_if(e.rig.updates, [](const RunUpdate& u) {
    return u.phase == RunPhase::previews && u.previewsTotal == 7;
  });
  EXPECT_EQ(previewReports, 2);  // 0 of 7, then 7 of 7

  // For a reviewer: the cloud folder and the run's variables.
  const fs::path artefacts = testing::artefactsDir() / "encrypted-run";
  fs::remove_all(artefacts);
  fs::create_directories(artefacts);
  fs::copy(e.cloud, artefacts / "cloud", fs::copy_options::recursive);
  writeEnvFile(artefacts / "ferrow.env", env);

  // Nothing new: nothing to upload and no preview made. The broken video,
  // which has none, is tried again.
  const fs::path cache = e.rig.repo.thumbCache(e.rig.profile.id, pair.id);
  // The previews' folder holds the pair's previews alone, no folder of
  // partial files.
  EXPECT_EQ(entriesBelow(cache.parent_path()).count(cache.filename().string() + ".partial/"), 0u);
  std::map<std::string, fs::file_time_type> cached;
  for (const auto& f : fs::recursive_directory_iterator(cache)) cached[f.path().string()] = f.last_write_time();
  EXPECT_EQ(cached.size(), 7u);  // six previews and the folder "sub"
  const RunSummary second = e.rig.run(pair);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.message, "Done. Everything was already up to date.");
  EXPECT_EQ(e.rig.phases(), (std::vector<RunPhase>{RunPhase::checking, RunPhase::previews, RunPhase::uploading,
                                                   RunPhase::uploadingPreviews, RunPhase::done}));
  for (const RunUpdate& u : e.rig.updates)
    if (u.phase == RunPhase::previews) EXPECT_EQ(u.previewsTotal, 1);
  std::map<std::string, fs::file_time_type> after;
  for (const auto& f : fs::recursive_directory_iterator(cache)) after[f.path().string()] = f.last_write_time();
  EXPECT_EQ(after, cached);
}

TEST(SyncServiceEngineTest, CloudFolderCheck) {
  struct Case {
    const char* name;
    bool encrypt;
    std::function<void(EngineRun&)> setup;
    std::string message;
  } cases[] = {
      {"encrypted pair on data/ and thumbs/ alone", true,
       [](EngineRun& e) {
         fs::create_directories(e.pairCloud / "data");
         fs::create_directories(e.pairCloud / "thumbs");
       },
       "That cloud folder already has files that are not Pellumar encrypted files. Pick an empty or new folder for "
       "an encrypted pair."},
      {"encrypted pair on another profile's key file", true,
       [](EngineRun& e) {
         testing::writeFile(e.pairCloud / "pellumar-key.json", testing::quickKeyFile().file.toJsonString());
       },
       "That cloud folder was encrypted with a different key (another profile or a reset). Pick another folder."},
      {"plain pair on a folder with a key file", false,
       [](EngineRun& e) {
         testing::writeFile(e.pairCloud / "pellumar-key.json", e.rig.key.file.toJsonString());
       },
       "That cloud folder holds encrypted Pellumar files. Pick another folder for a plain pair."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun e;
    testing::writeFile(e.rig.local / "a.jpg", "photo");
    c.setup(e);
    const auto before = entriesBelow(e.cloud);
    const RunSummary s = e.rig.run(e.rig.pair(c.encrypt));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(entriesBelow(e.cloud), before);  // nothing claimed or uploaded
  }
}

// A pair's folders named in letters that no single Western code page holds
// all of, on the disk and in the cloud: the run finds the folder and its
// files reach the cloud under their own names.
TEST(SyncServiceEngineTest, FoldersNamedBeyondAscii) {
  EngineRun e;
  const std::string name = "Fotos Zoë Łódź", file = "Straße.jpg";
  const fs::path local = e.rig.tmp.path() / platform::pathFromUtf8(name);
  testing::writeFile(local / platform::pathFromUtf8(file), "photo");
  SyncPair pair = e.rig.pair(false, false, "Backup/" + name);
  pair.localPath = platform::utf8Of(local);
  const RunSummary s = e.rig.run(pair);
  ASSERT_TRUE(s.ok) << s.message;
  EXPECT_EQ(s.files, 1);
  EXPECT_EQ(testing::readFile(e.cloud / "Backup" / platform::pathFromUtf8(name) / platform::pathFromUtf8(file)), "photo");
}

// A photo whose path is past the short form's 260 characters (a deep
// folder tree of a camera import) is backed up encrypted with its preview,
// whose path in the cache is longer still: the preview step walks and
// writes through the system's long-path form.
TEST(SyncServiceEngineTest, PhotoPastTheShortFormsLength) {
  EngineRun e;
  const std::string photo = testing::readFile(testing::mediaFixtures() / "small.jpg");
  std::string folder;
  while (e.rig.local.native().size() + folder.size() < 300) folder += "a-folder-name-of-forty-characters-long-x/";
  const std::string rel = folder + "IMG_0001.jpg";
  const fs::path source = e.rig.local / platform::pathFromUtf8(rel);
  ASSERT_GT(source.native().size(), 260u);
  auto files = platformFileSystem();
  files->createFolders(source.parent_path());
  files->writeFile(source, photo);
  const SyncPair pair = e.rig.pair(true);
  const RunSummary s = e.rig.run(pair);
  ASSERT_TRUE(s.ok) << s.message;
  EXPECT_EQ(s.files, 1);
  const fs::path preview = e.rig.repo.thumbCache(e.rig.profile.id, pair.id) / platform::pathFromUtf8(rel + ".jpg");
  EXPECT_EQ(platform::entryKind(preview), platform::EntryKind::kFile);
  const EnvMap env = e.rig.envFor(pair);
  EXPECT_TRUE(e.catBytes(env, "enc:" + rel) == photo);
  EXPECT_FALSE(e.catBytes(env, "thumbs:" + rel + ".jpg").empty());
}

TEST(SyncServiceEngineTest, PlainPairLeavesKeyFileAndPreviewsAlone) {
  if (platform::kWindows) GTEST_SKIP() << "the fixtures are made with ImageMagick and ffmpeg, Linux programs";
  EngineRun e;
  const testing::EngineWrapper engine = testing::wrapEngine(e.rig.tmp.path() / "logged-ferrow", testing::realFerrow());
  e.rig.useEngine(engine.exe);
  fs::copy_file(testing::mediaFixtures() / "small.jpg", e.rig.local / "small.jpg");
  const SyncPair pair = e.rig.pair(false);
  const RunSummary s = e.rig.run(pair);
  ASSERT_TRUE(s.ok) << s.message;
  EXPECT_EQ(s.message, "Done. 1 files (" + formatBytes(double(fs::file_size(e.rig.local / "small.jpg"))) +
                           ") uploaded.");
  EXPECT_EQ(entriesBelow(e.pairCloud), std::set<std::string>{"small.jpg"});
  EXPECT_EQ(e.rig.phases(), (std::vector<RunPhase>{RunPhase::checking, RunPhase::uploading, RunPhase::done}));
  EXPECT_FALSE(fs::exists(e.rig.repo.thumbCache(e.rig.profile.id, pair.id)));
  const auto starts = engine.starts();
  ASSERT_EQ(starts.size(), 2u) << ::testing::PrintToString(starts);
  EXPECT_TRUE(starts[0].starts_with("lsf acctq2w3e4:Backup/Photos ")) << starts[0];
  EXPECT_TRUE(starts[1].starts_with("copy ")) << starts[1];
}

TEST(SyncServiceEngineTest, MirroringLimit) {
  EngineRun e;
  const SyncPair pair = e.rig.pair(false, true);
  auto name = [](int i) { return "f" + std::to_string(100 + i) + ".jpg"; };
  auto makeLocal = [&](int from, int to) {
    for (int i = from; i < to; ++i) testing::writeFile(e.rig.local / name(i), "photo " + std::to_string(i));
  };
  auto removeLocal = [&](int from, int to) {
    for (int i = from; i < to; ++i) fs::remove(e.rig.local / name(i));
  };
  auto inCloud = [&] { return entriesBelow(e.pairCloud).size(); };

  // A new cloud folder: the count counts nothing (this engine's dry run
  // exits with 0 there; a code of 3 is the fake's case).
  makeLocal(0, 60);
  int64_t counted = 0;
  const FerrowResult count = e.step(pair, deleteCountArgs(pair), [&](const LogLine& l) {
    counted += l.skipped == "delete";
  });
  EXPECT_TRUE(count.exitCode == 0 || count.exitCode == 3) << count.exitCode;
  EXPECT_EQ(counted, 0);
  RunSummary s = e.rig.run(pair);
  ASSERT_TRUE(s.ok) << s.message;
  EXPECT_EQ(inCloud(), 60u);
  EXPECT_TRUE(e.rig.asked.empty());

  // 25 deletions, as many as the limit: no question, and only deletions,
  // which the summary names.
  removeLocal(0, 25);
  s = e.rig.run(pair);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.message, "Done. 25 deleted in the cloud.");
  EXPECT_TRUE(e.rig.asked.empty());
  EXPECT_EQ(inCloud(), 35u);
  EXPECT_EQ(e.rig.phases(), (std::vector<RunPhase>{RunPhase::checking, RunPhase::counting, RunPhase::uploading,
                                                   RunPhase::done}));

  // 26: asked, and refused.
  removeLocal(25, 51);
  s = e.rig.run(pair);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.message, "Stopped by you: 26 files would have been deleted in the cloud.");
  EXPECT_EQ(e.rig.asked, std::vector<int64_t>{26});
  EXPECT_EQ(inCloud(), 35u);

  // Confirmed, but one more file goes before the answer comes.
  e.rig.confirm = [&](int64_t) {
    removeLocal(51, 52);
    return answerLater(true);
  };
  s = e.rig.run(pair);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.message, "Safety stop: more files would be deleted than you confirmed.");
  EXPECT_EQ(e.rig.asked, std::vector<int64_t>{26});
}

// A mirroring encrypted pair: the previews of deleted photos leave the cache
// and the cloud with them, counted with them (a photo and its preview are
// one file) under the same confirmation, also a preview an earlier run left
// in the cloud.
TEST(SyncServiceEngineTest, MirroringRemovesThePreviewsOfDeletedFiles) {
  if (platform::kWindows) GTEST_SKIP() << "the fixtures are made with ImageMagick and ffmpeg, Linux programs";
  EngineRun e;
  const testing::EngineWrapper engine = testing::wrapEngine(e.rig.tmp.path() / "logged-ferrow", testing::realFerrow());
  e.rig.useEngine(engine.exe);
  e.rig.profile.deleteSafetyLimit = 1;
  const fs::path photo = testing::mediaFixtures() / "small.jpg";
  fs::create_directories(e.rig.local / "sub");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "sub/d.jpg"}) fs::copy_file(photo, e.rig.local / name);
  const SyncPair pair = e.rig.pair(true, true);
  RunSummary s = e.rig.run(pair);
  ASSERT_TRUE(s.ok) << s.message;
  const EnvMap env = e.rig.envFor(pair);
  auto listed = [&](const char* remote) {
    return linesOf(await(e.rig.runner->run({"lsf", "-R", "--files-only", remote}, env)).stdoutText);
  };
  ASSERT_EQ(listed("thumbs:"), (std::set<std::string>{"a.jpg.jpg", "b.jpg.jpg", "c.jpg.jpg", "sub/d.jpg.jpg"}));
  // A preview whose photo went in a run that ended before its previews did.
  ASSERT_EQ(e.step(pair, {"copyto", photo.string(), "thumbs:gone.jpg.jpg"}).exitCode, 0);

  const fs::path cache = e.rig.repo.thumbCache(e.rig.profile.id, pair.id);
  fs::remove(e.rig.local / "a.jpg");
  fs::remove(e.rig.local / "sub" / "d.jpg");
  const auto cachedBefore = entriesBelow(cache);
  s = e.rig.run(pair);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(e.rig.asked, std::vector<int64_t>{3});  // a.jpg, sub/d.jpg and gone.jpg
  EXPECT_EQ(s.message, "Stopped by you: 3 files would have been deleted in the cloud.");
  EXPECT_EQ(entriesBelow(cache), cachedBefore);
  EXPECT_EQ(listed("thumbs:").size(), 5u);

  e.rig.confirm = [](int64_t) { return answerLater(true); };
  s = e.rig.run(pair);
  const auto starts = engine.starts();
  ASSERT_TRUE(s.ok) << s.message;
  EXPECT_EQ(e.rig.asked, std::vector<int64_t>{3});
  EXPECT_EQ(s.message, "Done. 2 deleted in the cloud.");
  EXPECT_EQ(listed("enc:"), (std::set<std::string>{"b.jpg", "c.jpg"}));
  EXPECT_EQ(listed("thumbs:"), (std::set<std::string>{"b.jpg.jpg", "c.jpg.jpg"}));
  EXPECT_EQ(entriesBelow(cache), (std::set<std::string>{"b.jpg.jpg", "c.jpg.jpg"}));
  // The data's deletions and the previews' each stop at their own count.
  ASSERT_GE(starts.size(), 2u);
  const std::string& data = starts[starts.size() - 2];
  EXPECT_TRUE(data.starts_with("sync " + e.rig.local.string() + " enc: ")) << data;
  EXPECT_NE(data.find(" --max-delete 2 "), std::string::npos) << data;
  EXPECT_TRUE(starts.back().starts_with("sync " + cache.string() + " thumbs: ")) << starts.back();
  EXPECT_NE(starts.back().find(" --max-delete 3 "), std::string::npos) << starts.back();
}

// Pairs of one account whose cloud folders lie one inside the other: a run of
// either stops before any engine step, and the cloud stays as it was (a
// plain mirroring pair around an encrypted one would delete its key file,
// data and previews).
TEST(SyncServiceEngineTest, PairsWhoseCloudFoldersMeetDoNotRun) {
  if (platform::kWindows) GTEST_SKIP() << "the fixtures are made with ImageMagick and ffmpeg, Linux programs";
  EngineRun e;
  fs::copy_file(testing::mediaFixtures() / "small.jpg", e.rig.local / "a.jpg");
  const SyncPair encrypted = e.rig.pair(true, true, "Backup/Photos");
  e.rig.profile.pairs = {encrypted};
  RunSummary s = e.rig.run(encrypted);
  ASSERT_TRUE(s.ok) << s.message;

  SyncPair plain{.id = "pair-plainone", .name = "Everything", .localPath = (e.rig.tmp.path() / "all").string(),
                 .accountId = encrypted.accountId, .cloudPath = "Backup\\", .encrypt = false, .mediaOnly = false,
                 .mirrorDeletes = true};
  testing::writeFile(fs::path(plain.localPath) / "notes.txt", "hello");
  SyncPair beside = plain;
  beside.id = "pair-besideit";
  beside.cloudPath = "Backup/Photos 2";
  e.rig.profile.pairs = {encrypted, plain, beside};
  const auto cloudBefore = entriesBelow(e.cloud);
  const testing::EngineWrapper engine = testing::wrapEngine(e.rig.tmp.path() / "logged-ferrow", testing::realFerrow());
  e.rig.useEngine(engine.exe);
  struct Case {
    const SyncPair* pair;
    std::string message;
  } cases[] = {
      {&plain,
       "This pair's cloud folder holds the cloud folder of the pair \"Photos\" in the same account, so a run could "
       "delete that pair's files. Make a new pair with a cloud folder of its own."},
      {&encrypted,
       "This pair's cloud folder is inside the cloud folder of the pair \"Everything\" in the same account, so a run "
       "could delete that pair's files. Make a new pair with a cloud folder of its own."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair->name);
    s = e.rig.run(*c.pair);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(engine.starts(), std::vector<std::string>{});
    EXPECT_EQ(entriesBelow(e.cloud), cloudBefore);
  }
  // A folder beside the encrypted pair's, inside the plain one's: the plain
  // pair's is what stops it.
  s = e.rig.run(beside);
  EXPECT_FALSE(s.ok);
  EXPECT_NE(s.message.find("is inside the cloud folder of the pair \"Everything\""), std::string::npos) << s.message;
  // Without the plain pair, it runs.
  e.rig.profile.pairs = {encrypted, beside};
  s = e.rig.run(beside);
  ASSERT_TRUE(s.ok) << s.message;
  EXPECT_TRUE(fs::exists(e.cloud / "Backup" / "Photos 2" / "notes.txt"));
  EXPECT_TRUE(fs::exists(e.pairCloud / "pellumar-key.json"));
}

TEST(SyncServiceEngineTest, StopDuringTheUpload) {
  EngineRun e;
  // Statistics every 100 ms and a slow line, so that the first stats line
  // comes while the large file still travels.
  const testing::EngineWrapper slow = testing::wrapEngine(
      e.rig.tmp.path() / "slow-ferrow", testing::realFerrow(),
      {"--stats", "100ms", "--bwlimit", "100K", "--transfers", "1"});
  e.rig.useEngine(slow.exe);
  testing::writeFile(e.rig.local / "a.jpg", std::string(20000, 'a'));
  testing::writeFile(e.rig.local / "b.jpg", std::string(20000, 'b'));
  testing::writeFile(e.rig.local / "z.mp4", std::string(8 << 20, 'z'));
  // The engine may print one more stats line between the stop and its end:
  // the summary is the last progress the page saw, never less than at the stop.
  std::optional<RunProgress> atStop, lastSeen;
  e.rig.onUpdate = [&](const RunUpdate& u) {
    if (u.progress) lastSeen = u.progress;
    if (u.phase == RunPhase::uploading && u.progress && !atStop) {
      atStop = u.progress;
      e.rig.runner->cancel();
    }
  };
  const SyncPair pair = e.rig.pair(false);
  const RunSummary stopped = e.rig.run(pair);
  ASSERT_TRUE(atStop);
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.message, "Stopped. Finished files are kept and skipped next time.");
  EXPECT_EQ(stopped.files, lastSeen->transfers);
  EXPECT_EQ(stopped.bytes, lastSeen->bytes);
  EXPECT_GE(stopped.files, atStop->transfers);
  EXPECT_GE(stopped.bytes, atStop->bytes);
  EXPECT_NE(e.rig.updates.back().phase, RunPhase::done);

  int64_t finished = 0;
  for (const char* name : {"a.jpg", "b.jpg", "z.mp4"}) finished += fs::exists(e.pairCloud / name);
  EXPECT_LT(finished, 3);
  e.rig.onUpdate = {};
  e.rig.useEngine(testing::realFerrow());
  const RunSummary rest = e.rig.run(pair);
  ASSERT_TRUE(rest.ok) << rest.message;
  EXPECT_EQ(rest.files, 3 - finished);
}

TEST(SyncServiceEngineTest, StopDuringTheListing) {
  testing::TempDir engineDir;
  testing::FakeEngine fake(engineDir.path());
  // The listing says it runs, then waits until it is killed.
  fake.script("lsf", {{"steps", {{{"err", "{\"level\":\"info\",\"msg\":\"listing\"}\n"}}}}, {"waitKill", true}});
  RunRig rig(fake.exe());
  testing::writeFile(rig.local / "a.jpg", "photo");
  rig.runner->afterStartRequested = [&] {
    QObject::connect(rig.runner->current(), &QProcess::readyReadStandardError, [&] { rig.runner->cancel(); });
  };
  const RunSummary s = rig.run(rig.pair(false));
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.message, "Could not read the cloud folder.");
  ASSERT_EQ(fake.starts().size(), 1u);  // the killed listing was no empty folder: nothing uploaded
  EXPECT_EQ(fake.starts()[0][0], "lsf");
}

// The engine runs as an unprivileged user that cannot read one photo or one
// folder: the run ends with that error, not with one of the engine's closing
// lines that name no cause.
TEST(SyncServiceEngineTest, UnreadableFilesNameTheirError) {
  if (platform::kWindows) GTEST_SKIP() << "unreadable files are made with POSIX permissions";
  struct Case {
    const char* name;
    bool mirror;
    const char* unreadable;  // below the local folder
    const char* shown;       // in the message
  } cases[] = {
      {"a photo, copying", false, "secret.jpg", "secret.jpg: permission denied"},
      {"a photo, mirroring", true, "secret.jpg", "secret.jpg: permission denied"},
      {"a folder, copying", false, "private", "private: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun e;
    const testing::EngineWrapper asNobody =
        testing::wrapEngine(e.rig.tmp.path() / "nobody-ferrow", testing::realFerrow(), {}, "65534");
    e.rig.useEngine(asNobody.exe);
    fs::permissions(e.rig.tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(e.cloud, fs::perms::all);
    testing::writeFile(e.rig.local / "a.jpg", "readable photo");
    testing::writeFile(e.rig.local / "secret.jpg", "photo");
    testing::writeFile(e.rig.local / "private" / "b.jpg", "photo");
    fs::permissions(e.rig.local / c.unreadable, fs::perms::owner_all);
    const RunSummary s = e.rig.run(e.rig.pair(false, c.mirror));
    EXPECT_FALSE(s.ok);
    EXPECT_NE(s.message.find(c.shown), std::string::npos) << s.message;
    for (const char* closing : {"not attempting retries", "there were IO errors"})
      EXPECT_EQ(s.message.find(closing), std::string::npos) << s.message;
    EXPECT_TRUE(fs::exists(e.pairCloud / "a.jpg"));
  }
}

}  // namespace
}  // namespace pellumar
