// Drive remotes over the fake Drive server: construction, the clients,
// entries from records, the search queries and the listings.
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "base/environ/environ.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "fs/configmap.h"
#include "fs/filter/filter.h"
#include "fs/fshttp/transport.h"
#include "fs/fshttp/url.h"
#include "fs/newfs.h"
#include "testing/fake_drive.h"
#include "testing/httpserver.h"
#include "testing/log_capture.h"
#include "testing/system_message.h"
#include "testing/tempdir.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;
using testing::FaultKind;

class DriveRemoteTest : public FakeDriveTest {
 protected:
  // NewFs over the fake with the given settings (a token unless another
  // way in is set), its pacer on the test's clock.
  Result<fs::FsPtr> Open(Simple settings = {}, std::string_view root = "", int retries = 3, int checkers = 8) {
    settings.Set("pacer_min_sleep", "1ms");
    return OpenRemote(std::move(settings), root, [&](fs::ConfigInfo& ci) {
      ci.LowLevelRetries = retries;
      ci.Checkers = checkers;
    });
  }
  std::shared_ptr<Fs> OpenFs(Simple settings = {}, std::string_view root = "", int retries = 3, int checkers = 8) {
    auto f = Open(std::move(settings), root, retries, checkers);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::dynamic_pointer_cast<Fs>(*f) : nullptr;
  }

  // The parameters of every files.list in the log, in order.
  std::vector<fs::fshttp::Values> Searches() const {
    std::vector<fs::fshttp::Values> out;
    for (const auto& r : drive_.Log()) {
      if (r.route != "files.list") continue;
      auto v = fs::fshttp::ParseQuery(r.query);
      EXPECT_TRUE(v);
      out.push_back(v ? *v : fs::fshttp::Values{});
    }
    return out;
  }
  static std::string Q(const fs::fshttp::Values& v) {
    auto it = v.find("q");
    return it == v.end() || it->second.empty() ? "" : it->second.front();
  }
  std::string LastQ() const {
    auto s = Searches();
    return s.empty() ? "" : Q(s.back());
  }
  static std::size_t ParentTerms(const std::string& q) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = q.find("' in parents", at)) != std::string::npos; at++) n++;
    return n;
  }
  static std::vector<std::string> Names(const fs::DirEntries& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e->Remote());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string WriteFile(const std::string& name, const std::string& data) { return dir_.Write(name, data); }

  testing::TempDir dir_{"ferrow-drive-"};
};

// ---- construction ----

