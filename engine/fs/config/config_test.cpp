/*
 * Exercises the configuration layer from the search for a file's path through loading, saving,
 * value look-ups and the listing of remotes. The path, the installed storage and the environment
 * are process-wide state, so the tests set them through scoped helpers and a fixture that puts
 * back an empty path and a fresh memory storage. In the fixture's tests a counting storage stands
 * in for the file: it is installed first, loaded by the first use, and its counters then show how
 * often the layer loaded or saved. Captured log lines are compared as well, often as the complete
 * list, so an extra message fails a test just as a missing one does.
 */
#include "fs/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/environ/environ.h"
#include "base/platform/files.h"
#include "base/platform/path.h"
#include "base/strfmt/format.h"
#include "base/time/clock.h"
#include "fs/config/config_testing.h"
#include "fs/config_info.h"
#include "fs/registry.h"
#include "testing/on_windows.h"

namespace ferrow::fs::config {
namespace {

using testing::ScopedLogCapture;
using testing::TempDir;
using testing::WriteFile;

// A path below a folder in the platform's own form: "/" is its separator.
std::string S(std::string p) {
  // p is a copy of the argument, so it can be rewritten in place; where the separator is already
  // "/" the string comes back unchanged.
  std::ranges::replace(p, '/', platform::kPathSeparator);
  return p;
}
// A clean absolute POSIX path as it is here: itself, or on Windows the
// same folders on the current drive.
std::string Here(const std::string& p) {
  // A path that cannot be made absolute falls back to p itself, so the comparison in the test
  // fails there instead of the helper.
  return ferrow::testing::kOnWindows ? platform::AbsolutePath(p).value_or(p) : p;
}

// The environment of the configuration search: every variable it reads,
// unset unless a test sets it.
struct SearchEnv {
  // Tests that need a variable declare their own ScopedSet after this object. Locals are destroyed
  // in reverse order, so the test's value is undone before these members are.
  environ::ScopedSet home{"HOME", std::nullopt}, profile{"USERPROFILE", std::nullopt},
      drive{"HOMEDRIVE", std::nullopt}, home_path{"HOMEPATH", std::nullopt}, appdata{"APPDATA", std::nullopt},
      xdg{"XDG_CONFIG_HOME", std::nullopt}, config{"FERROW_CONFIG", std::nullopt};
};

// Each case starts from a clean tree, lays down its existing files, sets its variables and
// compares the path found. The order that emerges is APPDATA, XDG, home/.config, then
// home/.ferrow.conf, with a new file made only when none of them exists.
TEST(ConfigPathTest, MakeConfigPath) {
  TempDir t;
  // appdata is only a name here, while the home and XDG folders are created below. The first case
  // therefore also shows that the search makes the missing parent of APPDATA/ferrow.
  const std::string home = t / "home", appdata = t / "appdata", xdg = t / "xdg";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(xdg);
  struct Case {
    const char* name;
    // On by default, so a case names only the folders it takes away.
    bool appdata = true, home = true, xdg = true;
    // Optional, because a variable set to "" must be told apart from one that is not set: the "set
    // empty" case expects that no folder is made.
    std::optional<std::string> ferrow_config{};
    std::vector<std::string> args{};
    std::vector<std::string> existing{};  // files made before the search
    std::string want;
    bool created = false;  // whether APPDATA/ferrow or home/.config/ferrow was made
  } cases[] = {
      {.name = "new file under APPDATA", .want = appdata + S("/ferrow/ferrow.conf"), .created = true},
      {.name = "FERROW_CONFIG set empty: nothing made", .ferrow_config = "", .want = appdata + S("/ferrow/ferrow.conf")},
      {.name = "--config= given: nothing made", .args = {"ferrow", "--config=x.conf"}, .want = appdata + S("/ferrow/ferrow.conf")},
      {.name = "--config given: nothing made", .args = {"ferrow", "--config", "x"}, .want = appdata + S("/ferrow/ferrow.conf")},
      {.name = "home file beats a new APPDATA file", .existing = {home + S("/.ferrow.conf")}, .want = home + S("/.ferrow.conf")},
      {.name = "APPDATA file first", .existing = {home + S("/.ferrow.conf"), appdata + S("/ferrow/ferrow.conf")},
       .want = appdata + S("/ferrow/ferrow.conf")},
      {.name = "XDG file is used", .existing = {xdg + S("/ferrow/ferrow.conf"), home + S("/.config/ferrow/ferrow.conf")},
       .want = xdg + S("/ferrow/ferrow.conf")},
      {.name = "home .config before the home file", .existing = {home + S("/.config/ferrow/ferrow.conf"), home + S("/.ferrow.conf")},
       .want = home + S("/.config/ferrow/ferrow.conf")},
      {.name = "new file never under XDG", .appdata = false, .want = home + S("/.config/ferrow/ferrow.conf"), .created = true},
      {.name = "no folder at all", .appdata = false, .home = false, .want = ".ferrow.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers would steer the next case: the first one makes APPDATA/ferrow, and the
    // FERROW_CONFIG case after it expects that folder to be absent.
    std::filesystem::remove_all(appdata);
    std::filesystem::remove_all(home + S("/.config"));
    std::filesystem::remove(home + S("/.ferrow.conf"));
    std::filesystem::remove_all(xdg + S("/ferrow"));
    for (const std::string& f : c.existing) {
      std::filesystem::create_directories(std::filesystem::path(f).parent_path());
      WriteFile(f, "");
    }
    // Must precede the optionals below, which are then undone first and leave the variables unset
    // for SearchEnv to restore.
    SearchEnv env;
    std::optional<environ::ScopedSet> a, h, x, fc;
    if (c.appdata) a.emplace("APPDATA", appdata);
    if (c.home) h.emplace("HOME", home);
    if (c.xdg) x.emplace("XDG_CONFIG_HOME", xdg);
    if (c.ferrow_config) fc.emplace("FERROW_CONFIG", *c.ferrow_config);
    EXPECT_EQ(MakeConfigPath(c.args), c.want);
    // Checked only for cases without files of their own, since laying those down may have created
    // the very folders looked for here.
    if (c.existing.empty()) {
      EXPECT_EQ(std::filesystem::exists(appdata + S("/ferrow")) || std::filesystem::exists(home + S("/.config/ferrow")),
                c.created);
    }
  }
}

TEST(ConfigPathTest, MakeConfigPathMessages) {
  TempDir t;
  SearchEnv env;
  {
    // Without any folder the file goes to the current folder, with a warning.
    ScopedLogCapture log;
    // With no arguments and no usable folder, both failed look-ups are logged as DEBUG and the
    // fallback to the current folder as ERROR.
    EXPECT_EQ(MakeConfigPath({}), ".ferrow.conf");
    EXPECT_TRUE(log->Has("DEBUG: Environment variable APPDATA is not defined and cannot be used as configuration location"));
    EXPECT_TRUE(log->Has("DEBUG: Home directory lookup failed and cannot be used as configuration location: "
                         "HOMEDRIVE, HOMEPATH, or USERPROFILE are blank"));
    EXPECT_TRUE(log->Has("ERROR: Couldn't find configuration directory nor home directory: "
                         "HOMEDRIVE, HOMEPATH, or USERPROFILE are blank"));
    EXPECT_TRUE(log->Has("ERROR: Defaulting to storing config in current directory."));
    EXPECT_TRUE(log->Has("ERROR: Use --config flag to workaround."));
  }
  {
    // A path the user names is taken silently.
    ScopedLogCapture log;
    EXPECT_EQ(MakeConfigPath(std::vector<std::string>{"ferrow", "--config=a"}), ".ferrow.conf");
    // The same search as above gives the same path, but without the three ERROR lines, because
    // --config is among the arguments.
    EXPECT_EQ(log->Lines().size(), 2u);  // the two DEBUG lines of the search
  }
  {
    // A folder that cannot be made falls back to the home folder's file.
    WriteFile(t / "file", "");
    // APPDATA names a regular file, so making "ferrow" below it fails with "not a directory"
    // whatever rights the test runs with.
    environ::ScopedSet appdata("APPDATA", t / "file");
    // HOME and USERPROFILE are unset, so the home folder is the plain concatenation of these two:
    // the temporary folder plus "/h". That folder does not exist, and the path is returned all the
    // same.
    environ::ScopedSet drive("HOMEDRIVE", t.path()), home_path("HOMEPATH", "/h");
    ScopedLogCapture log;
    EXPECT_EQ(MakeConfigPath({}), t.path() + "/h" + S("/.ferrow.conf"));
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"DEBUG: Configuration directory could not be created and will "
                                                     "not be used: mkdir " + (t / "file") + S("/ferrow") + ": not a directory"});
  }
}

TEST(DefaultStorageTest, KeepsSectionsInMemory) {
  auto s = NewDefaultStorage();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here and below means
  // success.
  EXPECT_FALSE(s->Load());
  EXPECT_FALSE(s->HasSection("a"));
  EXPECT_EQ(s->GetValue("a", "k"), std::nullopt);
  EXPECT_TRUE(s->GetKeyList("a").empty());
  s->SetValue("a", "k", "v");
  s->SetValue("a", "empty", "");
  s->SetValue("b", "k", "\"quoted\"");
  EXPECT_TRUE(s->HasSection("a"));
  // A key stored with an empty value is present; only a key that was never set gives nullopt, as
  // the next line shows.
  EXPECT_EQ(s->GetValue("a", "empty"), "");
  EXPECT_EQ(s->GetValue("b", "other"), std::nullopt);
  // Keys come out in sorted order, not in the order they were set: "empty" precedes "k" although
  // "k" was stored first.
  EXPECT_EQ(s->Serialize(), R"({"a":{"empty":"","k":"v"},"b":{"k":"\"quoted\""}})");
  EXPECT_TRUE(s->DeleteKey("a", "k"));
  // The result tells whether the key existed, so a second delete of the same key reports false, as
  // does one in a missing section.
  EXPECT_FALSE(s->DeleteKey("a", "k"));
  EXPECT_FALSE(s->DeleteKey("missing", "k"));
  s->DeleteSection("b");
  s->DeleteSection("missing");
  // Section "a" is still listed because "empty" remains in it after "k" was deleted.
  EXPECT_EQ(s->GetSectionList(), std::vector<std::string>{"a"});
  EXPECT_FALSE(s->Save());
}

