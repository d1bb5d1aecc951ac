/*
 * Checks the Drive backend with no service running: the option table and how settings reach it,
 * the registration record, the endpoint and chunk size rules, the retry decision, and the format
 * and link file helpers. Many checks are tables of inputs with the exact result wanted, so a
 * changed default, message or order fails here. Tests that need the "drive" entry or its file
 * extensions call Register first. Settings reach a remote called "gd" through environment
 * variables, flags or parameters, and all pass through the option table. One test runs threads
 * against a shared Fs to check the fields that can be replaced while in use.
 */
#include "backend/drive/drive.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/environ/environ.h"
#include "fs/config/flags/flags.h"
#include "fs/configmap.h"
#include "fs/fserrors/fserrors.h"
#include "fs/mimetype.h"
#include "testing/log_capture.h"

namespace ferrow::backend::drive {
namespace {

using fs::AnyValue;

// Registers before each lookup, so that a test run alone or in another order still finds the
// entry; Register must therefore tolerate being called again.
fs::RegInfoPtr DriveInfo() {
  Register();
  auto info = fs::Find("drive");
  EXPECT_TRUE(info);
  return *info;
}

// Fills the options of remote "gd" from the settings chain of the
// registered table (or of table when given).
Options FillOptions(const fs::config::configmap::Simple* params = nullptr,
                    std::shared_ptr<const fs::Options> table = nullptr) {
  auto info = DriveInfo();
  // Flags are bound to one particular table, so a caller that parsed flags must pass that same
  // table here, or the parsed values would not be seen.
  auto m = fs::ConfigMap("drive", table ? table : info->Options, "gd", params);
  Options opt;
  EXPECT_FALSE(fs::config::configstruct::Set(m, opt));
  return opt;
}

// The table holds the shared OAuth options, then the 44 Drive options in
// their order, with their marks and the text forms of their defaults.
TEST(DriveOptions, TableInOrderWithMarksAndDefaults) {
  // This is the backend's own table, so the list ends at "env_auth"; the registered table has one
  // more entry, "description", which the registration test checks.
  const fs::Options o = DriveOptions();
  std::vector<std::string> names;
  for (const auto& opt : o) names.push_back(opt.Name);
  const std::vector<std::string> want = {
      "client_id", "client_secret", "token", "auth_url", "token_url", "client_credentials",
      "scope", "root_folder_id", "service_account_file", "service_account_credentials", "team_drive",
      "auth_owner_only", "use_trash", "copy_shortcut_content", "skip_gdocs", "show_all_gdocs",
      "skip_checksum_gphotos", "shared_with_me", "trashed_only", "starred_only", "formats", "export_formats",
      "import_formats", "allow_import_name_change", "use_created_date", "use_shared_date", "list_chunk",
      "impersonate", "alternate_export", "upload_cutoff", "chunk_size", "acknowledge_abuse",
      "keep_revision_forever", "size_as_quota", "v2_download_min_size", "pacer_min_sleep", "pacer_burst",
      "server_side_across_configs", "disable_http2", "stop_on_upload_limit", "stop_on_download_limit",
      "skip_shortcuts", "skip_dangling_shortcuts", "resource_key", "fast_list_bug_fix", "metadata_owner",
      "metadata_permissions", "metadata_labels", "encoding", "env_auth"};
  // Comparing whole lists makes a missing, extra or moved option fail alike, so a new option has
  // to be added to the list at its exact place.
  EXPECT_EQ(names, want);
  EXPECT_TRUE(o.Get("client_id")->Help.starts_with("Google Application Client Id\n"));
  EXPECT_NE(o.Get("client_id")->Help.find("which is low performance"), std::string::npos);

  // One row of expected marks. The default is held as the text that String() gives, so a size
  // reads "8Mi", a switched-off size "off" and a duration "100ms", not the number stored.
  struct Marks {
    std::string key;
    bool advanced, sensitive;
    fs::OptionVisibility hide;
    std::string def;
  };
  const Marks marks[] = {
      {"scope", false, false, 0, ""},
      {"root_folder_id", true, true, 0, ""},
      {"service_account_file", false, false, 0, ""},
      {"service_account_credentials", true, true, 2, ""},
      {"team_drive", true, true, 2, ""},
      {"use_trash", true, false, 0, "true"},
      {"formats", true, false, 2, ""},
      {"export_formats", true, false, 0, "docx,xlsx,pptx,svg"},
      {"use_created_date", true, false, 2, "false"},
      {"use_shared_date", true, false, 2, "false"},
      {"list_chunk", true, false, 0, "1000"},
      {"impersonate", true, true, 0, ""},
      {"alternate_export", false, false, 3, "false"},
      {"upload_cutoff", true, false, 0, "8Mi"},
      {"chunk_size", true, false, 0, "8Mi"},
      {"size_as_quota", true, false, 2, "false"},
      {"v2_download_min_size", true, false, 0, "off"},
      {"pacer_min_sleep", true, false, 0, "100ms"},
      {"pacer_burst", true, false, 0, "100"},
      {"disable_http2", true, false, 0, "true"},
      {"resource_key", true, true, 0, ""},
      {"fast_list_bug_fix", true, false, 0, "true"},
      {"metadata_owner", true, false, 0, "read"},
      {"metadata_permissions", true, false, 0, "off"},
      {"metadata_labels", true, false, 0, "off"},
      {"encoding", true, false, 0, "InvalidUtf8"},
      {"env_auth", true, false, 0, "false"},
  };
  for (const Marks& m : marks) {
    SCOPED_TRACE(m.key);
    const fs::Option* opt = o.Get(m.key);
    // Ends the test on an unknown key, because the checks below go through the pointer.
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->Advanced, m.advanced);
    EXPECT_EQ(opt->Sensitive, m.sensitive);
    EXPECT_EQ(opt->Hide, m.hide);
    EXPECT_EQ(opt->String(), m.def);
  }
  std::vector<std::string> rw;
  for (const auto& e : o.Get("metadata_labels")->Examples) rw.push_back(e.Value);
  EXPECT_EQ(rw, (std::vector<std::string>{"off", "read", "write", "failok", "read,write"}));
  EXPECT_EQ(o.Get("scope")->Examples.size(), 5u);
  EXPECT_EQ(o.Get("scope")->Examples[2].Value, "drive.file");
  EXPECT_EQ(o.Get("env_auth")->Examples[1].Help, "Get GCP IAM credentials from the environment (env vars or IAM).");
}

// Settings that hold only the type give every default; a remote's
// variable, a flag and the deprecated key are read through the same table.
TEST(DriveOptions, DefaultsEnvironmentFlagsAndDeprecatedKey) {
  // The variable's name is made of the remote's name and the option's key, here GD and TYPE. It
  // stays set for the whole test, so each FillOptions call below sees it as well.
  environ::ScopedSet type("FERROW_CONFIG_GD_TYPE", "drive");
  const Options opt = FillOptions();
  EXPECT_TRUE(opt.UseTrash);
  EXPECT_EQ(opt.ExportExtensions, "docx,xlsx,pptx,svg");
  EXPECT_EQ(opt.ListChunk, 1000);
  EXPECT_EQ(opt.UploadCutoff.Int64(), 8 << 20);
  EXPECT_EQ(opt.ChunkSize.Int64(), 8 << 20);
  // -1 is the stored form of the default that the table prints as "off".
  EXPECT_EQ(opt.V2DownloadMinSize.Int64(), -1);
  EXPECT_EQ(opt.PacerMinSleep.AsDuration(), 100 * time::Millisecond);
  EXPECT_EQ(opt.PacerBurst, 100);
  EXPECT_TRUE(opt.DisableHTTP2);
  EXPECT_TRUE(opt.FastListBugFix);
  EXPECT_EQ(opt.MetadataOwner, rwRead);
  EXPECT_EQ(opt.MetadataPermissions, rwOff);
  EXPECT_EQ(opt.MetadataLabels, rwOff);
  EXPECT_EQ(opt.Enc, lib::encoder::InvalidUtf8);
  EXPECT_EQ(opt.Scope, "");
  EXPECT_FALSE(opt.StopOnUploadLimit);

  {
    // The inner scope drops the variable before the flags are tried. Both expect 64M, that is 64
    // << 20 bytes, so a variable still set could supply the size and hide a flag that was not
    // read.
    environ::ScopedSet chunk("FERROW_CONFIG_GD_CHUNK_SIZE", "64M");
    EXPECT_EQ(FillOptions().ChunkSize.Int64(), int64_t{64} << 20);
  }
  // A table made for this test takes the flags, which keeps the parsed values away from the
  // registered table that other tests read.
  auto table = std::make_shared<fs::Options>(DriveOptions());
  fs::config::flags::FlagSet set("test");
  fs::config::flags::AddFlagsFromOptions(set, "drive", *table);
  // The boolean flag stands without a value, so the next argument must be read as a new flag.
  // "read,write" is a single argument whose comma joins two choices, giving 3 below.
  ASSERT_FALSE(set.Parse(std::vector<std::string>{"--drive-chunk-size", "64M", "--drive-alternate-export", "--drive-metadata-owner",
                          "read,write"}));
  const Options flagged = FillOptions(nullptr, table);
  EXPECT_EQ(flagged.ChunkSize.Int64(), int64_t{64} << 20);
  EXPECT_EQ(flagged.MetadataOwner.Uint64(), 3u);
  EXPECT_TRUE(set.Lookup("drive-alternate-export")->Hidden);

  // The deprecated key has to be accepted without changing its neighbours, so the result is
  // compared with the defaults read at the start of the test.
  const fs::config::configmap::Simple params{{"alternate_export", "true"}};
  const Options deprecated = FillOptions(&params);
  EXPECT_EQ(deprecated.ExportExtensions, opt.ExportExtensions);
  EXPECT_EQ(deprecated.UseTrash, opt.UseTrash);
}

// Covers the text form of the metadata choices and the expansion of the scope setting. Choices are
// bits: "read,write" gives 3 and prints back the same, "off" is 0 and prints as "off", and an
// unknown word is an error.
TEST(DriveOptions, MetadataBitsAndScopes) {
  rwChoice v;
  ASSERT_FALSE(v.Set("read,write"));
  EXPECT_EQ(v.Uint64(), 3u);
  EXPECT_EQ(v.String(), "read,write");
  ASSERT_FALSE(v.Set("off"));
  EXPECT_EQ(v.Uint64(), 0u);
  EXPECT_EQ(v.String(), "off");
  EXPECT_EQ(v.Type(), "Bits");
  EXPECT_TRUE(v.Set("sideways"));

  const std::string p = "https://www.googleapis.com/auth/";
  // Only a wholly empty setting falls back to the full "drive" scope.
  EXPECT_EQ(driveScopes(""), std::vector<std::string>{p + "drive"});
  EXPECT_EQ(driveScopes("drive.file"), std::vector<std::string>{p + "drive.file"});
  EXPECT_EQ(driveScopes("drive.readonly, drive.appfolder"),
            (std::vector<std::string>{p + "drive.readonly", p + "drive.appfolder"}));
  // The setting is split at commas, blanks around a name are dropped and the prefix is put before
  // each piece. Empty pieces are kept: "drive,," gives "drive", "" and "", so the last two results
  // are the bare prefix.
  EXPECT_EQ(driveScopes("drive,,"), (std::vector<std::string>{p + "drive", p, p}));
}

TEST(DriveRegistration, RecordCommandsMetadataAndClient) {
  auto info = DriveInfo();
  EXPECT_EQ(info->Description, "Google Drive");
  std::vector<std::string> commands;
  for (const auto& c : info->CommandHelp) commands.push_back(c.Name);
  // The order matters to the checks below as well, which take the "set" command by its index 1.
  EXPECT_EQ(commands, (std::vector<std::string>{"get", "set", "shortcut", "drives", "untrash", "copyid", "moveid",
                                                "exportformats", "importformats", "query", "rescue"}));
  EXPECT_EQ(info->CommandHelp[1].Short, "Set command for updating the drive config parameters");
  EXPECT_NE(info->CommandHelp[1].Long.find("67108864"), std::string::npos);
  ASSERT_TRUE(info->MetadataInfo);
  EXPECT_EQ(info->MetadataInfo->System.size(), 12u);
  EXPECT_TRUE(info->MetadataInfo->System.at("viewed-by-me").ReadOnly);
  EXPECT_EQ(info->MetadataInfo->Help,
            "User metadata is stored in the properties field of the drive object.\n\n"
            "Metadata is supported on files and directories.\n");
  EXPECT_EQ(info->Options->back().Name, "description") << "the core appends its option";

  // The client's identity is only required to be present, and the token address is compared with
  // the endpoints in force, so the test does not depend on the values of one build.
  const auto c = oauthConfig();
  EXPECT_FALSE(c.ClientID.empty());
  EXPECT_FALSE(c.ClientSecret.empty());
  EXPECT_EQ(c.Scopes, driveScopes("drive"));
  EXPECT_EQ(c.RedirectURL, "http://127.0.0.1:53682/");
  EXPECT_EQ(c.TokenURL, GetEndpoints().TokenURL);
}

// In the test tree every built address is a closed loopback port; the test
// variable is taken only for a loopback address over http.
TEST(DriveEndpoints, BuiltAddressesAndTestVariable) {
  // Asks for the built values rather than those in force, which another test may have replaced.
  // The prefix stops after the 9, so 9 itself and longer ports that begin with 9 both match.
  const Endpoints built = BuiltEndpoints();
  for (const std::string& url : {built.APIRoot, built.WebHost, built.AuthURL, built.TokenURL}) {
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:9")) << url;
  }
  // The API root gains a "/" because paths are appended to it directly, while the web host stays
  // without one.
  auto e = testEndpoints("http://127.0.0.1:4711");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->APIRoot, "http://127.0.0.1:4711/");
  EXPECT_EQ(e->WebHost, "http://127.0.0.1:4711");
  EXPECT_EQ(e->TokenURL, "http://127.0.0.1:4711/token");
  EXPECT_EQ(e->AuthURL, "http://127.0.0.1:4711/o/oauth2/auth");
  EXPECT_TRUE(testEndpoints("http://[::1]:80/"));
  // Each address breaks one part of the rule: a host name instead of a literal address, https,
  // user information, a port that is missing, empty or above 65535, a path, and a host that merely
  // starts with the accepted text. In the one with "@", what comes before it is user information,
  // so the host would be the name after it.
  for (const char* bad : {"http://localhost:4711", "https://127.0.0.1:4711", "http://user@127.0.0.1:4711",
                          "http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:99999", "http://127.0.0.1:1/x",
                          "http://127.0.0.10:80", "http://127.0.0.1:80@evil.example", ""}) {
    EXPECT_FALSE(testEndpoints(bad)) << bad;
  }
}

