/*
 * Drives a FlagSet the way a command line would and checks targets, changed marks, leftover
 * arguments and the exact help and error texts. A fixture defines flags of several value kinds on
 * one set, and its summary turns a whole parse into one comparable line. Later tests join two
 * sets, by copying flags in or through a fallback, and expect the same answers from both. Others
 * defer definitions to a loader and count its runs. In the assertions an Error is true when
 * something failed, while a Result is true when it succeeded.
 */
#include "base/flagset/flagset.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ferrow::flagset {
namespace {

// A set with one flag of every kind.
struct Fixture {
  // The flags defined below hold pointers into this object, so a Fixture has to stay where it was
  // built. The deleted copy constructor of FlagSet already rules out copying it.
  FlagSet set{"test"};
  int verbose = 0;
  bool dry_run = false;
  bool progress = false;
  int transfers = 0;
  int64_t size = 0;
  std::string name;
  std::vector<std::string> headers;
  time::Duration timeout;

  // The order matters: verbose goes first and timeout last, and VisitOrderAndHiddenFlags checks
  // both ends once sorting is off. Short forms are case-sensitive, so "n" and "N" name different
  // flags, and an empty one leaves only the long name.
  Fixture() {
    EXPECT_TRUE(set.CountVarP(&verbose, "verbose", "v", "Print lots more stuff"));
    EXPECT_TRUE(set.BoolVarP(&dry_run, "dry-run", "n", false, "Do a trial run"));
    EXPECT_TRUE(set.BoolVarP(&progress, "progress", "P", false, "Show progress"));
    EXPECT_TRUE(set.IntVarP(&transfers, "transfers", "", 4, "Number of transfers"));
    EXPECT_TRUE(set.Int64VarP(&size, "size", "s", -1, "Size"));
    EXPECT_TRUE(set.StringVarP(&name, "name", "N", "", "Name"));
    // The default is not empty so that a test can tell replacing it from appending to it.
    EXPECT_TRUE(set.StringArrayVarP(&headers, "header", "H", {"Default: 1"}, "Header"));
    EXPECT_TRUE(set.DurationVarP(&timeout, "timeout", "", 5 * time::Minute, "Timeout"));
  }