TEST(ConfigPathTest, SetConfigPath) {
  struct Case {
    std::string path, want, err;
  } cases[] = {
      {"", "", ""},
      {"NUL", "", ""},
      {"dir/notfound", "", ""},
      {"C:\\dir\\notfound", "", ""},
      {"/etc/ferrow/ferrow.conf", Here("/etc/ferrow/ferrow.conf"), ""},
      {"/etc//ferrow/./x.conf", Here("/etc/ferrow/x.conf"), ""},
      {"rel.conf", (std::filesystem::current_path() / "rel.conf").string(), ""},
      {"dir/CON", "unchanged", "base file name is reserved windows device name (CON, PRN, AUX, NUL, COM[1-9], LPT[1-9])"},
      {"dir/name.", "unchanged", "base file name ends with a period"},
  };
  for (const auto& c : cases) {
    // Every case starts from the same known path, which makes it visible that a refused name
    // leaves the earlier path in place instead of clearing it.
    ASSERT_FALSE(SetConfigPath("/unchanged"));
    Error err = SetConfigPath(c.path);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.path;
    EXPECT_EQ(GetConfigPath(), c.err.empty() ? c.want : Here("/unchanged")) << c.path;
  }
  // The path outlives this test, which has no fixture to reset it.
  ASSERT_FALSE(SetConfigPath(""));
}