TEST_F(DriveRemoteTest, NewFsCases) {
  struct Case {
    std::string name;
    Simple settings;
    std::string root;
    // Seeds the fake and may add to the settings.
    std::function<void(Simple&)> setup;
    // With the result and the log of the construction.
    std::function<void(Result<fs::FsPtr>&, testing::LogCapture&)> check;
    int retries = 3;
  };
  auto fails = [](std::string want) {
    return [want](Result<fs::FsPtr>& f, testing::LogCapture&) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Message().substr(0, want.size()), want) << f.error().Message();
    };
  };
  auto asFs = [](Result<fs::FsPtr>& f) {
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::dynamic_pointer_cast<Fs>(*f) : nullptr;
  };
  const std::string rootLine = "'root_folder_id = %s' - save this in the config to speed up startup";
  std::string teamID, folderA;
  std::vector<Case> cases = {
      {"chunk size 8 MiB", {{"chunk_size", "8Mi"}}, "", nullptr,
       [&](auto& f, auto&) { EXPECT_EQ(asFs(f)->chunkSize(), 8 << 20); }},
      {"chunk size 64 MiB", {{"chunk_size", "64Mi"}}, "", nullptr,
       [&](auto& f, auto&) { EXPECT_EQ(asFs(f)->chunkSize(), 64 << 20); }},
      {"chunk size 300 KiB", {{"chunk_size", "300Ki"}}, "", nullptr,
       fails("drive: chunk size: 300Ki isn't a power of two")},
      {"chunk size 128 KiB", {{"chunk_size", "128Ki"}}, "", nullptr,
       fails("drive: chunk size: 128Ki is less than 256Ki")},
      {"chunk size 0", {{"chunk_size", "0"}}, "", nullptr, fails("drive: chunk size: 0 is less than 256Ki")},
      {"root looked up and logged", {}, "", nullptr,
       [&](auto& f, testing::LogCapture& log) {
         EXPECT_EQ(asFs(f)->rootFolderID, drive_.RootID());
         EXPECT_TRUE(log.Has("DEBUG: " + strfmt::Sprintf(rootLine, drive_.RootID())));
         EXPECT_EQ(drive_.Count("files.get"), 1);
       }},
      {"root answered 404 is \"root\"", {}, "",
       [&](Simple&) { drive_.AddFault({.route = "files.get", .status = 404}); },
       [&](auto& f, testing::LogCapture& log) {
         EXPECT_EQ(asFs(f)->rootFolderID, "root");
         EXPECT_TRUE(log.Has("DEBUG: " + strfmt::Sprintf(rootLine, "root")));
       }},
      {"root failing after the retries", {}, "",
       [&](Simple&) { drive_.AddFault({.route = "files.get", .times = -1, .status = 500}); },
       [&](auto& f, auto& log) {
         fails("couldn't find root directory ID: Error 500")(f, log);
         EXPECT_EQ(drive_.Count("files.get"), 2);
       },
       2},
      {"root_folder_id saves the look-up", {{"root_folder_id", "given-id"}}, "", nullptr,
       [&](auto& f, testing::LogCapture& log) {
         EXPECT_EQ(asFs(f)->rootFolderID, "given-id");
         EXPECT_EQ(drive_.Count("files.get"), 0);
         EXPECT_FALSE(log.Logged("root_folder_id"));
       }},
      {"team_drive is the top folder", {}, "",
       [&](Simple& s) {
         teamID = drive_.AddSharedDrive("Team");
         s.Set("team_drive", teamID);
       },
       [&](auto& f, auto&) {
         auto d = asFs(f);
         EXPECT_EQ(d->rootFolderID, teamID);
         EXPECT_TRUE(d->isTeamDrive);
         EXPECT_EQ(drive_.Count("files.get"), 0);
       }},
      {"formats moved into export_formats", {{"formats", "odt"}}, "", nullptr,
       [&](auto& f, auto&) {
         auto d = asFs(f);
         EXPECT_EQ(d->opt.ExportExtensions, "odt");
         EXPECT_EQ(d->opt.Extensions, "");
         ASSERT_FALSE(d->exportExtensions.empty());
         EXPECT_EQ(d->exportExtensions.front(), ".odt");
       }},
      {"formats beside a changed export_formats", {{"formats", "odt"}, {"export_formats", "pdf"}}, "", nullptr,
       fails("only one of 'formats' and 'export_formats' can be specified")},
      {"root naming a file", {}, "a/f.txt",
       [&](Simple&) {
         folderA = drive_.AddFolder(drive_.RootID(), "a");
         drive_.AddFile(folderA, "f.txt", "x");
       },
       [&](auto& f, auto&) {
         ASSERT_FALSE(f);
         EXPECT_TRUE(Is(f.error(), fs::ErrorPathIsFile));
         const auto* p = As<fs::PathIsFileError>(f.error());
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->Parent()->Root(), "a");
         auto parent = std::dynamic_pointer_cast<Fs>(p->Parent());
         auto listed = parent->List(ctx_, "");
         ASSERT_TRUE(listed) << listed.error().Message();
         EXPECT_EQ(Names(*listed), std::vector<std::string>{"f.txt"});
       }},
      {"root of missing folders", {}, "x/y/z", nullptr,
       [&](auto& f, auto&) { EXPECT_EQ(asFs(f)->Root(), "x/y/z"); }},
      {"v2 off", {{"v2_download_min_size", "off"}}, "", nullptr,
       [&](auto& f, auto&) { EXPECT_EQ(asFs(f)->v2Svc(), nullptr); }},
      {"v2 from 0", {{"v2_download_min_size", "0"}}, "", nullptr,
       [&](auto& f, auto&) { EXPECT_NE(asFs(f)->v2Svc(), nullptr); }},
      {"About without a limit", {}, "",
       [&](Simple&) { drive_.AddFile(drive_.RootID(), "q.bin", std::string(1000, 'q')); },
       [&](auto& f, auto&) {
         auto usage = asFs(f)->About(ctx_);
         ASSERT_TRUE(usage) << usage.error().Message();
         EXPECT_EQ((*usage)->Used, 1000);
         EXPECT_EQ((*usage)->Trashed, 0);
         EXPECT_EQ((*usage)->Other, 0);
         EXPECT_FALSE((*usage)->Total.has_value());
         EXPECT_FALSE((*usage)->Free.has_value());
       }},
      {"missing service-account file", {{"service_account_file", "/nonexistent/sa.json"}}, "", nullptr,
       [&](auto& f, auto& log) {
         fails("drive: failed when making oauth client: error opening service account credentials file: ")(f, log);
         EXPECT_NE(f.error().Message().find(testing::ErrorText(ENOENT, testing::kWindowsPathNotFound)), std::string::npos)
             << f.error().Message();
       }},
      {"service-account file that is not JSON", {}, "",
       [&](Simple& s) { s.Set("service_account_file", WriteFile("bad.json", "SECRET-KEY-BYTES not json")); },
       [&](auto& f, auto&) {
         ASSERT_FALSE(f);
         EXPECT_EQ(f.error().Message(),
                   "drive: failed when making oauth client: failed to create oauth client from service account: "
                   "error processing credentials: credentials are not valid JSON: syntax error at byte 1");
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.Reset();
    if (c.setup) c.setup(c.settings);
    testing::LogCapture log;
    auto f = Open(c.settings, c.root, c.retries);
    c.check(f, log);
  }
}