TEST(DriveChunkSize, PowersOfTwoFromTheMinimum) {
  struct Case {
    int64_t size;
    std::string err;
  };
  // The messages show the order of the two checks. -1 fails both but is reported as no power of
  // two, so that check runs first; 0 and 128Ki get past it and are then refused for being under
  // 256Ki. 256Ki itself is accepted, and -1 appears as "off" because sizes are printed in their
  // text form.
  const Case cases[] = {
      {8 << 20, ""},
      {int64_t{64} << 20, ""},
      {256 << 10, ""},
      {300 << 10, "300Ki isn't a power of two"},
      {128 << 10, "128Ki is less than 256Ki"},
      {0, "0 is less than 256Ki"},
      {-1, "off isn't a power of two"},
  };
  for (const Case& c : cases) {
    Error err = checkUploadChunkSize(fs::SizeSuffix(c.size));
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.size;
  }
  // The same rule seen through newFs. The settings hold a type and a chunk size but no
  // credentials, so the size has to be refused before credentials are needed, with a prefix that
  // tells the user which setting is at fault.
  environ::ScopedSet type("FERROW_CONFIG_GD_TYPE", "drive");
  environ::ScopedSet chunk("FERROW_CONFIG_GD_CHUNK_SIZE", "300k");
  auto info = DriveInfo();
  auto m = fs::ConfigMap("drive", info->Options, "gd", nullptr);
  auto f = newFs(context::Background(), "gd", "", m);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Message().starts_with("drive: chunk size: ")) << f.error().Message();
}