  // The changed flags as name=value in name order, then the arguments and
  // where "--" stood.
  std::string Summary() const {
    std::string out;
    // Visit goes in name order, not in the order given, so "-vP" yields "progress=true verbose=1
    // |".
    set.Visit([&](Flag& f) { out += f.Name + "=" + f.Value->String() + " "; });
    out += "|";
    for (const auto& a : set.Args()) out += " " + a;
    // Zero is a real count, for a "--" that comes first, and only -1 means there was none. In "a
    // -- -n --name=x" one argument precedes the dashes, which gives dash=1.
    if (set.ArgsLenAtDash() >= 0) out += " dash=" + std::to_string(set.ArgsLenAtDash());
    return out;
  }
};

// The table fixes how each spelling is read. For example "-vv --verbose=1 -v" counts to 2, is set
// back to 1 and ends at 2. In "--dry-run false" the second word stays an argument, because a flag
// with a no-value default does not read the one after it.
TEST(FlagSet, ParsesEveryArgumentForm) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the summary, or the error's text
  } cases[] = {
      {{}, "|"},
      {{"--name", "x"}, "name=x |"},
      {{"--name=x"}, "name=x |"},
      {{"-N", "x"}, "name=x |"},
      {{"-N=x"}, "name=x |"},
      {{"-Nx"}, "name=x |"},
      {{"--name="}, "name= |"},
      {{"--name", "a=b"}, "name=a=b |"},
      // A value may begin with "-", in every form.
      {{"--name", "-x"}, "name=-x |"},
      {{"--size", "-5"}, "size=-5 |"},
      {{"-s", "-5"}, "size=-5 |"},
      {{"-s-5"}, "size=-5 |"},
      {{"--name", "--"}, "name=-- |"},
      // Booleans stand without a value; a value needs "=".
      {{"--dry-run"}, "dry-run=true |"},
      {{"--dry-run=false"}, "dry-run=false |"},
      {{"--dry-run", "false"}, "dry-run=true | false"},
      {{"-n=false"}, "dry-run=false |"},
      // Counters.
      {{"-v"}, "verbose=1 |"},
      {{"-vv"}, "verbose=2 |"},
      {{"-v", "-v", "--verbose"}, "verbose=3 |"},
      {{"--verbose=5"}, "verbose=5 |"},
      {{"-vv", "--verbose=1", "-v"}, "verbose=2 |"},
      // A counter at its largest stays there.
      {{"-v=2147483647", "-v"}, "verbose=2147483647 |"},
      {{"--verbose=2147483646", "-vvv"}, "verbose=2147483647 |"},
      // Grouped short flags; the last of a group may take a value.
      {{"-vP"}, "progress=true verbose=1 |"},
      {{"-Pvnv"}, "dry-run=true progress=true verbose=2 |"},
      {{"-vNx"}, "name=x verbose=1 |"},
      {{"-vN", "x"}, "name=x verbose=1 |"},
      {{"-vN=x"}, "name=x verbose=1 |"},
      // Repeated lists keep their order and replace the default.
      {{"-H", "a", "--header", "b,c", "-Hd"}, "header=[a,b,c,d] |"},
      // Later occurrences of a single value win.
      {{"--transfers", "8", "--transfers=16"}, "transfers=16 |"},
      {{"--timeout", "1m30s"}, "timeout=1m30s |"},
      // Arguments interspersed with flags, "-" as an argument, "--" ending
      // the flags.
      {{"src", "-n", "dst"}, "dry-run=true | src dst"},
      {{"-", "-v"}, "verbose=1 | -"},
      {{"a", "--", "-n", "--name=x"}, "| a -n --name=x dash=1"},
      {{"--"}, "| dash=0"},
      // Errors.
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: \"x\" in -x"},
      {{"-vx"}, "unknown shorthand flag: \"x\" in -vx"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-vN"}, "flag needs an argument: \"N\" in -vN"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--transfers", "many"},
       "invalid argument \"many\" for \"--transfers\" flag: strconv.ParseInt: parsing \"many\": invalid syntax"},
      {{"--transfers=99999999999"},
       "invalid argument \"99999999999\" for \"--transfers\" flag: strconv.ParseInt: parsing \"99999999999\": value "
       "out of range"},
      {{"-n=maybe"},
       "invalid argument \"maybe\" for \"-n, --dry-run\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // A new set for each case, since values, changed marks and the list's replaced default live in
    // the flags and would leak into the next case.
    Fixture fx;
    Error err = fx.set.Parse(c.args);
    // A failed parse is compared by its message alone. What was set before the error, such as the
    // "v" in "-vx", is not looked at.
    std::string got = err ? err.Message() : fx.Summary();
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, ValuesReachTargetsAndDefaultsStand) {
  Fixture fx;
  // The member started at 0, so the 4 shows that defining a flag writes its default to the target
  // before any parse.
  EXPECT_EQ(fx.transfers, 4);
  EXPECT_EQ(fx.headers, std::vector<std::string>{"Default: 1"});
  ASSERT_FALSE(fx.set.Parse(std::vector<std::string>{"-vvn", "--transfers", "8", "-H", "a", "-H", "b", "--timeout=2s"}));
  EXPECT_EQ(fx.verbose, 2);
  EXPECT_TRUE(fx.dry_run);
  EXPECT_FALSE(fx.progress);
  EXPECT_EQ(fx.transfers, 8);
  // Two items, not three: the first "-H" drops "Default: 1" and the second appends.
  EXPECT_EQ(fx.headers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fx.timeout, 2 * time::Second);
  EXPECT_TRUE(fx.set.Changed("transfers"));
  EXPECT_FALSE(fx.set.Changed("progress"));
  // An unknown name counts as unchanged, so callers can ask without looking the flag up first.
  EXPECT_FALSE(fx.set.Changed("no-such-flag"));
  // The default texts are the values at definition.
  EXPECT_EQ(fx.set.Lookup("transfers")->DefValue, "4");
  EXPECT_EQ(fx.set.Lookup("header")->DefValue, "[Default: 1]");
  EXPECT_EQ(fx.set.Lookup("timeout")->DefValue, "5m0s");
}