// A memory storage that counts its loads and fails its saves on demand.
class CountingStorage : public Storage {
 public:
  // Default errors mean success. An error given here is returned by each call of Load or Save, not
  // just the first, so a retry cannot succeed.
  explicit CountingStorage(Error load_err = {}, Error save_err = {})
      : load_err_(std::move(load_err)), save_err_(std::move(save_err)) {}
  bool DeleteKey(std::string_view s, std::string_view k) override { return mem_->DeleteKey(s, k); }
  void DeleteSection(std::string_view s) override { mem_->DeleteSection(s); }
  std::vector<std::string> GetKeyList(std::string_view s) override { return mem_->GetKeyList(s); }
  std::vector<std::string> GetSectionList() override { return mem_->GetSectionList(); }
  std::optional<std::string> GetValue(std::string_view s, std::string_view k) override { return mem_->GetValue(s, k); }
  bool HasSection(std::string_view s) override { return mem_->HasSection(s); }
  // Leaves mem_ alone, so values a test stores before the first use survive the load. The yield
  // gives other threads a chance to arrive while a load is under way, which is what
  // FirstUseLoadsOnce needs.
  Error Load() override {
    ++loads;
    std::this_thread::yield();
    return load_err_;
  }
  // Counts attempts, failed ones included; SaveRetries relies on that.
  Error Save() override {
    ++saves;
    return save_err_;
  }
  Result<std::string> Serialize() override { return mem_->Serialize(); }
  void SetValue(std::string_view s, std::string_view k, std::string_view v) override { mem_->SetValue(s, k, v); }

