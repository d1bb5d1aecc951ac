/*
 * Exercises flag installation from option tables and single definitions, environment presets, help
 * groups and the faults that end the process. Most tests build a local FlagSet and a fresh table
 * from DriveOptions, set variables through scoped guards before defining flags, then compare row
 * values, flag fields and captured log lines. The group tests also touch the process-wide main set
 * and groups, where flags stay for the rest of the process, so their names there must be unique.
 * Fatal paths run as death tests in a child process and are matched on exit code and standard
 * error.
 */
#include "fs/config/flags/flags.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <mutex>

#include "base/environ/environ.h"
#include "fs/log.h"
#include "testing/log_capture.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs::config::flags {
namespace {

using Args = std::vector<std::string>;

// GoogleTest makes a new fixture object for each test, so the captured messages start empty and
// whole-list comparisons hold.
class FlagsTest : public ::testing::Test {
 protected:
  std::vector<std::string> Messages() const { return capture_.Messages(); }
  // Whether any log line holds the text.
  bool Logged(std::string_view text) const { return capture_.Logged(text); }

  ferrow::testing::LogCapture capture_;
};

// A backend's table: one option of each kind that installation treats apart.
Options DriveOptions() {
  // Row order matters to the tests: the log lines of presets follow it, and index 7 is the second
  // chunk_size, which must stay unbound. The default 8 << 20 is 8388608 bytes, shown as 8Mi.
  return Options{
      {.Name = "chunk_size", .Help = "Upload chunk size.\n\nMust a power of 2 >= 256k.", .Default = AnyValue::Of(SizeSuffix(8 << 20))},
      {.Name = "use_trash", .Help = "Send files to the trash instead of deleting permanently!", .Default = AnyValue::Of(true)},
      {.Name = "client_secret", .Help = "  OAuth Client Secret.  ", .Default = AnyValue::Of(std::string()), .Sensitive = true},
      {.Name = "password", .Help = "The password?", .Default = AnyValue::Of(std::string()), .IsPassword = true},
      {.Name = "scope", .Help = "Comma separated list of scopes", .Default = AnyValue::Of(std::vector<std::string>{"drive"}), .ShortOpt = "S"},
      {.Name = "impersonate", .Help = "Impersonate this user", .Default = AnyValue::Of(std::string()), .Hide = OptionHideFromCommandLine},
      {.Name = "drive_global", .Help = "No prefix", .Default = AnyValue::Of(0), .NoPrefix = true},
      {.Name = "chunk_size", .Help = "A second row of the same name", .Default = AnyValue::Of(1)},
  };
}

TEST_F(FlagsTest, BackendOptionsBecomePrefixedFlags) {
  FlagSet set("test");
  Options opts = DriveOptions();
  AddFlagsFromOptions(set, "drive", opts);

  std::vector<std::string> names;
  // VisitAll goes by flag name and not by table order, so drive-chunk-size comes first and
  // drive-use-trash last.
  set.VisitAll([&](Flag& f) { names.push_back(f.Name); });
  // A row name met before is skipped; NoPrefix keeps the bare name.
  EXPECT_EQ(names, (Args{"drive-chunk-size", "drive-client-secret", "drive-global", "drive-impersonate",
                         "drive-password", "drive-scope", "drive-use-trash"}));

  // One expectation per kind of row. The usage column shows FlagHelp at work: first line only,
  // outer spaces and closing punctuation gone, and "(obscured)" added for the password.
  struct Want {
    std::string name, usage, def, type;
    bool takes_value, hidden;
  } wants[] = {
      {"drive-chunk-size", "Upload chunk size", "8Mi", "SizeSuffix", true, false},
      {"drive-use-trash", "Send files to the trash instead of deleting permanently", "true", "bool", false, false},
      {"drive-client-secret", "OAuth Client Secret", "", "string", true, false},
      {"drive-password", "The password (obscured)", "", "string", true, false},
      {"drive-scope", "Comma separated list of scopes", "drive", "stringArray", true, false},
      {"drive-impersonate", "Impersonate this user", "", "string", true, true},
  };
  for (const auto& w : wants) {
    auto f = set.Lookup(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->Usage, w.usage) << w.name;
    EXPECT_EQ(f->DefValue, w.def) << w.name;
    EXPECT_EQ(f->Value->Type(), w.type) << w.name;
    // Only the boolean takes no value, since installation gives it "true" for a bare flag.
    EXPECT_EQ(f->TakesValue(), w.takes_value) << w.name;
    EXPECT_EQ(f->Hidden, w.hidden) << w.name;
  }
  EXPECT_EQ(set.Lookup("drive-scope")->Shorthand, "S");
  // The hidden flag was found by Lookup above, yet the usage text must leave it out.
  EXPECT_EQ(set.FlagUsages().find("impersonate"), std::string::npos);

  // Parsing the flags sets the rows' values; lists repeat in order.
  ASSERT_FALSE(set.Parse(Args{"sync", "--drive-chunk-size=16Mi", "--drive-use-trash=false", "-S", "a", "--drive-scope",
                              "b,c", "--drive-impersonate", "u", "--drive-global", "3"}));
  EXPECT_EQ(opts.Get("chunk_size")->Value, AnyValue::Of(SizeSuffix(16 << 20)));
  EXPECT_EQ(opts.Get("use_trash")->Value, AnyValue::Of(false));
  // The first -S replaces the default "drive", and the second occurrence adds to it. On the
  // command line "b,c" stays one item, because only the environment path splits at commas.
  EXPECT_EQ(opts.Get("scope")->Value, AnyValue::Of(Args{"a", "b,c"}));
  EXPECT_EQ(opts.Get("impersonate")->String(), "u");
  EXPECT_EQ(opts.Get("drive_global")->Value, AnyValue::Of(3));
  EXPECT_EQ(opts[7].Value.has_value(), false) << "the skipped second row is not bound";
  EXPECT_EQ(set.Args(), Args{"sync"});

  // A boolean option flag without a value sets true.
  FlagSet again("again");
  // A new table is needed because parsing wrote into the rows of the first one; there use_trash is
  // already false.
  Options fresh = DriveOptions();
  AddFlagsFromOptions(again, "drive", fresh);
  ASSERT_FALSE(again.Parse(Args{"--drive-use-trash"}));
  EXPECT_EQ(fresh.Get("use_trash")->Value, AnyValue::Of(true));
  // Only an empty prefix sets NoPrefix, so a table installed under "drive" keeps it unset on its
  // ordinary rows.
  EXPECT_FALSE(fresh.Get("chunk_size")->NoPrefix);
}

TEST_F(FlagsTest, EmptyPrefixMarksNoPrefix) {
  FlagSet set("test");
  Options opts{{.Name = "max_depth", .Help = "Depth", .Default = AnyValue::Of(-1)}};
  AddFlagsFromOptions(set, "", opts);
  // The mark is written into the caller's own row, not into a copy.
  EXPECT_TRUE(opts[0].NoPrefix);
  EXPECT_NE(set.Lookup("max-depth"), nullptr);
}

TEST_F(FlagsTest, BackendFlagsAndDuplicates) {
  FlagSet set("test");
  Options drive = DriveOptions();
  // The first row shares its option name with the drive table but gets a flag of its own through
  // the prefix. The second has NoPrefix and so clashes with drive-global.
  Options onedrive{{.Name = "chunk_size", .Help = "Chunk", .Default = AnyValue::Of(SizeSuffix(10 << 20))},
                   {.Name = "drive_global", .Help = "Clash", .Default = AnyValue::Of(5), .NoPrefix = true}};
  std::vector<BackendOptions> backends{{"drive", "drive", &drive}, {"onedrive", "onedrive", &onedrive}};
  std::set<std::string> names = InstallBackendFlags(set, backends);
  // Eight names: seven from drive, where the repeated chunk_size folds into one, and one new from
  // onedrive. The clashing drive-global is already among them.
  EXPECT_EQ(names, (std::set<std::string>{"drive-chunk-size", "drive-client-secret", "drive-impersonate",
                                          "drive-password", "drive-scope", "drive-use-trash", "drive-global",
                                          "onedrive-chunk-size"}));
  EXPECT_NE(set.Lookup("onedrive-chunk-size"), nullptr);
  EXPECT_EQ(set.Lookup("drive-global")->Usage, "No prefix") << "the first definition wins";
  // A clash between tables costs one ERROR line and does not stop the remaining flags.
  EXPECT_EQ(Messages(), Args{"Not adding duplicate flag --drive-global"});
  EXPECT_EQ(capture_.Records()[0].level, LogLevelToSlog(LogLevelError));
}

TEST_F(FlagsTest, EnvironmentPresets) {
  // Set before any flag is defined, since a preset is read only while its flag is being installed.
  environ::ScopedSet chunk("FERROW_DRIVE_CHUNK_SIZE", "32Mi");
  environ::ScopedSet scope("FERROW_DRIVE_SCOPE", "a,\"b,c\"");
  environ::ScopedSet header("FERROW_TEST_HEADER", "X-A: 1,X-B: 2");
  environ::ScopedSet transfers("FERROW_TEST_TRANSFERS", "8");
  environ::ScopedSet empty("FERROW_TEST_NAME", "");
  // Makes sure the variable is absent whatever the surrounding environment holds, so the flag must
  // come out unchanged.
  environ::ScopedSet unset("FERROW_DRIVE_USE_TRASH", std::nullopt);

  FlagSet set("test");
  Options opts = DriveOptions();
  AddFlagsFromOptions(set, "drive", opts);
  std::vector<std::string> headers;
  StringArrayVarP(set, &headers, "test-header", "", {}, "Header", "");
  int n = 0;
  IntVarP(set, &n, "test-transfers", "", 4, "Transfers", "");
  // Neither the start value "x" nor the default "default" may survive, because the empty preset is
  // applied after both.
  std::string name = "x";
  StringVarP(set, &name, "test-name", "", "default", "Name", "");

  // A single value is set as the command line would, and marked changed.
  EXPECT_EQ(opts.Get("chunk_size")->Value, AnyValue::Of(SizeSuffix(32 << 20)));
  EXPECT_TRUE(set.Changed("drive-chunk-size"));
  EXPECT_EQ(set.Lookup("drive-chunk-size")->DefValue, "32Mi");
  EXPECT_EQ(n, 8);
  EXPECT_EQ(set.Lookup("test-transfers")->DefValue, "8");
  // A variable set to the empty text is present.
  EXPECT_EQ(name, "");
  EXPECT_TRUE(set.Changed("test-name"));
  EXPECT_FALSE(set.Changed("drive-use-trash"));

  // A list option takes a comma-separated list, unmarked.
  EXPECT_EQ(opts.Get("scope")->Value, AnyValue::Of(Args{"a", "b,c"}));
  EXPECT_FALSE(set.Changed("drive-scope"));
  EXPECT_EQ(set.Lookup("drive-scope")->DefValue, "a,\"b,c\"");
  // A repeatable list flag takes the whole value as one item.
  EXPECT_EQ(headers, Args{"X-A: 1,X-B: 2"});

  // The lines follow the order of installation. The list option logs one line per item, while the
  // header flag logs its single item in the bracketed form of its value.
  EXPECT_EQ(Messages(), (Args{
                            "Setting --drive-chunk-size \"32Mi\" from environment variable FERROW_DRIVE_CHUNK_SIZE=\"32Mi\"",
                            "Setting --drive-scope \"a\" from environment variable FERROW_DRIVE_SCOPE=\"a,\\\"b,c\\\"\"",
                            "Setting --drive-scope \"b,c\" from environment variable FERROW_DRIVE_SCOPE=\"a,\\\"b,c\\\"\"",
                            "Setting --test-header \"[X-A: 1,X-B: 2]\" from environment variable "
                            "FERROW_TEST_HEADER=\"X-A: 1,X-B: 2\"",
                            "Setting --test-transfers \"8\" from environment variable FERROW_TEST_TRANSFERS=\"8\"",
                            "Setting --test-name \"\" from environment variable FERROW_TEST_NAME=\"\"",
                        }));
  EXPECT_EQ(capture_.Records()[0].level, LogLevelToSlog(LogLevelDebug));

  // The command line still overrides a preset; a list given on the command
  // line adds to the preset items.
  ASSERT_FALSE(set.Parse(Args{"--test-transfers", "16", "--drive-chunk-size", "1Mi", "--drive-scope", "d"}));
  EXPECT_EQ(n, 16);
  EXPECT_EQ(opts.Get("chunk_size")->Value, AnyValue::Of(SizeSuffix(1 << 20)));
  // The preset items a and b,c stay and d joins them, while a default list is replaced by the
  // first item given on the command line.
  EXPECT_EQ(opts.Get("scope")->Value, AnyValue::Of(Args{"a", "b,c", "d"}));

  // Presets are read once, at installation.
  environ::ScopedSet later("FERROW_TEST_LATER", "1");
  (void)later;
  EXPECT_EQ(set.Lookup("test-later"), nullptr);
}

TEST_F(FlagsTest, SecretPresetsAreNeitherLoggedNorShown) {
  environ::ScopedSet password("FERROW_DRIVE_PASSWORD", "hunter2-obscured");
  environ::ScopedSet secret("FERROW_DRIVE_CLIENT_SECRET", "s3cr3t");
  FlagSet set("test");
  Options opts = DriveOptions();
  // The row must be added before the table is installed: push_back may move the rows, and each
  // flag holds a pointer to its row.
  opts.push_back({.Name = "keys", .Help = "Keys", .Default = AnyValue::Of(Args{}), .Sensitive = true});
  environ::ScopedSet keys("FERROW_DRIVE_KEYS", "k1,k2");
  AddFlagsFromOptions(set, "drive", opts);

  // The values are applied...
  EXPECT_EQ(opts.Get("password")->String(), "hunter2-obscured");
  EXPECT_EQ(opts.Get("client_secret")->String(), "s3cr3t");
  // A secret list is still split and stored as usual; only the logging and the shown default
  // differ.
  EXPECT_EQ(opts.Get("keys")->Value, AnyValue::Of(Args{"k1", "k2"}));
  EXPECT_TRUE(set.Changed("drive-password"));
  // ...but help keeps the table's defaults and the log names only the
  // variables.
  EXPECT_EQ(set.Lookup("drive-password")->DefValue, "");
  EXPECT_EQ(set.Lookup("drive-client-secret")->DefValue, "");
  EXPECT_EQ(set.Lookup("drive-keys")->DefValue, "");
  std::string usage = set.FlagUsages();
  // Fragments are searched for, so that even part of a value in the help or the log fails the
  // test. "k1" covers the list path.
  for (std::string_view value : {"hunter2", "s3cr3t", "k1"}) {
    EXPECT_EQ(usage.find(value), std::string::npos) << value;
    EXPECT_FALSE(Logged(value)) << value;
  }
  // The secret list logs a single line and not one per item, so the log does not tell how many
  // items there are.
  EXPECT_EQ(Messages(), (Args{
                            "Setting --drive-client-secret from environment variable FERROW_DRIVE_CLIENT_SECRET (value hidden)",
                            "Setting --drive-password from environment variable FERROW_DRIVE_PASSWORD (value hidden)",
                            "Setting --drive-keys from environment variable FERROW_DRIVE_KEYS (value hidden)",
                        }));
}

TEST_F(FlagsTest, FlagsOfTheMainSetAreFiledIntoGroups) {
  bool b = false;
  // Two groups in one list; the flag must end up in both and in no other group.
  BoolVarP(MainFlagSet(), &b, "test-grouped", "", false, "Grouped", "Logging,Important");
  // The spelling "rc-" stands for the RC group, which is checked below.
  std::string* s = StringP("test-rc-grouped", "", "x", "RC flag", "rc-");
  EXPECT_EQ(*s, "x");
  environ::ScopedSet stats("FERROW_TEST_STATS", "1d");
  Duration* d = DurationP("test-stats", "", time::Minute, "Stats", "");
  // The preset "1d" has replaced the default of one minute by the time DurationP returns, so the
  // holder already reads 24 hours.
  EXPECT_EQ(d->AsDuration(), 24 * time::Hour);
  EXPECT_EQ(MainFlagSet().Lookup("test-stats")->Value->Type(), "Duration");

  auto grouped = MainFlagSet().Lookup("test-grouped");
  // Compares shared pointers: the group holds the very flag of the main set. The call to All() is
  // what files the places noted so far.
  EXPECT_EQ(All().ByName.at("Logging")->Flags->Lookup("test-grouped"), grouped);
  EXPECT_EQ(All().ByName.at("Important")->Flags->Lookup("test-grouped"), grouped);
  EXPECT_EQ(All().ByName.at("Copy")->Flags->Lookup("test-grouped"), nullptr);
  EXPECT_NE(All().ByName.at("RC")->Flags->Lookup("test-rc-grouped"), nullptr);
  EXPECT_TRUE(All().AllRegistered().contains(grouped.get()));
  // Defined with an empty group list, so it belongs to the main set but to no group.
  EXPECT_FALSE(All().AllRegistered().contains(MainFlagSet().Lookup("test-stats").get()));

  // A command's own set is never filed into groups.
  FlagSet local("cmd");
  // "Logging" is a real group, so what keeps the flag out is its set and not its group name.
  BoolVarP(local, &b, "test-local", "", false, "Local", "Logging");
  EXPECT_EQ(All().ByName.at("Logging")->Flags->Lookup("test-local"), nullptr);

  // Parsing the main set reaches the holders.
  ASSERT_FALSE(MainFlagSet().Parse(Args{"--test-rc-grouped=y", "--test-stats", "2s"}));
  // The pointers returned at definition still show the current values after a parse, so callers
  // can keep them for good.
  EXPECT_EQ(*s, "y");
  EXPECT_EQ(d->AsDuration(), 2 * time::Second);
}

TEST_F(FlagsTest, OtherDefinitionsInstallPresets) {
  environ::ScopedSet verbose("FERROW_TEST_VERBOSE", "2");
  // This is 2 to the 40th, too large for 32 bits, so it shows that the full int64_t width is
  // parsed.
  environ::ScopedSet size("FERROW_TEST_BIG", "1099511627776");
  environ::ScopedSet max("FERROW_TEST_MAX_SIZE", "1Gi");
  FlagSet set("test");
  int v = 0;
  CountVarP(set, &v, "test-verbose", "v", "Verbose", "");
  int64_t big = 0;
  Int64VarP(set, &big, "test-big", "", 0, "Big", "");
  SizeSuffix max_size(-1);
  FVarP(set, &max_size, "test-max-size", "", "Max size", "");
  EXPECT_EQ(v, 2);
  EXPECT_EQ(big, int64_t{1} << 40);
  EXPECT_EQ(max_size, SizeSuffix(1 << 30));
  EXPECT_EQ(set.Lookup("test-max-size")->Value->Type(), "SizeSuffix");
  ASSERT_FALSE(set.Parse(Args{"-vv", "--test-max-size", "off"}));
  // The preset text "2" sets the counter to 2, and -vv then adds one twice, giving 4.
  EXPECT_EQ(v, 4);
  EXPECT_TRUE(max_size.IsOff());
}

// Groups made here, not the process-wide ones.
Groups SampleGroups(FlagSet& set) {
  bool b = false;
  std::string s;
  EXPECT_TRUE(set.BoolVarP(&b, "dry-run", "n", false, "Do a trial run with no permanent changes"));
  EXPECT_TRUE(set.StringVarP(&s, "log-file", "", "", "Log everything to this file"));
  EXPECT_TRUE(set.StringVarP(&s, "backup-dir", "", "", "Make backups into hierarchy based in DIR"));
  Groups g;
  auto copy = g.NewGroup("Copy", "Copy flags");
  auto logging = g.NewGroup("Logging", "Logging flags");
  // Left empty on purpose, to show that Filter keeps groups without flags.
  g.NewGroup("Sync", "Sync flags");
  copy->Add(set.Lookup("dry-run"));
  copy->Add(set.Lookup("backup-dir"));
  logging->Add(set.Lookup("log-file"));
  // dry-run sits in both groups, which the tests use to check sharing and counting.
  logging->Add(set.Lookup("dry-run"));
  return g;
}

// Writes the groups in List order and their flags in visiting order, such as "Copy: backup-dir
// dry-run;Sync:;", so one string compares a whole result.
std::string Describe(const Groups& g) {
  std::string out;
  for (const auto& group : g.List) {
    out += group->Name + ":";
    group->Flags->VisitAll([&](Flag& f) { out += " " + f.Name; });
    out += ";";
  }
  return out;
}

TEST_F(FlagsTest, GroupsFilter) {
  FlagSet set("test");
  Groups g = SampleGroups(set);
  RE2 log("log");
  // The (?i) prefix ignores case, so the pattern can match "DIR" in usage as well as "dir" in a
  // name. The log pattern above has no prefix and does not match the capital in "Log everything".
  RE2 dir("(?i)dir");
  struct Case {
    std::string group;
    const RE2* re;
    bool names_only;
    std::string want;
  } cases[] = {
      {"", nullptr, false, "Copy: backup-dir dry-run;Logging: dry-run log-file;Sync:;"},
      {"logging", nullptr, false, "Logging: dry-run log-file;"},
      {"", &log, true, "Copy:;Logging: log-file;Sync:;"},
      {"", &log, false, "Copy:;Logging: log-file;Sync:;"},
      {"", &dir, true, "Copy: backup-dir;Logging:;Sync:;"},
      {"", &dir, false, "Copy: backup-dir;Logging:;Sync:;"},
      {"copy", &dir, false, "Copy: backup-dir;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(g.Filter(c.group, c.re, c.names_only)), c.want) << c.group << " " << c.names_only;
  }
  // The help text counts unless names only.
  RE2 trial("trial");
  // "trial" occurs only in the usage of dry-run, so this pair of checks isolates names_only: both
  // groups with the flag list it, then neither does.
  EXPECT_EQ(Describe(g.Filter("", &trial, false)), "Copy: dry-run;Logging: dry-run;Sync:;");
  EXPECT_EQ(Describe(g.Filter("", &trial, true)), "Copy:;Logging:;Sync:;");
  // Filtering makes new flag sets, holding the same flags.
  Groups f = g.Filter("Copy", nullptr, false);
  EXPECT_NE(f.List[0]->Flags, g.List[0]->Flags);
  EXPECT_EQ(f.List[0]->Flags->Lookup("dry-run"), set.Lookup("dry-run"));
  EXPECT_EQ(f.ByName.at("Copy"), f.List[0]);
  // Four memberships but three flags, since dry-run is counted once.
  EXPECT_EQ(g.AllRegistered().size(), 3u);
}

TEST_F(FlagsTest, GroupsInclude) {
  EXPECT_EQ(All().List.size(), 14u);
  EXPECT_EQ(All().List.front()->Name, "Copy");
  EXPECT_EQ(All().List.back()->Help, "Flags to control the Metrics HTTP endpoint.");

  Groups all = All().Include("");
  ASSERT_EQ(all.List.size(), 14u);
  // The empty list copies the Groups object but shares each Group pointer, so the entries are
  // identical and not merely equal.
  EXPECT_EQ(all.List[3], All().List[3]);

  Groups some = All().Include("Logging,Copy");
  ASSERT_EQ(some.List.size(), 2u);
  EXPECT_EQ(some.List[0]->Name, "Copy") << "in the order of the groups, not of the list";
  EXPECT_EQ(some.List[1]->Name, "Logging");
  // For a chosen list the Group objects are copies, yet their flag sets are the same objects as
  // the originals'.
  EXPECT_EQ(some.List[1]->Flags, All().ByName.at("Logging")->Flags);
  EXPECT_EQ(some.ByName.size(), 2u);
}

// Death tests log through the plain handler, on standard error.

// Installs a one-row table with an environment preset for the row.
void InstallWithPreset(std::string_view name, AnyValue def, bool sensitive, std::string_view value) {
  // Declared before the flag set, and so destroyed after it, because the flags point into this
  // table.
  Options opts{{.Name = std::string(name), .Default = std::move(def), .Sensitive = sensitive}};
  // The variable name comes from the option name, so "test_list" is preset through
  // FERROW_TEST_LIST and becomes the flag --test-list.
  environ::ScopedSet preset(OptionToEnv(name), value);
  FlagSet set("test");
  AddFlagsFromOptions(set, "", opts);
}

// EXPECT_EXIT runs its statement in a child process, so the flags defined there do not reach the
// main set of this one. The last argument is a pattern searched for in standard error.
TEST(FlagsDeathTest, FaultsEndTheProcess) {
  EXPECT_EXIT(All().Include("Copy,Nope"), ::testing::ExitedWithCode(1),
              "Couldn't find group \"Nope\" in command annotation");
  // "Copy" is found first and then "copy" fails, as group names in a flag's list must match in
  // case.
  EXPECT_EXIT(
      {
        bool b = false;
        BoolVarP(MainFlagSet(), &b, "test-bad-group", "", false, "Bad", "Copy,copy");
      },
      ::testing::ExitedWithCode(1), "Couldn't find group \"copy\" for flag --test-bad-group");
  EXPECT_EXIT(
      {
        environ::ScopedSet bad("FERROW_TEST_BAD", "many");
        FlagSet set("test");
        int n = 0;
        IntVarP(set, &n, "test-bad", "", 1, "Bad", "");
      },
      ::testing::ExitedWithCode(1),
      "Invalid value when setting --test-bad from environment variable FERROW_TEST_BAD=\"many\": invalid argument");
  // The quote is never closed, so the list parser rejects the text. The message names stringArray,
  // which shows that the list branch was taken.
  EXPECT_EXIT(InstallWithPreset("test_list", AnyValue::Of(Args{}), false, "\"a"), ::testing::ExitedWithCode(1),
      "Invalid value when setting stringArray --test-list from environment variable FERROW_TEST_LIST=\"\\\\\"a\": ");
  // A second single definition of a name is fatal, whereas a clashing row of an option table is
  // only logged.
  EXPECT_EXIT(
      {
        FlagSet set("test");
        int n = 0;
        IntVarP(set, &n, "test-dup", "", 1, "", "");
        IntVarP(set, &n, "test-dup", "", 1, "", "");
      },
      ::testing::ExitedWithCode(1), "flag redefined: test-dup");
}

TEST(FlagsDeathTest, BadSecretPresetIsNotQuoted) {
  // "12x34" is not an integer, so setting it fails. The parentheses are escaped to match
  // literally; the text right after the variable name must be "(value hidden)" in place of the
  // equals sign and the value.
  EXPECT_EXIT(InstallWithPreset("test_pin", AnyValue::Of(0), true, "12x34"), ::testing::ExitedWithCode(1),
      "Invalid value when setting --test-pin from environment variable FERROW_TEST_PIN \\(value hidden\\)");
}

}  // namespace
}  // namespace ferrow::fs::config::flags