// What a remote says of itself, and the fields it asks Drive for.
TEST_F(DriveRemoteTest, AccessorsFeaturesAndFields) {
  auto f = OpenFs({{"server_side_across_configs", "true"}}, "/a/b/");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name(), "gd");
  EXPECT_EQ(f->Root(), "a/b");
  EXPECT_EQ(f->String(), "Google drive root 'a/b'");
  EXPECT_EQ(f->Precision(), time::Millisecond);
  EXPECT_EQ(f->Hashes(), fs::hash::NewHashSet(fs::hash::MD5, fs::hash::SHA1, fs::hash::SHA256));
  const fs::Features* ft = f->Features();
  EXPECT_TRUE(ft->DuplicateFiles && ft->ReadMimeType && ft->WriteMimeType && ft->CanHaveEmptyDirectories &&
              ft->FilterAware && ft->ReadMetadata && ft->WriteMetadata && ft->UserMetadata && ft->ReadDirMetadata &&
              ft->WriteDirMetadata && ft->WriteDirSetModTime && ft->UserDirMetadata && ft->ServerSideAcrossConfigs);
  EXPECT_FALSE(ft->CaseInsensitive || ft->IsLocal || ft->SlowHash || ft->BucketBased);
  EXPECT_TRUE(ft->ListR && ft->About && ft->DirCacheFlush);
  EXPECT_EQ(f->grouping.load(), 50);

  // The field list: the base, the optional fields in their order, then the
  // metadata fields while the global option is on.
  auto all = OpenFs({{"auth_owner_only", "true"},
                     {"use_shared_date", "true"},
                     {"skip_checksum_gphotos", "true"},
                     {"size_as_quota", "true"}});
  ASSERT_TRUE(all);
  auto [mctx, ci] = fs::AddConfig(ctx_);
  EXPECT_EQ(all->getFileFields(ctx_), std::string(kPartialFields) + ",owners,sharedWithMeTime,spaces,quotaBytesUsed");
  ci->Metadata = true;
  EXPECT_EQ(all->getFileFields(mctx), std::string(kPartialFields) +
                                          ",owners,sharedWithMeTime,spaces,quotaBytesUsed,"
                                          "copyRequiresWriterPermission,description,folderColorRgb,"
                                          "hasAugmentedPermissions,owners,permissionIds,permissions,properties,"
                                          "starred,viewedByMe,viewedByMeTime,writersCanShare");

  // With metadata on, a listed file carries its metadata map.
  const time::Time created = time::Time::Date(2021, 1, 2, 3, 4, 5, 6'000'000);
  drive_.AddFile(drive_.RootID(), "m.txt", "x",
                 {.mime_type = "text/plain",
                  .modified = time::Time::Date(2022, 1, 2, 3, 4, 5),
                  .created = created,
                  .description = "a note",
                  .starred = true,
                  .properties = {{"colour", "blue"}}});
  auto meta = OpenFs();
  ASSERT_TRUE(meta);
  auto listed = meta->List(mctx, "");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  auto o = std::dynamic_pointer_cast<Object>(listed->front());
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(o->base.metadata.has_value());
  const fs::Metadata want = {{"btime", "2021-01-02T03:04:05.006Z"},
                             {"colour", "blue"},
                             {"content-type", "text/plain"},
                             {"copy-requires-writer-permission", "false"},
                             {"description", "a note"},
                             {"mtime", "2022-01-02T03:04:05.000Z"},
                             {"owner", "me@example.com"},  // metadata_owner is "read" by default
                             {"starred", "true"},
                             {"viewed-by-me", "true"},
                             {"writers-can-share", "true"}};
  EXPECT_EQ(*o->base.metadata, want);
  const int gets = drive_.Count("files.get");
  EXPECT_EQ(o->Metadata(mctx).value_or(fs::Metadata{}), want);
  EXPECT_EQ(drive_.Count("files.get"), gets) << "already read with the listing";
}

// A folder's resource key goes with every search of it.
TEST_F(DriveRemoteTest, ResourceKeyHeader) {
  auto f = OpenFs({{"resource_key", "rk-1"}, {"root_folder_id", drive_.RootID()}});
  ASSERT_TRUE(f);
  drive_.ClearLog();
  ASSERT_TRUE(f->List(ctx_, ""));
  auto log = drive_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.front().headers["X-Goog-Drive-Resource-Keys"], drive_.RootID() + "/rk-1");
}

// A key made now: the fake checks its signature, one token serves many
// calls, and impersonate is the assertion's subject.
TEST_F(DriveRemoteTest, ServiceAccountKey) {
  auto keys = testing::FakeDrive::MakeTestKeyPair();
  drive_.SetServiceAccount("robot@project.iam.gserviceaccount.com", keys.public_pem);
  nlohmann::json key = {{"type", "service_account"},
                        {"client_email", "robot@project.iam.gserviceaccount.com"},
                        {"private_key", keys.private_pem},
                        {"private_key_id", "key-1"},
                        {"token_uri", drive_.TokenURL()}};
  drive_.AddFolder(drive_.RootID(), "a");
  auto f = OpenFs({{"service_account_file", WriteFile("sa.json", key.dump())}, {"impersonate", "user@example.com"}});
  ASSERT_TRUE(f);
  for (int i = 0; i < 3; i++) {
    auto listed = f->List(ctx_, "");
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(Names(*listed), std::vector<std::string>{"a"});
  }
  EXPECT_EQ(drive_.Count("token"), 1);
  EXPECT_EQ(drive_.JWTSubjects(), std::vector<std::string>{"user@example.com"});
  EXPECT_EQ(f->serviceAccount().credentials, key.dump());
}