  // Atomic because Load may run on whichever thread makes the first use, while the test's own
  // thread reads the count.
  std::atomic<int> loads = 0, saves = 0;

 private:
  std::shared_ptr<Storage> mem_ = NewDefaultStorage();
  Error load_err_, save_err_;
};

// Installs a storage for one test and a memory-only configuration after it.
class ConfigDataTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Without this reset a later test would start with this one's path and storage.
    ASSERT_FALSE(SetConfigPath(""));
    SetData(NewDefaultStorage());
  }
  // Only puts the path and storage in place; loading waits for the first use. The caller shares
  // ownership of the storage so that it can read the counters. EXPECT is used because gtest's
  // ASSERT macros work only in functions returning void.
  std::shared_ptr<CountingStorage> Install(std::string_view config_path, Error load_err = {}, Error save_err = {}) {
    EXPECT_FALSE(SetConfigPath(config_path));
    auto s = std::make_shared<CountingStorage>(std::move(load_err), std::move(save_err));
    SetData(s);
    return s;
  }
  // Loading the configuration sets this variable, so the fixture clears it before each test and
  // undoes the change afterwards.
  environ::ScopedSet config_dir_{"FERROW_CONFIG_DIR", std::nullopt};
};

TEST_F(ConfigDataTest, FirstUseLoadsOnce) {
  const std::string file = Here("/etc/ferrow/ferrow.conf");
  auto s = Install(file, ErrorConfigFileNotFound);
  ScopedLogCapture log;
  std::vector<std::thread> threads;
  // Eight threads race for the first use. Exactly one load may happen, and the single NOTICE line
  // below shows that its outcome is reported once too.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { LoadedData(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->loads, 1);
  // A missing file still counts as loaded: this further call returns the storage without trying
  // again.
  EXPECT_EQ(LoadedData(), s);
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"NOTICE: Config file " + strfmt::Quote(file) + " not found - using defaults"});
  EXPECT_EQ(environ::Get("FERROW_CONFIG_DIR"), Here("/etc/ferrow"));

  // A new storage is loaded on its first use.
  auto next = Install(file);
  log->Clear();
  EXPECT_EQ(LoadedData(), next);
  EXPECT_EQ(next->loads, 1);
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"DEBUG: Using config file from " + strfmt::Quote(file)});
}

TEST_F(ConfigDataTest, MemoryOnly) {
  for (Error load_err : {Error(), ErrorConfigFileNotFound}) {
    // "notfound" as a base name turns into an empty path, as the SetConfigPath test shows. With no
    // path, a load that succeeds and one that finds no file must log the same line.
    Install("notfound", load_err);
    ScopedLogCapture log;
    LoadedData();
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"DEBUG: Config is memory-only - using defaults"});
    EXPECT_EQ(environ::Get("FERROW_CONFIG_DIR"), ".");
  }
}

TEST_F(ConfigDataTest, LoadFailureIsFatal) {
  // Any error but ErrorConfigFileNotFound will do here; that one is reported as a NOTICE and the
  // program goes on with defaults.
  Install("/etc/ferrow.conf", errors::Text("bad section"));
  // The file's name as FirstUseLoadsOnce shows it; on Windows it is on
  // the current drive.
  EXPECT_EXIT(LoadedData(), ::testing::ExitedWithCode(1),
              "Failed to load config file \".*etc.*ferrow.conf\": bad section");
}

TEST_F(ConfigDataTest, SaveRetries) {
  auto s = Install("", {}, errors::Text("disk full"));
  // Done before any capture begins, so the DEBUG line of the load stays out of the exact log
  // comparisons below.
  LoadedData();
  // ci belongs to ctx, so changing its retry count affects the saves made with ctx and with
  // contexts derived from it.
  auto [ctx, ci] = AddConfig(context::Background());
  {
    // low_level_retries 0: one attempt, and the failure reaches a direct caller.
    ci->LowLevelRetries = 0;
    ScopedLogCapture log;
    Error err = detail::SaveConfig(ctx);
    EXPECT_EQ(err ? err.Message() : "", "disk full");
    EXPECT_EQ(s->saves, 1);
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"ERROR: Failed to save config after 1 tries: disk full"});
  }
  {
    // Two retries, waiting up to a second between attempts on the context's clock.
    ci->LowLevelRetries = 2;
    time::FakeClock clock;
    Context fake = context::WithClock(ctx, clock);
    ScopedLogCapture log;
    // SaveConfig blocks on the fake clock, so a second thread has to move time on. Two retries
    // mean two waits, hence two rounds, each starting once a timer has been set.
    std::thread advance([&] {
      for (int i = 0; i < 2; ++i) {
        clock.WaitForTimers(1);
        // At most one timer may be pending: the waits follow one another and do not pile up.
        EXPECT_LT(clock.Pending(), 2u);
        clock.AdvanceToNext();
      }
    });
    EXPECT_TRUE(detail::SaveConfig(fake));
    advance.join();
    // One save from the block above plus three here: the first attempt and two retries.
    EXPECT_EQ(s->saves, 4);
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"ERROR: Failed to save config after 3 tries: disk full"});
  }
}