// A backend command replaces the clients, the chunk size and the service
// account while other tasks use the remote: each reader gets one whole
// record or the other, never half of each.
TEST(DriveFs, LiveFieldsReplacedWhileInUse) {
  Fs f;
  // Builds a record whose service is made from the record's own client. That link is what the
  // readers test: a service from one record beside a client from the other would not match.
  auto make = [](const std::string& root) {
    auto c = std::make_shared<Clients>();
    c->client = std::make_shared<fshttp::Client>(nullptr);
    c->svc = std::make_shared<api::Service>(c->client, root);
    c->v2Svc = std::make_shared<api::V2Service>(c->client, root);
    return std::shared_ptr<const Clients>(std::move(c));
  };
  const auto one = make("one/"), two = make("two/");
  // Clients and account are set before the threads start, since readers use them at once. The
  // chunk size is not, so a new Fs must already report one of the two sizes the readers accept.
  f.setClients(one);
  f.setServiceAccount({"a.json", "A"});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto c = f.clients();
        if (c->svc->Client() != c->client) torn++;
        auto sa = f.serviceAccount();
        // Both comparisons must agree: "a.json" with "A" gives true and true, "b.json" with "B"
        // false and false. A mixed pair such as "a.json" with "B" gives true and false and is
        // counted.
        if ((sa.file == "a.json") != (sa.credentials == "A")) torn++;
        const int64_t cs = f.chunkSize();
        if (cs != kDefaultChunkSize && cs != 2 * kDefaultChunkSize) torn++;
      }
    });
  }
  // Even rounds install the second set and odd rounds the first, so each round changes all three
  // values. The setters are separate calls, so a reader may see new clients with an old chunk
  // size; that is allowed, and the readers compare only within one value.
  for (int i = 0; i < 2000; i++) {
    f.setClients(i % 2 ? one : two);
    f.setServiceAccount(i % 2 ? Fs::ServiceAccount{"a.json", "A"} : Fs::ServiceAccount{"b.json", "B"});
    f.setChunkSize(i % 2 ? kDefaultChunkSize : 2 * kDefaultChunkSize);
  }
  // The readers loop until this is set, so it must come before the joins, and the count is read
  // only once they have all ended.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- The retry rule ----