// env_auth: the key file of GOOGLE_APPLICATION_CREDENTIALS, else the
// metadata server, else a clear error.
TEST_F(DriveRemoteTest, EnvironmentCredentials) {
  auto keys = testing::FakeDrive::MakeTestKeyPair();
  drive_.SetServiceAccount("robot@project.iam.gserviceaccount.com", keys.public_pem);
  nlohmann::json key = {{"type", "service_account"},
                        {"client_email", "robot@project.iam.gserviceaccount.com"},
                        {"private_key", keys.private_pem},
                        {"token_uri", drive_.TokenURL()}};
  const std::string keyFile = WriteFile("adc.json", key.dump());
  const std::string host = strfmt::Sprintf("127.0.0.1:%d", drive_.Port());
  {
    environ::ScopedSet creds("GOOGLE_APPLICATION_CREDENTIALS", keyFile);
    environ::ScopedSet meta("GCE_METADATA_HOST", host);
    auto f = OpenFs({{"env_auth", "true"}});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->List(ctx_, ""));
    EXPECT_EQ(drive_.Count("token"), 1);
    EXPECT_EQ(drive_.Count("metadata.token"), 0);
  }
  drive_.Reset();
  drive_.LogHeader("Metadata-Flavor");
  {
    environ::ScopedSet creds("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
    environ::ScopedSet meta("GCE_METADATA_HOST", host);
    auto f = OpenFs({{"env_auth", "true"}, {"scope", "drive.file"}});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->List(ctx_, ""));
    ASSERT_TRUE(f->List(ctx_, ""));
    EXPECT_EQ(drive_.Count("metadata.token"), 1);
    EXPECT_EQ(drive_.Count("token"), 0);
    auto log = drive_.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().headers["Metadata-Flavor"], "Google");
    auto query = fs::fshttp::ParseQuery(log.front().query);
    ASSERT_TRUE(query);
    EXPECT_EQ((*query)["scopes"], std::vector<std::string>{"https://www.googleapis.com/auth/drive.file"});
  }
  {
    environ::ScopedSet creds("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
    environ::ScopedSet meta("GCE_METADATA_HOST", std::nullopt);
    auto f = Open({{"env_auth", "true"}});
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Message().starts_with(
        "drive: failed when making oauth client: failed to create client from environment: no default credentials "
        "found"))
        << f.error().Message();
  }
}

// HTTP/2 is off unless disable_http2 is false.
TEST_F(DriveRemoteTest, HTTP2OnlyWhenAsked) {
  testing::TestPKI pki;
  testing::TestServer srv(&pki);
  srv.Http().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
  srv.Start();
  auto [ctx, ci] = fs::AddConfig(context::Background());
  ci->CaCert = {pki.Path("ca.pem")};
  for (bool disable : {true, false}) {
    Options opt;
    opt.DisableHTTP2 = disable;
    auto client = getClient(ctx, opt);
    auto resp = client->Do(ctx, fs::fshttp::Request("GET", srv.URL("/x")));
    ASSERT_TRUE(resp) << resp.error().Message();
    (void)io::ReadAll(*(*resp)->Body);
  }
  EXPECT_EQ(srv.ALPNOffers(), (std::vector<std::string>{"http/1.1", "h2,http/1.1"}));
}

// ---- queries ----

TEST_F(DriveRemoteTest, SearchQueries) {
  const std::string root = drive_.RootID();
  const std::string folderType(kDriveFolderType);
  const std::string top = "('" + root + "' in parents)";
  auto f = OpenFs();
  ASSERT_TRUE(f);
  struct Case {
    std::string title;
    std::string q;
  };
  for (const Case& c : std::vector<Case>{
           {"it's", "trashed=false and " + top + " and (name='it\\'s')"},
           {"a\\b", "trashed=false and " + top + " and (name='a\\\\b')"},
           {"report.docx", "trashed=false and " + top + " and (name='report.docx' or name='report')"},
       }) {
    SCOPED_TRACE(c.title);
    drive_.ClearLog();
    ASSERT_TRUE(f->list(ctx_, {root}, c.title, false, false, false, false, [](api::File&) { return false; }));
    EXPECT_EQ(LastQ(), c.q);
  }

  // The export stem matches the document, not a stored file of that name
  // nor another letter case.
  drive_.AddDocument(root, "report", testing::DocKind::kDocument);
  drive_.AddFile(root, "report", "stored");
  drive_.AddFile(root, "Report.docx", "other case");
  std::vector<std::string> got;
  ASSERT_TRUE(f->list(ctx_, {root}, "report.docx", false, false, false, false, [&](api::File& item) {
    got.push_back(item.Name + (item.Md5Checksum.empty() ? " (document)" : ""));
    return false;
  }));
  EXPECT_EQ(got, std::vector<std::string>{"report (document)"});

  // Directories only: a folder shortcut and not a file shortcut; files only
  // the reverse.
  const std::string folder = drive_.AddFolder(root, "folder");
  const std::string file = drive_.AddFile(root, "file", "x");
  drive_.AddShortcut(root, "to-folder", folder);
  drive_.AddShortcut(root, "to-file", file);
  for (bool dirsOnly : {true, false}) {
    SCOPED_TRACE(dirsOnly);
    std::set<std::string> names;
    drive_.ClearLog();
    ASSERT_TRUE(f->list(ctx_, {root}, "", dirsOnly, !dirsOnly, false, false, [&](api::File& item) {
      names.insert(item.Name);
      return false;
    }));
    EXPECT_EQ(names.contains("to-folder"), dirsOnly);
    EXPECT_EQ(names.contains("to-file"), !dirsOnly);
    EXPECT_EQ(LastQ(), dirsOnly ? "trashed=false and " + top + " and (mimeType='" + folderType +
                                      "' or mimeType='application/vnd.google-apps.shortcut')"
                                : "trashed=false and " + top + " and mimeType!='" + folderType + "'");
  }

  // Options that change the terms and the parameters, listing the root.
  struct OptionCase {
    std::string name;
    Simple settings;
    std::string q;
    std::function<void(const fs::fshttp::Values&)> check;
  };
  const std::vector<OptionCase> options = {
      {"trashed_only", {{"trashed_only", "true"}, {"root_folder_id", root}},
       "(mimeType='" + folderType + "' or trashed=true) and " + top, nullptr},
      {"shared_with_me", {{"shared_with_me", "true"}, {"root_folder_id", root}},
       "trashed=false and (sharedWithMe=true)", nullptr},
      {"shared_with_me and starred_only",
       {{"shared_with_me", "true"}, {"starred_only", "true"}, {"root_folder_id", root}},
       "trashed=false and (sharedWithMe=true and starred=true)", nullptr},
      {"default page size", {{"root_folder_id", root}}, "trashed=false and " + top,
       [](const fs::fshttp::Values& v) {
         ASSERT_TRUE(v.contains("pageSize"));
         EXPECT_EQ(v.at("pageSize").front(), "1000");
         EXPECT_FALSE(v.contains("spaces"));
         EXPECT_EQ(v.at("fields").front(),
                   "files(" + std::string(kPartialFields) + "),nextPageToken,incompleteSearch");
       }},
      {"list_chunk 0", {{"list_chunk", "0"}, {"root_folder_id", root}}, "trashed=false and " + top,
       [](const fs::fshttp::Values& v) { EXPECT_FALSE(v.contains("pageSize")); }},
      {"appDataFolder", {{"root_folder_id", "appDataFolder"}},
       "trashed=false and ('appDataFolder' in parents)",
       [](const fs::fshttp::Values& v) {
         ASSERT_TRUE(v.contains("spaces"));
         EXPECT_EQ(v.at("spaces").front(), "appDataFolder");
       }},
      {"root alias", {{"root_folder_id", "root"}}, "trashed=false and ('root' in parents)",
       [](const fs::fshttp::Values& v) { EXPECT_FALSE(v.contains("spaces")); }},
  };
  for (const auto& c : options) {
    SCOPED_TRACE(c.name);
    auto g = OpenFs(c.settings);
    ASSERT_TRUE(g);
    drive_.ClearLog();
    auto listed = g->List(ctx_, "");
    ASSERT_TRUE(listed) << listed.error().Message();
    auto s = Searches();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(Q(s.front()), c.q);
    if (c.check) c.check(s.front());
  }
}