TEST_F(ConfigDataTest, ValuesAndHooks) {
  TempDir t;
  {
    SearchEnv env;
    // The cache is under the home folder here, under %LocalAppData% on Windows.
    environ::ScopedSet home("HOME", t.path()), cache("XDG_CACHE_HOME", std::nullopt),
        local("LocalAppData", t / "local");
    // The --config argument does not become the path here; it only keeps the search from making
    // folders, so the default location is what GetConfigPath returns.
    Init(std::vector<std::string>{"ferrow", "--config", "x"});
    EXPECT_EQ(GetConfigPath(), t.path() + S("/.config/ferrow/ferrow.conf"));
    EXPECT_EQ(GetCacheDir(), ferrow::testing::kOnWindows ? (t / "local") + S("/ferrow") : t.path() + "/.cache/ferrow");
    EXPECT_TRUE(t.List().empty());  // the user named the file: nothing made
  }
  // Replaces whatever Init set up, so the rest of the test works on the counting storage in
  // memory.
  auto s = Install("");
  // The hooks of the settings chain reach the loaded storage.
  EXPECT_FALSE(FileSetHook("hooked", "k", "v"));
  // Setting through the hook saves at once.
  EXPECT_EQ(s->saves, 1);
  EXPECT_TRUE(FileHasSectionHook("hooked"));
  EXPECT_EQ(FileGetHook("hooked", "k"), "v");

  EXPECT_FALSE(SetValueAndSave("remote", "token", "t1"));
  EXPECT_EQ(s->saves, 2);
  EXPECT_EQ(FileGetValue("remote", "token"), "t1");
  EXPECT_EQ(GetValue("remote", "token"), "t1");
  // GetValue returns a plain string, so a missing key and an empty value look the same to its
  // caller.
  EXPECT_EQ(GetValue("remote", "missing"), "");
  {
    // A variable set even to "" wins over the file.
    environ::ScopedSet empty("FERROW_CONFIG_REMOTE_TOKEN", "");
    EXPECT_EQ(GetValue("remote", "token"), "");
    EXPECT_EQ(FileGetValue("remote", "token"), "t1");  // the file alone
  }
  FileSetValue("remote", "type", "drive");
  // Still two: unlike SetValueAndSave, FileSetValue changes the storage without saving it.
  EXPECT_EQ(s->saves, 2);
}

TEST_F(ConfigDataTest, Remotes) {
  auto s = Install("");
  // The remote's name comes from the variable in lower case, and the type is lowered as well:
  // "Drive" is listed as "drive".
  environ::ScopedSet mydrive("FERROW_CONFIG_MYDRIVE_TYPE", "Drive");
  environ::ScopedSet my_drive("FERROW_CONFIG_MY_DRIVE_TYPE", "s3");
  // An empty type makes no remote, so "nothing" is absent from the list below.
  environ::ScopedSet empty("FERROW_CONFIG_NOTHING_TYPE", "");
  // The prefix is in lower case here, and the variable gives no remote.
  environ::ScopedSet lower("ferrow_config_lower_TYPE", "local");
  // The environment wins over a section of the same name, and the remote is listed once. "MyDrive"
  // differs in case and stays a remote of its own.
  s->SetValue("mydrive", "type", "local");  // named like an environment remote
  s->SetValue("MyDrive", "type", "local");
  s->SetValue("MyDrive", "description", "photos");
  // A section without a type is no remote, though FileSections still lists it.
  s->SetValue("notype", "user", "x");
  auto remotes = GetRemotes();
  std::vector<Remote> want = {
      {"mydrive", "drive", "environment", ""},
      {"my_drive", "s3", "environment", ""},
      {"MyDrive", "local", "file", "photos"},
  };
  EXPECT_EQ(remotes, want);
  // The order counts here: remotes of the environment come before those of the file.
  EXPECT_EQ(GetRemoteNames(), (std::vector<std::string>{"mydrive", "my_drive", "MyDrive"}));
  auto sections = FileSections();
  // Sorted so that the comparison does not depend on the order in which sections are returned.
  std::sort(sections.begin(), sections.end());
  EXPECT_EQ(sections, (std::vector<std::string>{"MyDrive", "mydrive", "notype"}));
  EXPECT_EQ(nlohmann::json(want[2]).dump(),
            R"({"description":"photos","name":"MyDrive","source":"file","type":"local"})");
}

