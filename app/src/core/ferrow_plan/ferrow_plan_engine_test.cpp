// The planned lines run against the engine of this tree: an account of the
// type "local" stands for the cloud, over a temporary folder that is the
// working folder (a local remote's path is relative to it).
#include <gtest/gtest.h>

#include <QtCore/QtGlobal>

#include "src/core/ferrow_plan/ferrow_plan.h"
#include "src/core/ferrow_runner/ferrow_runner.h"
#include "testing/fake_engine.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

namespace fs = std::filesystem;
using testing::await;

// Every Qt message of the app while the object lives.
class QtMessages {
 public:
  // Keeps the handler that was installed before, which the destructor puts back; objects must
  // therefore end in the reverse order of their creation.
  QtMessages() { previous_ = qInstallMessageHandler(&QtMessages::handle); }
  ~QtMessages() { qInstallMessageHandler(previous_); }
  static std::string all() { return text(); }

 private:
  // The text is static because Qt takes a plain function pointer as handler, with no object to go
  // with it. It is not cleared when an object ends.
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& msg) {
    text() += msg.toStdString() + "\n";
  }
  QtMessageHandler previous_;
};

// Plays the steps of an encrypted pair in order on one cloud folder: listing, key file, upload,
// delete count, previews. Each step relies on what the earlier ones left there.
TEST(PlanEngineTest, EncryptedPairOverLocalCloud) {
  QtMessages messages;
  testing::TempDir tmp;
  const fs::path cloud = tmp.path() / "cloud", local = tmp.path() / "local", cache = tmp.path() / "cache";
  testing::writeFile(local / "a.jpg", "photo a");
  testing::writeFile(local / "sub" / "b.mov", "video b");
  testing::writeFile(local / "notes.txt", "not media");
  testing::writeFile(cache / "a.jpg.jpg", "preview a");
  testing::writeFile(tmp.path() / "keyfile.json", "{\"version\": 1}\n");
  fs::create_directories(cloud);
  testing::WorkingFolder inCloud(cloud);

  FerrowRunner runner(testing::realFerrow(), tmp.path() / "no-ferrow.conf");
  const DataKeys keys{"plain-data-password", "plain-data-salt"};
  // The obscured forms come from the engine itself, as it must be able to read them back from the
  // environment.
  const std::map<std::string, std::string> obscured{{keys.dataPassword, await(runner.obscure(keys.dataPassword))},
                                                    {keys.dataSalt, await(runner.obscure(keys.dataSalt))}};
  // Media only and mirroring, so that the filters and the deletion limit are both in the upload
  // line. The backslash path ends up as cloud/Backup/Photos.
  const SyncPair pair{.id = "pair-abcdefgh", .name = "Photos", .localPath = local.string(),
                      .accountId = "acctq2w3e4", .cloudPath = "Backup\\Photos", .encrypt = true,
                      .mediaOnly = true, .mirrorDeletes = true};
  const ProfileData profile{.id = "p-abcdefgh", .name = "Me",
                            .accounts = {{.id = "acctq2w3e4", .type = "local", .label = "test"}}};
  const OAuthToken token{.accessToken = "ya29.ACCESS-TOKEN-TEXT", .refreshToken = "1//REFRESH-TOKEN-TEXT",
                         .expiry = *parseIso("2030-01-01T00:00:00Z")};
  const DriveClient client{std::string(builtInGoogleClientId()), "CLIENT-SECRET-TEXT"};
  const EnvMap env = pairEnv(client, keys, obscured, pair, profile, {{"acctq2w3e4", token}});
  const PairLayout layout(pair);

  std::vector<Args> planned;
  auto run = [&](Args args, FerrowRunner::OnLine onLine = {}) {
    // The arguments are recorded before they are moved into the runner; the search for secrets at
    // the end reads this list.
    planned.push_back(args);
    return await(runner.run(std::move(args), env, std::move(onLine)));
  };

  EXPECT_EQ(run(folderListingArgs(layout)).exitCode, 3);  // a new cloud folder

  ASSERT_EQ(run(keyFileUploadArgs(layout, (tmp.path() / "keyfile.json").string())).exitCode, 0);
  const auto read = run(keyFileReadArgs(layout));
  EXPECT_EQ(read.exitCode, 0);
  // The line end is missing because the runner trims standard output; the stored file, compared
  // next, still has it.
  EXPECT_EQ(read.stdoutText, "{\"version\": 1}");
  EXPECT_EQ(testing::readFile(cloud / "Backup" / "Photos" / "pellumar-key.json"), "{\"version\": 1}\n");

  // The upload itself carries the Drive chunk size; here the same copy
  // without it fills "data" for the delete count.
  const Args upload = uploadArgs(pair, SpeedMode::balanced, 0);
  // Drops the option together with its value, hence the extra step of the index.
  Args plainUpload;
  for (size_t i = 0; i < upload.size(); ++i) {
    if (upload[i] == "--drive-chunk-size") {
      ++i;
      continue;
    }
    plainUpload.push_back(upload[i]);
  }
  const auto up = run(plainUpload);
  ASSERT_EQ(up.exitCode, 0) << ::testing::PrintToString(up.errorLines);
  // Listing through "enc:" shows the names decrypted. The text file "notes.txt" is absent, turned
  // away by the media filter.
  EXPECT_EQ(await(runner.run({"lsf", "-R", "enc:"}, env)).stdoutText, "a.jpg\nsub/\nsub/b.mov");

  // One local file fewer than in the cloud makes exactly one deletion for the dry run to report.
  fs::remove(local / "a.jpg");
  int deletes = 0;
  const auto count = run(deleteCountArgs(pair), [&](const LogLine& l) {
    if (l.skipped == "delete") ++deletes;
  });
  EXPECT_EQ(count.exitCode, 0) << ::testing::PrintToString(count.errorLines);
  EXPECT_EQ(deletes, 1);
  EXPECT_TRUE(fs::exists(cloud / "Backup" / "Photos" / "data"));

  ASSERT_EQ(run(thumbsUploadArgs(cache.string())).exitCode, 0);
  std::vector<std::string> stored;
  for (const auto& e : fs::directory_iterator(cloud / "Backup" / "Photos" / "thumbs"))
    stored.push_back(e.path().filename().string());
  // Read from the disk, past the encrypting remote, to see the name as the cloud holds it; the
  // listing through "thumbs:" then shows the plain one.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0], "a.jpg.jpg");  // the name is encrypted
  EXPECT_EQ(await(runner.run({"lsf", "-R", "thumbs:"}, env)).stdoutText, "a.jpg.jpg");

  // No secret travels as an argument or reaches a message.
  std::vector<std::string> secrets{token.accessToken, token.refreshToken, client.clientSecret, keys.dataPassword,
                                   keys.dataSalt};
  // The obscured forms count as secrets too, not just the plain keys they stand for.
  for (const auto& [plain, hidden] : obscured) secrets.push_back(hidden);
  for (const Args& args : planned)
    for (const std::string& arg : args)
      for (const std::string& secret : secrets) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
  const std::string logged = QtMessages::all();
  for (const std::string& secret : secrets) EXPECT_EQ(logged.find(secret), std::string::npos);
}

}  // namespace
}  // namespace pellumar