Error DriveError(int code, std::string reason = "", std::string message = "") {
  // Without a reason the error carries no items at all, as opposed to one empty item. The message
  // goes into the item only; the error's own text is the same in each case.
  std::vector<api::ErrorItem> items;
  if (!reason.empty()) items.push_back({reason, message});
  return Error(std::make_shared<api::APIError>(code, "some text", std::move(items)));
}

// Feeds shouldRetry one error at a time under both stop settings and checks whether it retries,
// whether the error became fatal, and what was logged. Each stop setting acts on its own kind of
// limit: a storage quota error with only the download setting on is refused without being fatal,
// and turns fatal with the upload setting on. A user rate limit is normally retried, but the
// upload setting makes it fatal, while the plain rate limit in the next row is still retried. The
// last two rows are both plain errors, so their text alone decides.
TEST(DriveRetry, RulesInOrder) {
  struct Case {
    std::string name;
    Error err;
    bool stopUpload, stopDownload;
    bool retry, fatal;
    std::string logged;
  };
  const std::string upload = "Received upload limit error: ";
  const Case cases[] = {
      {"no error", nullptr, true, true, false, false, ""},
      {"503", DriveError(503, "backendError"), true, true, true, false, ""},
      {"500 without items", DriveError(500), false, false, true, false, ""},
      {"user rate limit", DriveError(403, "userRateLimitExceeded", "User rate limit exceeded."), false, false, true,
       false, ""},
      {"user rate limit, stop", DriveError(403, "userRateLimitExceeded", "User rate limit exceeded."), true, false,
       false, true, upload},
      {"rate limit, other message, stop", DriveError(403, "rateLimitExceeded", "Rate Limit Exceeded"), true, false,
       true, false, ""},
      {"429 rate limit", DriveError(429, "rateLimitExceeded", "Rate Limit Exceeded"), false, false, true, false, ""},
      {"storage quota", DriveError(403, "storageQuotaExceeded", "full"), false, true, false, false, ""},
      {"storage quota, stop", DriveError(403, "storageQuotaExceeded", "full"), true, false, false, true, upload},
      {"quota, stop", DriveError(403, "quotaExceeded", "q"), true, false, false, true, upload},
      {"download quota", DriveError(403, "downloadQuotaExceeded", "d"), true, false, false, false, ""},
      {"download quota, stop", DriveError(403, "downloadQuotaExceeded", "d"), false, true, false, true,
       "Received download limit error: "},
      {"shared drive limit, stop", DriveError(403, "teamDriveFileLimitExceeded", "t"), true, false, false, true,
       "Received Shared Drive file limit error: "},
      {"404", DriveError(404, "notFound", "File not found: x."), true, true, false, false, ""},
      {"400 without items", DriveError(400), true, true, false, false, ""},
      {"broken connection", errors::New("read: transport connection broken"), true, true, true, false, ""},
      {"plain error", errors::New("boom"), true, true, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and a new Fs for each case keep log lines and settings of an earlier row out
    // of this one.
    testing::LogCapture log;
    Fs f;
    f.opt.StopOnUploadLimit = c.stopUpload;
    f.opt.StopOnDownloadLimit = c.stopDownload;
    auto [retry, err] = f.shouldRetry(context::Background(), c.err);
    EXPECT_EQ(retry, c.retry);
    EXPECT_EQ(fs::fserrors::IsFatalError(err), c.fatal);
    // Turning an error fatal must leave its message as it was, since that text is what the user
    // gets to see.
    if (c.err) EXPECT_TRUE(err && err.Message() == c.err.Message()) << err.Message();
    const auto errorsLogged = log.At(fs::LogLevelError);
    if (c.logged.empty()) {
      EXPECT_TRUE(errorsLogged.empty());
    } else {
      ASSERT_EQ(errorsLogged.size(), 1u);
      EXPECT_EQ(errorsLogged[0], c.logged + c.err.Message());
    }
  }
  // A cancelled call is not retried, whatever its error, and gives the
  // context's error when it has none.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before the calls, so that both see a finished context. The 503 would be retried
  // otherwise, as the table shows, which proves that the context is looked at first.
  cancel();
  Fs f;
  auto [retry, err] = f.shouldRetry(ctx, DriveError(503));
  EXPECT_FALSE(retry);
  EXPECT_EQ(api::AsAPIError(err)->Code, 503);
  auto [retry2, err2] = f.shouldRetry(ctx, nullptr);
  EXPECT_FALSE(retry2);
  EXPECT_TRUE(Is(err2, context::Canceled));
}

// ---- Formats without a service ----

TEST(DriveFormats, RegisteredExtensionsAndFixedTypes) {
  // The types below are added by Register, so it must run before the lookups.
  Register();
  EXPECT_EQ(fs::TypeByExtension(".jpg"), "image/jpeg");
  EXPECT_EQ(fs::TypeByExtension(".bmp"), "image/bmp");
  EXPECT_EQ(fs::TypeByExtension(".png"), "image/png");
  EXPECT_EQ(fs::TypeByExtension(".rtf"), "application/rtf");
  EXPECT_EQ(fs::TypeByExtension(".odt"), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(fs::TypeByExtension(".link.html"), "application/x-link-html");
  EXPECT_EQ(fs::TypeByExtension(".md"), "text/markdown; charset=utf-8");
  // The two directions are not mirror images: ".jpg" gives "image/jpeg", yet the variant
  // "image/jpg" must also lead back to ".jpg". The "x-vnd" form of the ODT type is handled
  // likewise.
  EXPECT_EQ(fs::ExtensionsByType("image/jpg"), std::vector<std::string>{".jpg"});
  EXPECT_EQ(fs::ExtensionsByType("application/x-vnd.oasis.opendocument.text"), std::vector<std::string>{".odt"});

  struct Case {
    std::string in, out;
  };
  // A text type without a charset gains utf-8 and is written in lower case, so that it equals the
  // form the extension table gives. A charset already there is kept, other types pass through, and
  // a value that can't be parsed is returned unchanged rather than as an error.
  const Case fixes[] = {
      {"", ""},
      {"text/plain", "text/plain; charset=utf-8"},
      {"TEXT/CSV", "text/csv; charset=utf-8"},
      {"text/plain; charset=latin1", "text/plain; charset=latin1"},
      {"application/pdf", "application/pdf"},
      {"not a / type", "not a / type"},
  };
  for (const Case& c : fixes) {
    auto got = fixMimeType(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Keys are rewritten along with the values, so a lookup has to use the form with the charset.
  auto m = fixMimeTypeMap({{"text/plain", {"text/csv", "application/pdf"}}});
  EXPECT_EQ(m.at("text/plain; charset=utf-8"),
            (std::vector<std::string>{"text/csv; charset=utf-8", "application/pdf"}));
}

TEST(DriveFormats, ParseExtensions) {
  Register();
  // Lists are read in order, and an extension already seen is skipped, so the user's choices come
  // before the defaults. "DOCX, .Pdf" becomes .docx and .pdf, after which the default docx adds
  // nothing. Case, blanks and a missing dot are evened out first, and the types stand at the same
  // positions as their extensions.
  auto pdf = parseExtensions({"pdf", kDefaultExportExtensions});
  EXPECT_FALSE(pdf.err);
  EXPECT_EQ(pdf.extensions, (std::vector<std::string>{".pdf", ".docx", ".xlsx", ".pptx", ".svg"}));
  EXPECT_EQ(pdf.mimeTypes[0], "application/pdf");
  auto mixed = parseExtensions({"DOCX, .Pdf", kDefaultExportExtensions});
  EXPECT_EQ(mixed.extensions, (std::vector<std::string>{".docx", ".pdf", ".xlsx", ".pptx", ".svg"}));
  auto link = parseExtensions({"link.html"});
  EXPECT_EQ(link.extensions, std::vector<std::string>{".link.html"});
  EXPECT_EQ(link.mimeTypes, std::vector<std::string>{"application/x-link-html"});
  auto empty = parseExtensions({"", " , "});
  EXPECT_TRUE(empty.extensions.empty());
  // Parsing stops at the first unknown extension, so the pdf after it is not in the result.
  auto bad = parseExtensions({"docx,.nosuchext,pdf"});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(), "couldn't find MIME type for extension \".nosuchext\"");
  EXPECT_EQ(bad.extensions, std::vector<std::string>{".docx"}) << "what was parsed before the error";
}

// The four link files byte for byte, and a title that would break out of
// its place: markup is escaped, line breaks become blanks.
TEST(DriveFormats, LinkFilesByteForByte) {
  // The "&" in the address shows which formats escape: HTML and webloc write "&amp;", while
  // desktop and url files keep it as it is.
  const std::string url = "https://drive.google.com/open?id=1&x=2";
  struct Case {
    std::string type, title, want;
  };
  const Case cases[] = {
      {"application/x-link-desktop", "Plan",
       "[Desktop Entry]\nEncoding=UTF-8\nName=Plan\nURL=" + url + "\nIcon=x-office-document\nType=Link\n"},
      {"application/x-link-html", "Plan",
       "<html>\n<head>\n  <meta http-equiv=\"refresh\" content=\"0; url=https://drive.google.com/open?id=1&amp;x=2\" "
       "/>\n  <title>Plan</title>\n</head>\n<body>\n  Loading <a "
       "href=\"https://drive.google.com/open?id=1&amp;x=2\">Plan</a>\n</body>\n</html>\n"},
      {"application/x-link-url", "Plan", "[InternetShortcut]\r\nURL=" + url + "\r\n"},
      {"application/x-link-webloc", "Plan",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n  <dict>\n    "
       "<key>URL</key>\n    <string>https://drive.google.com/open?id=1&amp;x=2</string>\n  </dict>\n</plist>\n"},
      {"application/x-link-desktop", "<b>&\nType=Application",
       "[Desktop Entry]\nEncoding=UTF-8\nName=<b>& Type=Application\nURL=" + url +
           "\nIcon=x-office-document\nType=Link\n"},
      {"application/x-link-html", "<script>x</script>&\r\n",
       "<html>\n<head>\n  <meta http-equiv=\"refresh\" content=\"0; url=https://drive.google.com/open?id=1&amp;x=2\" "
       "/>\n  <title>&lt;script&gt;x&lt;/script&gt;&amp;\r\n</title>\n</head>\n<body>\n  Loading <a "
       "href=\"https://drive.google.com/open?id=1&amp;x=2\">&lt;script&gt;x&lt;/script&gt;&amp;\r\n</a>\n</body>\n"
       "</html>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.title);
    const LinkTemplate* t = linkTemplate(c.type);
    ASSERT_NE(t, nullptr);
    // The icon is passed for each type, but only the desktop file has a place for it. There a line
    // break in the title must become a blank, or "Type=Application" would start a line of its own;
    // in HTML the break stays and only the markup is escaped.
    EXPECT_EQ(t->Render(url, c.title, linkIcon("application/vnd.google-apps.document")), c.want);
  }
  // The carriage return and the line feed each become one blank, hence the two blanks in the
  // result.
  EXPECT_EQ(linkTemplate("application/x-link-url")->Render("https://x/\r\nEvil=1", "t", ""),
            "[InternetShortcut]\r\nURL=https://x/  Evil=1\r\n");
  EXPECT_EQ(linkTemplate("application/pdf"), nullptr);
  EXPECT_EQ(linkIcon("application/vnd.google-apps.form"), "text-html");
  EXPECT_EQ(linkIcon("application/vnd.google-apps.spreadsheet"), "x-office-spreadsheet");
}

}  // namespace
}  // namespace ferrow::backend::drive