// The environment's remotes are the names the look-ups find, and a
// variable that sets an option of a listed remote is none of its own.
TEST_F(ConfigDataTest, RemotesFromTheEnvironmentAreWhatTheLookUpsFind) {
  // A static initialiser runs once per process, so repeating the test does not register the
  // backend twice.
  static const bool registered = [] {
    RegInfo ri;
    ri.Name = "envdisk";
    // The option's name ends in "type" on purpose. FERROW_CONFIG_MYDISK_TIME_TYPE can then be read
    // as the type of a remote "mydisk_time" or as the option time_type of a remote "mydisk"; the
    // second reading holds only if "mydisk" exists and its backend has that option.
    ri.Options = std::make_shared<Options>(Options{{.Name = "time_type", .Help = "Kind of time."}});
    Register(std::move(ri));
    return true;
  }();
  (void)registered;
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;  // after FERROW_CONFIG_
    std::vector<std::pair<std::string, std::string>> sections;   // file section and its type
    std::vector<std::string> want;                               // names, sorted
    // Where Windows differs: its variables' names match whatever their case.
    std::optional<std::vector<std::string>> onWindows{};
  } cases[] = {
      {{{"MYDISK_TYPE", "envdisk"}, {"MYDISK_TIME_TYPE", "ctime"}}, {}, {"mydisk"}},
      {{{"MYDISK_TIME_TYPE", "ctime"}, {"MYDISK_TYPE", "envdisk"}}, {}, {"mydisk"}},
      {{{"mydisk_TYPE", "envdisk"}}, {}, {}, {{"mydisk"}}},
      {{{"MyDisk_TYPE", "envdisk"}}, {}, {}, {{"mydisk"}}},
      {{{"mydisk_TYPE", "envdisk"}, {"MYDISK_TYPE", "envdisk"}}, {}, {"mydisk"}},
      // No remote mydisk, or one of a backend without the option: a remote.
      {{{"MYDISK_TIME_TYPE", "ctime"}}, {}, {"mydisk_time"}},
      {{{"MYDISK_TYPE", "nosuchbackend"}, {"MYDISK_TIME_TYPE", "ctime"}}, {}, {"mydisk", "mydisk_time"}},
      {{{"OTHER_TYPE", "envdisk"}, {"MYDISK_TIME_TYPE", "ctime"}}, {}, {"mydisk_time", "other"}},
      // An option of a remote of the file.
      {{{"MYDISK_TIME_TYPE", "ctime"}}, {{"mydisk", "envdisk"}}, {"mydisk"}},
      {{{"MY_DRIVE_TYPE", "envdisk"}}, {{"my_drive", "envdisk"}}, {"my_drive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.variables));
    // A fresh storage for each case, so sections of an earlier one cannot turn a variable into an
    // option.
    auto s = Install("");
    for (const auto& [section, type] : c.sections) s->SetValue(section, "type", type);
    std::vector<std::unique_ptr<environ::ScopedSet>> set;
    for (const auto& [name, value] : c.variables) {
      set.push_back(std::make_unique<environ::ScopedSet>("FERROW_CONFIG_" + name, value));
    }
    std::vector<std::string> names = GetRemoteNames();
    std::sort(names.begin(), names.end());
    // For example, mydisk_TYPE alone yields no remote where variable names are case-sensitive, but
    // yields "mydisk" on Windows.
    EXPECT_EQ(names, ferrow::testing::kOnWindows && c.onWindows ? *c.onWindows : c.want);
    // Ties the list to the look-up: a name that is listed but whose type cannot be read back would
    // be unusable.
    for (const std::string& name : names) EXPECT_NE(GetValue(name, "type"), "") << name << " is found";
    // Undone last first: on Windows two of them may be one variable.
    while (!set.empty()) set.pop_back();
  }
}

}  // namespace
}  // namespace ferrow::fs::config