// The age terms: the lower bound to the second below, the upper to the
// second above, so a file changed within the bound's second still comes.
TEST_F(DriveRemoteTest, AgeTermsKeepTheBoundsSecond) {
  const std::string root = drive_.RootID();
  drive_.AddFile(root, "early", "x", {.modified = time::Time::Date(2024, 3, 5, 14, 7, 9, 100'000'000)});
  drive_.AddFile(root, "inside", "x", {.modified = time::Time::Date(2024, 3, 5, 14, 7, 9, 700'000'000)});
  auto f = OpenFs({{"root_folder_id", root}});
  ASSERT_TRUE(f);
  auto [fctx, fi] = fs::filter::AddConfig(ctx_);
  fi->ModTimeFrom = time::Time::Date(2024, 3, 5, 14, 7, 9, 500'000'000);
  fi->ModTimeTo = time::Time::Date(2024, 3, 5, 14, 7, 9, 900'000'000);
  Context ctx = fs::filter::SetUseFilter(fctx, true);
  std::set<std::string> names;
  ASSERT_TRUE(f->list(ctx, {root}, "", false, true, false, false, [&](api::File& item) {
    names.insert(item.Name);
    return false;
  }));
  EXPECT_EQ(LastQ(), "trashed=false and ('" + root + "' in parents) and mimeType!='" +
                         std::string(kDriveFolderType) +
                         "' and (modifiedTime >= '2024-03-05T14:07:09' or mimeType = '" +
                         std::string(kDriveFolderType) + "') and (modifiedTime <= '2024-03-05T14:07:10' or mimeType = '" +
                         std::string(kDriveFolderType) + "')");
  EXPECT_TRUE(names.contains("inside"));
  // Without the flag the remote leaves the filter to the caller.
  drive_.ClearLog();
  ASSERT_TRUE(f->list(fctx, {root}, "", false, true, false, false, [](api::File&) { return false; }));
  EXPECT_EQ(LastQ().find("modifiedTime"), std::string::npos);
}

// ---- listings ----

TEST_F(DriveRemoteTest, ListPagesAndFailures) {
  const std::string big = drive_.AddFolder(drive_.RootID(), "big");
  for (int i = 0; i < 2500; i++) drive_.AddFile(big, strfmt::Sprintf("f%04d", i), "");
  auto f = OpenFs();
  ASSERT_TRUE(f);
  drive_.ClearLog();
  auto listed = f->List(ctx_, "big");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->size(), 2500u);
  EXPECT_EQ(drive_.Count("files.list"), 4) << "one search of the folder's name, three pages";
  EXPECT_EQ(listed->front()->Remote(), "big/f0000");

  // A page marked incomplete is logged and still used.
  {
    testing::LogCapture log;
    drive_.AddFault({.route = "files.list", .kind = FaultKind::kIncompleteSearch});
    auto again = f->List(ctx_, "big");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->size(), 2500u);
    EXPECT_TRUE(log.Has("ERROR: search result INCOMPLETE"));
  }
  // A page failing after the retries fails the listing.
  drive_.AddFault({.route = "files.list", .after = 1, .times = -1, .status = 500});
  auto failed = OnClock([&] { return f->List(ctx_, "big"); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("couldn't list directory: Error 500")) << failed.error().Message();
  drive_.ClearFaults();

  // A missing folder is the cache's error.
  auto missing = OnClock([&] { return f->List(ctx_, "nope"); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrorDirectoryMissing));
}