TEST(FlagSet, HelpIsAskedForWhenNotDefined) {
  // The grouped form "-vh" is here because the help request must also be noticed after another
  // short flag in the same argument.
  for (std::string arg : {"--help", "-h", "-vh"}) {
    Fixture fx;
    EXPECT_TRUE(Is(fx.set.Parse(std::vector<std::string>{arg}), ErrHelp)) << arg;
  }
  // Once a set defines the flag itself, "-h" is an ordinary boolean and Parse succeeds without
  // ErrHelp. The definition does not clash with the header flag, whose short form is a capital
  // "H".
  Fixture fx;
  bool help = false;
  ASSERT_TRUE(fx.set.BoolVarP(&help, "help", "h", false, "help for test"));
  ASSERT_FALSE(fx.set.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(help);
}

TEST(FlagSet, NotInterspersedStopsAtFirstArgument) {
  Fixture fx;
  fx.set.SetInterspersed(false);
  // "-n" still counts as a flag because it precedes "sync". From there on everything is kept as it
  // stands, even "--", so the summary shows no dash count.
  ASSERT_FALSE(fx.set.Parse(std::vector<std::string>{"-n", "sync", "-v", "--", "x"}));
  EXPECT_EQ(fx.Summary(), "dry-run=true | sync -v -- x");
}

TEST(FlagSet, SetMarksChangedAndWrapsErrors) {
  Fixture fx;
  ASSERT_FALSE(fx.set.Set("transfers", "7"));
  EXPECT_EQ(fx.transfers, 7);
  EXPECT_TRUE(fx.set.Changed("transfers"));
  // Setting by name wraps a bad value in the same text as the command line does, so callers see
  // one form of message.
  EXPECT_EQ(fx.set.Set("transfers", "x").Message(),
            "invalid argument \"x\" for \"--transfers\" flag: strconv.ParseInt: parsing \"x\": invalid syntax");
  // The failed Set must leave the earlier 7 in place, as Value::Set promises for an error.
  EXPECT_EQ(fx.transfers, 7);
  EXPECT_EQ(fx.set.Set("nope", "1").Message(), "no such flag -nope");
}

TEST(FlagSet, RefusesTakenNamesAndShortForms) {
  Fixture fx;
  int n = 0;
  EXPECT_EQ(fx.set.IntVarP(&n, "transfers", "", 1, "").error().Message(), "flag redefined: transfers");
  EXPECT_EQ(fx.set.IntVarP(&n, "other", "v", 1, "").error().Message(),
            "unable to redefine \"v\" shorthand in \"test\" flagset: it's already used for \"verbose\" flag");
  EXPECT_EQ(fx.set.IntVarP(&n, "other", "vv", 1, "").error().Message(),
            "\"vv\" shorthand is more than one ASCII character");
  // Both attempts at "other" failed on the short form, not on the name. A refused definition must
  // leave nothing behind, so the long name may not have been registered either.
  EXPECT_EQ(fx.set.Lookup("other"), nullptr);
}

// The same flag object in a command's set and in the set it inherits.
TEST(FlagSet, MergedSetsShareFlags) {
  // Declared before the local set, whose merged flags write into this fixture's members.
  Fixture global;
  FlagSet local("sync");
  bool track = false;
  ASSERT_TRUE(local.BoolVarP(&track, "track-renames", "", false, ""));
  int other = 0;
  ASSERT_TRUE(local.IntVarP(&other, "transfers", "", 1, "local wins"));
  local.AddFlagSet(global.set);
  EXPECT_EQ(local.Lookup("transfers")->Usage, "local wins");
  // Compares the pointers, not the contents: the merge has to hand over the very same flag, or a
  // value parsed through one set would not show in the other.
  EXPECT_EQ(local.Lookup("verbose"), global.set.Lookup("verbose"));

  ASSERT_FALSE(local.Parse(std::vector<std::string>{"dst", "-vv", "--track-renames", "--name=x"}));
  // Only the local set parsed, yet the global targets and changed marks moved with it, because
  // both sets hold the same flags.
  EXPECT_EQ(global.verbose, 2);
  EXPECT_EQ(global.name, "x");
  EXPECT_TRUE(global.set.Changed("name"));
  EXPECT_TRUE(track);
  EXPECT_EQ(local.Args(), std::vector<std::string>{"dst"});
}

// A set with a fallback answers every question as the set with the
// fallback merged in last would, including the flags the merge leaves out.
TEST(FlagSet, FallbackStandsForAMergeAtTheEnd) {
  Fixture global;
  // Builds the same local set twice, once to merge into and once to chain. The targets are static
  // because the flags keep pointers to them after the lambda returns. Both sets write to the same
  // variables, which does no harm here as the comparisons use names and default texts.
  auto local = [] {
    auto set = std::make_unique<FlagSet>("sync");
    static bool track = false;
    static int other = 0;
    static std::string dry;
    EXPECT_TRUE(set->BoolVarP(&track, "track-renames", "t", false, ""));
    EXPECT_TRUE(set->IntVarP(&other, "transfers", "", 1, "local wins"));
    // Takes the short form of --dry-run, which the merge then leaves out.
    EXPECT_TRUE(set->StringVarP(&dry, "dry", "n", "", ""));
    return set;
  };
  auto merged = local();
  merged->AddFlagSet(global.set);
  auto chained = local();
  chained->SetFallback(&global.set);

  // The local flags are each set's own; the global ones are shared.
  auto name = [](const std::shared_ptr<Flag>& f) { return f ? f->Name : std::string("none"); };
  // "dry-run" should come out as "none" both times: its long name is free in the local set, but
  // its short form "n" belongs to "dry", and a flag is left out whole.
  for (std::string_view n : {"transfers", "verbose", "dry-run", "dry", "track-renames", "nope"}) {
    EXPECT_EQ(name(chained->Lookup(n)), name(merged->Lookup(n))) << n;
  }
  EXPECT_EQ(chained->Lookup("verbose"), global.set.Lookup("verbose"));
  for (char c : std::string_view("vnNtPHsx")) {
    EXPECT_EQ(name(chained->ShorthandLookup(c)), name(merged->ShorthandLookup(c))) << c;
  }
  auto names = [](const FlagSet& set) {
    std::string out;
    set.VisitAll([&](Flag& f) { out += f.Name + " "; });
    return out;
  };
  EXPECT_EQ(names(*chained), names(*merged));
  // Unsorted, the order itself is tested: track-renames, transfers and dry first, then the global
  // verbose, progress, size, name, header and timeout. The global dry-run and transfers are
  // missing because their short form or name is taken.
  chained->SetSortFlags(false);
  merged->SetSortFlags(false);
  EXPECT_EQ(names(*chained), names(*merged));
  EXPECT_EQ(chained->FlagUsages(), merged->FlagUsages());
  // Merging from the chained set must carry the fallback's flags along too, and in the same order.
  FlagSet copy;
  copy.SetSortFlags(false);
  copy.AddFlagSet(*chained);
  EXPECT_EQ(names(copy), names(*merged));

  ASSERT_FALSE(chained->Parse(std::vector<std::string>{"dst", "-vv", "-t", "--name=x"}));
  EXPECT_EQ(global.verbose, 2);
  EXPECT_EQ(global.name, "x");
  EXPECT_EQ(chained->Args(), std::vector<std::string>{"dst"});
  // A shadowed flag cannot be reached by its long name either, although that name is not taken
  // locally.
  EXPECT_EQ(chained->Parse(std::vector<std::string>{"--dry-run"}).Message(), "unknown flag: --dry-run");
}

// Deferred definitions are made once, when the set is first asked for a
// flag it lacks or for all of its flags, and not for flags it has.
TEST(FlagSet, LoaderDefinesDeferredFlagsAtFirstNeed) {
  // Each ask is one way of needing the whole set, and each has to trigger the loader by itself.
  // They take a const set, so loading must work from const methods.
  struct Case {
    std::string name;
    std::function<void(const FlagSet&)> ask;
  } cases[] = {
      {"lookup of a missing name", [](const FlagSet& s) { EXPECT_TRUE(s.Lookup("late")); }},
      {"missing short form", [](const FlagSet& s) { EXPECT_TRUE(s.ShorthandLookup('l')); }},
      {"visit", [](const FlagSet& s) { s.VisitAll([](Flag&) {}); }},
      {"usage", [](const FlagSet& s) { EXPECT_NE(s.FlagUsages().find("--late"), std::string::npos); }},
      {"merge", [](const FlagSet& s) {
         FlagSet copy;
         copy.AddFlagSet(s);
         EXPECT_TRUE(copy.Lookup("late"));
       }},
      {"through a fallback", [](const FlagSet& s) {
         FlagSet front;
         // The empty front set misses, passes the question on to its fallback, and it is the
         // fallback's own loader that runs.
         front.SetFallback(&s);
         EXPECT_TRUE(front.Lookup("late"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet set;
    bool early = false;
    bool late = false;
    // Defined before SetLoader on purpose, since a definition made while a loader is pending would
    // run it at once.
    ASSERT_TRUE(set.BoolVarP(&early, "early", "e", false, ""));
    int loads = 0;
    set.SetLoader([&](FlagSet& s) {
      ++loads;
      // Definitions and lookups inside the loader do not run it again.
      EXPECT_FALSE(s.Lookup("late"));
      EXPECT_TRUE(s.BoolVarP(&late, "late", "l", false, ""));
    });
    // Both lookups find their flag, so the deferred ones are not needed yet and the count stays at
    // 0.
    EXPECT_TRUE(set.Lookup("early"));
    EXPECT_TRUE(set.ShorthandLookup('e'));
    EXPECT_EQ(loads, 0);
    c.ask(set);
    EXPECT_EQ(loads, 1);
    // A miss after loading, like the parse that follows, must not start the loader again, which
    // the last count confirms.
    EXPECT_FALSE(set.Lookup("nope"));
    ASSERT_FALSE(set.Parse(std::vector<std::string>{"-l"}));
    EXPECT_TRUE(late);
    EXPECT_EQ(loads, 1);
  }

  // A definition in the set runs the loader first, so that a name the
  // deferred flags take is refused as if they had been defined at once.
  FlagSet set;
  bool a = false;
  set.SetLoader([&](FlagSet& s) { EXPECT_TRUE(s.BoolVarP(&a, "taken", "", false, "")); });
  // The loader runs inside this call and takes the name first, so it is the outer definition that
  // gets refused.
  EXPECT_FALSE(set.BoolVarP(&a, "taken", "", false, ""));
}

TEST(FlagSet, VisitOrderAndHiddenFlags) {
  Fixture fx;
  // Hiding affects help only: "size" is still in the visited names below, but has no line in the
  // usage text.
  ASSERT_FALSE(fx.set.MarkHidden("size"));
  EXPECT_TRUE(fx.set.MarkHidden("nope"));
  std::vector<std::string> names;
  fx.set.VisitAll([&](Flag& f) { names.push_back(f.Name); });
  EXPECT_EQ(names, (std::vector<std::string>{"dry-run", "header", "name", "progress", "size", "timeout", "transfers",
                                             "verbose"}));
  fx.set.SetSortFlags(false);
  names.clear();
  fx.set.VisitAll([&](Flag& f) { names.push_back(f.Name); });
  // These are the first and last flags the Fixture constructor defines.
  EXPECT_EQ(names.front(), "verbose");
  EXPECT_EQ(names.back(), "timeout");

  fx.set.SetSortFlags(true);
  // The widest entry, "-H, --header stringArray", sets the column, with three spaces after it.
  // Flags without a short form are indented to line up, booleans show no type, and defaults that
  // are false, 0 or empty are left out.
  EXPECT_EQ(fx.set.FlagUsages(),
            "  -n, --dry-run              Do a trial run\n"
            "  -H, --header stringArray   Header (default [Default: 1])\n"
            "  -N, --name string          Name\n"
            "  -P, --progress             Show progress\n"
            "      --timeout duration     Timeout (default 5m0s)\n"
            "      --transfers int        Number of transfers (default 4)\n"
            "  -v, --verbose count        Print lots more stuff\n");

  FlagSet only_hidden;
  std::string s;
  ASSERT_TRUE(only_hidden.StringVarP(&s, "x", "", "d", ""));
  EXPECT_TRUE(only_hidden.HasAvailableFlags());
  ASSERT_FALSE(only_hidden.MarkHidden("x"));
  EXPECT_TRUE(only_hidden.HasFlags());
  EXPECT_FALSE(only_hidden.HasAvailableFlags());
  EXPECT_EQ(only_hidden.FlagUsages(), "");
}

TEST(FlagSet, StringDefaultsAreQuotedInUsage) {
  FlagSet set;
  ASSERT_TRUE(set.StringVarP(nullptr, "addr", "", "127.0.0.1:5572", "Address"));
  // Only the string default gets quotes; the int, duration and list defaults in the test above
  // stand bare.
  EXPECT_EQ(set.FlagUsages(), "      --addr string   Address (default \"127.0.0.1:5572\")\n");
}

TEST(FlagSet, ValueWithoutTargetKeepsItsOwnStorage) {
  FlagSet set;
  auto f = set.StringVarP(nullptr, "log-file", "", "a", "");
  ASSERT_TRUE(f);
  // The value belongs to the flag, which the set keeps alive, so this pointer is good only as long
  // as the set is.
  auto* value = dynamic_cast<StringValue*>((*f)->Value.get());
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value->Target(), "a");
  ASSERT_FALSE(set.Parse(std::vector<std::string>{"--log-file=b"}));
  // Read through the pointer obtained before the parse: the value is changed in place, not
  // replaced by a new object.
  EXPECT_EQ(*value->Target(), "b");
}

TEST(FlagSetDeathTest, ExitOnErrorExitsWithTwo) {
  FlagSet set("x", ErrorHandling::kExitOnError);
  // Parse ends the process here, so EXPECT_EXIT runs it in a child process and matches the message
  // against its standard error.
  EXPECT_EXIT((void)set.Parse(std::vector<std::string>{"--nope"}), ::testing::ExitedWithCode(2),
              "unknown flag: --nope");
}

}  // namespace
}  // namespace ferrow::flagset