// Entries from records, one case a row.
TEST_F(DriveRemoteTest, EntriesFromRecords) {
  const std::string root = drive_.RootID();
  const time::Time created = time::Time::Date(2021, 1, 2, 3, 4, 5);
  const time::Time modified = time::Time::Date(2023, 6, 7, 8, 9, 10);
  struct Case {
    std::string name;
    Simple settings;
    std::function<void()> seed;
    std::function<void(Fs& f, const fs::DirEntries& top, testing::LogCapture& log)> check;
  };
  auto byName = [](const fs::DirEntries& entries, const std::string& name) -> fs::DirEntryPtr {
    for (const auto& e : entries)
      if (e->Remote() == name) return e;
    return nullptr;
  };
  std::string folder, target, shortcut;
  const std::vector<Case> cases = {
      {"stored file of a Google type", {}, [] {},
       [&](Fs& f, const fs::DirEntries&, auto&) {
         api::File record;
         record.Id = "odd-id";
         record.Name = "odd";
         record.MimeType = "application/vnd.google-apps.document";
         record.Md5Checksum = "0CC175B9C0F1B6A831C399E269772661";
         record.Size = 1;
         auto o = f.newObjectWithInfo(ctx_, "odd", record);
         ASSERT_TRUE(o) << o.error().Message();
         auto regular = std::dynamic_pointer_cast<Object>(*o);
         ASSERT_NE(regular, nullptr);
         EXPECT_EQ(regular->Size(), 1);
         EXPECT_EQ(regular->Hash(ctx_, fs::hash::MD5).value_or(""), "0cc175b9c0f1b6a831c399e269772661");
       }},
      {"document as its export", {}, [&] { drive_.AddDocument(root, "Plan", testing::DocKind::kDocument); },
       [&](Fs& f, const fs::DirEntries& top, auto&) {
         EXPECT_EQ(Names(top), std::vector<std::string>{"Plan.docx"});
         EXPECT_EQ(top.front()->Size(), -1);
         EXPECT_NE(std::dynamic_pointer_cast<documentObject>(top.front()), nullptr);
         auto found = f.NewObject(ctx_, "Plan.docx");
         ASSERT_TRUE(found) << found.error().Message();
         EXPECT_EQ((*found)->Remote(), "Plan.docx");
         auto bare = f.NewObject(ctx_, "Plan");
         ASSERT_FALSE(bare);
         EXPECT_TRUE(Is(bare.error(), fs::ErrorObjectMissing));
       }},
      {"show_all_gdocs", {{"show_all_gdocs", "true"}},
       [&] { drive_.AddDocument(root, "Macro", testing::DocKind::kScript); },
       [&](Fs&, const fs::DirEntries& top, auto&) {
         ASSERT_EQ(Names(top), std::vector<std::string>{"Macro"});
         auto d = std::dynamic_pointer_cast<documentObject>(top.front());
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->base.mimeType, d->documentMimeType);
         EXPECT_EQ(d->extLen, 0);
       }},
      {"a script without show_all_gdocs", {},
       [&] { drive_.AddDocument(root, "Macro", testing::DocKind::kScript); },
       [&](Fs&, const fs::DirEntries& top, testing::LogCapture& log) {
         EXPECT_TRUE(top.empty());
         EXPECT_TRUE(log.Logged("No export formats found for")) << strfmt::Join(log.Lines(), "\n");
       }},
      {"created date before shared date", {{"use_created_date", "true"}, {"use_shared_date", "true"}},
       [&] {
         drive_.AddFile(root, "shared", "x", {.modified = modified, .created = created, .owner = "o@example.com"});
       },
       [&](Fs&, const fs::DirEntries& top, auto&) {
         ASSERT_EQ(top.size(), 1u);
         EXPECT_TRUE(top.front()->ModTime(ctx_).Equal(created));
       }},
      {"v2 off", {{"v2_download_min_size", "off"}}, [&] { drive_.AddFile(root, "f", "x"); },
       [&](Fs&, const fs::DirEntries& top, auto&) {
         EXPECT_FALSE(std::dynamic_pointer_cast<Object>(top.front())->v2Download);
       }},
      {"v2 from 0", {{"v2_download_min_size", "0"}}, [&] { drive_.AddFile(root, "f", ""); },
       [&](Fs&, const fs::DirEntries& top, auto&) {
         EXPECT_TRUE(std::dynamic_pointer_cast<Object>(top.front())->v2Download);
       }},
      {"photos space", {{"skip_checksum_gphotos", "true"}},
       [&] {
         drive_.AddFile(root, "photo", "x", {.photos = true});
         drive_.AddFile(root, "plain", "x");
       },
       [&](Fs&, const fs::DirEntries& top, auto&) {
         auto photo = std::dynamic_pointer_cast<Object>(byName(top, "photo"));
         auto plain = std::dynamic_pointer_cast<Object>(byName(top, "plain"));
         ASSERT_TRUE(photo && plain);
         for (auto t : {fs::hash::MD5, fs::hash::SHA1, fs::hash::SHA256}) {
           EXPECT_EQ(photo->Hash(ctx_, t).value_or("?"), "");
           EXPECT_EQ(plain->Hash(ctx_, t).value_or("").size(), t == fs::hash::MD5 ? 32u : t == fs::hash::SHA1 ? 40u : 64u);
         }
       }},
      {"auth_owner_only", {{"auth_owner_only", "true"}},
       [&] {
         drive_.AddFolder(root, "their-folder", {.owner = "o@example.com"});
         drive_.AddFile(root, "their-file", "x", {.owner = "o@example.com"});
         drive_.AddFile(root, "my-file", "x");
       },
       [&](Fs&, const fs::DirEntries& top, auto&) {
         EXPECT_EQ(Names(top), (std::vector<std::string>{"my-file", "their-folder"}));
       }},
      {"dangling shortcut", {}, [&] { drive_.AddDanglingShortcut(root, "gone"); },
       [&](Fs&, const fs::DirEntries& top, testing::LogCapture& log) {
         ASSERT_EQ(Names(top), std::vector<std::string>{"gone"});
         auto o = std::dynamic_pointer_cast<Object>(top.front());
         ASSERT_NE(o, nullptr);
         EXPECT_EQ(o->base.mimeType, kShortcutMimeTypeDangling);
         EXPECT_TRUE(log.Has("NOTICE: Dangling shortcut \"gone\" detected"));
       }},
      {"dangling shortcut skipped", {{"skip_dangling_shortcuts", "true"}},
       [&] { drive_.AddDanglingShortcut(root, "gone"); },
       [&](Fs&, const fs::DirEntries& top, auto&) { EXPECT_TRUE(top.empty()); }},
      {"folder shortcut", {},
       [&] {
         target = drive_.AddFolder(root, "target");
         drive_.AddFile(target, "inside", "x");
         shortcut = drive_.AddShortcut(root, "link", target);
       },
       [&](Fs& f, const fs::DirEntries& top, auto&) {
         auto link = std::dynamic_pointer_cast<Directory>(byName(top, "link"));
         ASSERT_NE(link, nullptr);
         EXPECT_EQ(link->ID(), target + "\t" + shortcut);
         EXPECT_EQ(f.dirCache->Get("link").first, target + "\t" + shortcut);
         drive_.ClearLog();
         auto inside = f.List(ctx_, "link");
         ASSERT_TRUE(inside) << inside.error().Message();
         EXPECT_EQ(Names(*inside), std::vector<std::string>{"link/inside"});
         EXPECT_NE(LastQ().find("('" + target + "' in parents)"), std::string::npos) << LastQ();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.Reset();
    c.seed();
    Simple settings = c.settings;
    settings.Set("root_folder_id", root);
    testing::LogCapture log;
    auto f = OpenFs(settings);
    ASSERT_TRUE(f);
    auto top = f->List(ctx_, "");
    ASSERT_TRUE(top) << top.error().Message();
    c.check(*f, *top, log);
  }
}

// ---- recursive listings ----

// Every entry below dir, listed folder by folder.
std::vector<std::string> WalkDirs(const Context& ctx, Fs& f, const std::string& dir) {
  std::vector<std::string> out;
  auto listed = f.List(ctx, dir);
  EXPECT_TRUE(listed) << listed.error().Message();
  if (!listed) return out;
  for (const auto& e : *listed) {
    out.push_back(e->Remote());
    if (dynamic_cast<Directory*>(e.get())) {
      auto below = WalkDirs(ctx, f, e->Remote());
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

std::pair<std::vector<std::string>, Error> ListAll(const Context& ctx, Fs& f, std::string_view dir) {
  std::vector<std::string> out;
  Error err = f.ListR(ctx, dir, [&](fs::DirEntries entries) {
    EXPECT_LE(entries.size(), 100u);
    for (const auto& e : entries) out.push_back(e->Remote());
    return Error();
  });
  std::sort(out.begin(), out.end());
  return {out, err};
}

// One runner over a folder of folders, each holding a file: searches of
// at most 50 folders, every folder in exactly one, and the entries of the
// folder-by-folder walk (120 folders: exactly three searches below the
// top). With 1100 folders the runner, busy with the top
// folder while they are found, fills the job queue; 100 wait in the
// overflow and are fed in once the queue has run dry.
TEST_F(DriveRemoteTest, ListRBatchesFolders) {
  for (int folders : {120, 1100}) {
    SCOPED_TRACE(folders);
    drive_.Reset();
    const std::string top = drive_.AddFolder(drive_.RootID(), "top");
    for (int i = 0; i < folders; i++) {
      const std::string d = drive_.AddFolder(top, strfmt::Sprintf("d%04d", i));
      drive_.AddFile(d, "f", "x");
    }
    auto f = OpenFs({}, "top", 3, 1);
    ASSERT_TRUE(f);
    drive_.ClearLog();
    auto [got, err] = OnClock([&] { return ListAll(ctx_, *f, ""); });
    ASSERT_FALSE(err) << err.Message();
    // Later pages of a search repeat its query.
    std::vector<std::size_t> parents;
    for (const auto& s : Searches()) {
      if (!s.contains("pageToken")) parents.push_back(ParentTerms(Q(s)));
    }
    // All 120 are queued before the runner takes the next job; the feeder
    // may hand the overflow in while the runner collects its batch.
    const std::size_t least = 1 + static_cast<std::size_t>(folders + 49) / 50;
    if (folders == 120) {
      EXPECT_EQ(parents.size(), least);
    } else {
      EXPECT_GE(parents.size(), least);
      EXPECT_LE(parents.size(), least + 2);
    }
    EXPECT_EQ(parents.front(), 1u);
    for (std::size_t n : parents) EXPECT_LE(n, 50u);
    EXPECT_EQ(std::accumulate(parents.begin(), parents.end(), std::size_t{0}), static_cast<std::size_t>(folders) + 1);
    std::vector<std::string> want;
    for (int i = 0; i < folders; i++) {
      want.push_back(strfmt::Sprintf("d%04d", i));
      want.push_back(strfmt::Sprintf("d%04d/f", i));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    if (folders == 120) {
      auto walked = OnClock([&] { return WalkDirs(ctx_, *f, ""); });
      std::sort(walked.begin(), walked.end());
      EXPECT_EQ(got, walked);
    }
    EXPECT_EQ(f->grouping.load(), 50);
  }
}

// The work-around of combined searches that come back empty: the folders
// are searched again one by one; when all of them are really empty the
// remote goes back to groups of 50, else it keeps groups of one.
TEST_F(DriveRemoteTest, ListRWorkAround) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "combined searches fail" : "folders really empty");
    drive_.Reset();
    drive_.SetMultiParentListingEmpty(broken);
    const std::string top = drive_.AddFolder(drive_.RootID(), "top");
    for (int i = 0; i < 3; i++) {
      const std::string d = drive_.AddFolder(top, strfmt::Sprintf("d%d", i));
      if (broken) drive_.AddFile(d, "f", "x");
    }
    auto f = OpenFs({}, "top", 3, 1);
    ASSERT_TRUE(f);
    testing::LogCapture log;
    drive_.ClearLog();
    auto [got, err] = OnClock([&] { return ListAll(ctx_, *f, ""); });
    ASSERT_FALSE(err) << err.Message();
    std::vector<std::size_t> parents;
    for (const auto& s : Searches()) parents.push_back(ParentTerms(Q(s)));
    EXPECT_EQ(parents, (std::vector<std::size_t>{1, 3, 1, 1, 1}));
    EXPECT_EQ(got.size(), broken ? 6u : 3u);
    EXPECT_TRUE(log.Has("DEBUG: Disabling ListR to work around bug in drive as multi listing (3) returned no entries"));
    EXPECT_TRUE(log.Has("DEBUG: Recycled 3 entries"));
    EXPECT_EQ(log.Has("DEBUG: Re-enabling ListR as previous detection was in error"), !broken);
    EXPECT_EQ(f->grouping.load(), broken ? 1 : 50);
    EXPECT_EQ(f->listRempties.size(), broken ? 3u : 0u);
    if (broken) {
      // For good: the next listing searches one folder at a time.
      drive_.ClearLog();
      auto [again, err2] = OnClock([&] { return ListAll(ctx_, *f, ""); });
      ASSERT_FALSE(err2);
      EXPECT_EQ(again, got);
      for (const auto& s : Searches()) EXPECT_EQ(ParentTerms(Q(s)), 1u);
    }
  }
}

TEST_F(DriveRemoteTest, ListRErrors) {
  // A runner's error after all other work is still returned.
  const std::string top = drive_.AddFolder(drive_.RootID(), "top");
  drive_.AddFolder(top, "last");
  for (int checkers : {1, 4}) {
    SCOPED_TRACE(checkers);
    auto f = OpenFs({}, "top", 3, checkers);
    ASSERT_TRUE(f);
    drive_.ClearFaults();
    drive_.AddFault({.route = "files.list", .after = 1, .status = 400, .no_items = true});
    auto [got, err] = OnClock([&] { return ListAll(ctx_, *f, ""); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("couldn't list directory: Error 400")) << err.Message();
  }

  // Every runner failing while jobs are left ends the listing.
  drive_.Reset();
  const std::string many = drive_.AddFolder(drive_.RootID(), "many");
  for (int i = 0; i < 300; i++) drive_.AddFolder(many, strfmt::Sprintf("d%03d", i));
  auto f = OpenFs({}, "many", 3, 4);
  ASSERT_TRUE(f);
  drive_.AddFault({.route = "files.list", .after = 1, .times = -1, .status = 400, .no_items = true});
  auto [got, err] = OnClock([&] { return ListAll(ctx_, *f, ""); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("couldn't list directory: ")) << err.Message();
  EXPECT_LE(drive_.Count("files.list"), 1 + 4 + 1);

  // A callback's error is the listing's.
  drive_.ClearFaults();
  Error stop = OnClock([&] { return f->ListR(ctx_, "", [](fs::DirEntries) { return errors::New("enough"); }); });
  EXPECT_EQ(stop.Message(), "enough");
}

// An empty shared-drive root that cannot be read is an error, not an empty
// listing.
TEST_F(DriveRemoteTest, EmptySharedDriveRootChecked) {
  const std::string team = drive_.AddSharedDrive("Team");
  auto f = OpenFs({{"team_drive", team}});
  ASSERT_TRUE(f);
  testing::LogCapture log;
  auto listed = f->List(ctx_, "");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(log.Has("DEBUG: read info from Shared Drive \"Team\""));
  drive_.AddFault({.route = "drives.get", .times = -1, .status = 403, .reason = "insufficientFilePermissions",
                   .message = "no access"});
  auto refused = f->List(ctx_, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("failed to get Shared Drive info: ")) << refused.error().Message();
  auto [got, err] = OnClock([&] { return ListAll(ctx_, *f, ""); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to get Shared Drive info: ")) << err.Message();
  auto about = f->About(ctx_);
  ASSERT_FALSE(about);
}

}  // namespace
}  // namespace ferrow::backend::drive
