/*
 * Drives whole command lines through a small command tree and checks what ran, in which order, and
 * what was written to which output. Tree records its hook, run functions and post-run function in
 * log, so a test can assert both their order and that nothing ran. Parsed flag values stay in the
 * fixture's members, which is why the table tests build a new Tree for every case. Hooks are
 * shared by the whole process, so the fixture's destructor clears them again.
 */
#include "base/command/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrow::command {
namespace {

// A small tree: prog [--global v] [-v] with "copy src dst" (own flag
// --dry-run), and "help" with a subcommand "flags".
struct Tree {
  Command root{{.Use = "prog", .Short = "The program."}};
  io::Buffer out, err;
  std::string global;
  int verbose = 0;
  bool dryRun = false;
  std::vector<std::string> log;

  // The callbacks capture this and the flags are bound to members, so a Tree must stay at the
  // address where it was built.
  Tree() {
    root.SetOutput(&err);
    root.SetStdout(&out);
    (void)root.PersistentFlags().StringVarP(&global, "global", "g", "", "a global value");
    (void)root.PersistentFlags().CountVarP(&verbose, "verbose", "v", "more output");
    // Logs the name of the command it is given, which shows that a function set on the root
    // receives the command that ran.
    root.PersistentPostRun = [this](Command& c, auto) { log.push_back("post " + c.Name()); };
    auto& copy = root.AddCommand({.Use = "copy source dest",
                                  .Short = "Copy files.",
                                  .Aliases = {"cp"},
                                  .RunE = [this](Command& c, std::span<const std::string> args) -> Error {
                                    // CalledAs rather than Name, so that a call through the alias
                                    // shows up as "run cp".
                                    std::string line = "run " + c.CalledAs();
                                    for (const auto& a : args) line += " " + a;
                                    log.push_back(line);
                                    // Logged before failing, so a test can tell that the function
                                    // was reached.
                                    if (!args.empty() && args[0] == "fail") return errors::New("it failed");
                                    return nullptr;
                                  }});
    (void)copy.Flags().BoolVarP(&dryRun, "dry-run", "n", false, "do nothing");
    auto& help = root.AddCommand({.Use = "help", .Short = "Help.", .RunE = [this](Command&, auto) -> Error {
                                    log.push_back("run help");
                                    return nullptr;
                                  }});
    help.AddCommand({.Use = "flags [<filter>]",
                     .Short = "Show flags.",
                     .RunE = [this](Command& c, std::span<const std::string> args) -> Error {
                       log.push_back("run " + c.CommandPath() + (args.empty() ? "" : " " + args[0]));
                       return nullptr;
                     },
                     .ValidArgsFunction = [](Command&, std::span<const std::string> args, std::string_view typed) {
                       // Echoes its input: the first offer shows the typed word, the second how
                       // many positional arguments came before it.
                       return Completion{{std::string(typed) + "x", std::to_string(args.size())}, kCompNoSpace};
                     }});
    root.AddCommand({.Use = "secret", .Hidden = true, .RunE = [](Command&, auto) -> Error { return nullptr; }});
    OnInitialize([this] { log.push_back("init"); });
  }
  // The hook added in the constructor captures this; left registered, it would write to a
  // destroyed log in a later test.
  ~Tree() { ResetInitializers(); }

  Error Run(std::vector<std::string> args) { return root.Execute(args); }
};

TEST(CommandTest, FlagsBeforeBetweenAndAfterCommandNames) {
  struct Case {
    std::vector<std::string> args;
    std::string run;
    std::string global;
    int verbose;
    bool dryRun;
  };
  // The fourth case mixes the most: "-vv" counts to 2, "cp" is an alias, "-n" is copy's own flag,
  // and "--global=y" stands between two arguments without becoming one.
  const Case cases[] = {
      {{"copy", "a", "b"}, "run copy a b", "", 0, false},
      {{"--global", "x", "copy", "a", "b"}, "run copy a b", "x", 0, false},
      {{"-g", "copy", "copy", "a"}, "run copy a", "copy", 0, false},  // a value named like a command
      {{"-vv", "cp", "-n", "a", "--global=y", "b"}, "run cp a b", "y", 2, true},
      {{"copy", "--", "-n", "b"}, "run copy -n b", "", 0, false},
      {{"help", "flags", "stats", "-v"}, "run prog help flags stats", "", 1, false},
      {{"copy", "help", "flags"}, "run copy help flags", "", 0, false},  // names after arguments are arguments
  };
  for (const auto& c : cases) {
    Tree t;
    ASSERT_FALSE(t.Run(c.args)) << c.args[0];
    // The three entries are the hook, the run function and the post-run function; the last is only
    // counted here.
    ASSERT_EQ(t.log.size(), 3u) << c.run;
    EXPECT_EQ(t.log[0], "init");
    EXPECT_EQ(t.log[1], c.run);
    EXPECT_EQ(t.global, c.global) << c.run;
    EXPECT_EQ(t.verbose, c.verbose) << c.run;
    EXPECT_EQ(t.dryRun, c.dryRun) << c.run;
  }
}

TEST(CommandTest, PostRunIsTheNearestUpTheTree) {
  Tree t;
  // Copy's own function takes the place of the root's, so "post copy" must not appear.
  t.root.Find("copy")->PersistentPostRun = [&](Command&, auto) { t.log.push_back("own post"); };
  ASSERT_FALSE(t.Run({"copy", "a"}));
  EXPECT_EQ(t.log, (std::vector<std::string>{"init", "run copy a", "own post"}));
}

TEST(CommandTest, ErrorsAreWrittenWithUsageAndRunNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"nope"}, "unknown command \"nope\" for \"prog\""},
      {{"copy", "--nope"}, "unknown flag: --nope"},
      {{"--dry-run", "help"}, "unknown flag: --dry-run"},  // copy's own flag is not global
      {{"copy", "--global"}, "flag needs an argument: --global"},
  };
  for (const auto& c : cases) {
    Tree t;
    Error err = t.Run(c.args);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(t.err.String().starts_with("Error: " + c.error + "\nUsage:\n")) << t.err.String();
    // An empty log means that not even the hook ran, as these errors arise before hooks are
    // called.
    EXPECT_TRUE(t.log.empty()) << c.error;
  }
}

// An error from the run function comes later than a parse error: "init" and the run are already
// logged, and only the post-run entry is absent. The usage written is that of copy, not of the
// root.
TEST(CommandTest, RunErrorIsReportedAfterTheHooksAndSkipsPostRun) {
  Tree t;
  Error err = t.Run({"copy", "fail"});
  ASSERT_TRUE(err);
  EXPECT_EQ(t.log, (std::vector<std::string>{"init", "run copy fail"}));
  EXPECT_TRUE(t.err.String().starts_with("Error: it failed\nUsage:\n  copy source dest\n"));
}

TEST(CommandTest, HelpFlagPrintsUsageOnStandardOutputWithoutHooks) {
  Tree t;
  ASSERT_FALSE(t.Run({"copy", "-h"}));
  EXPECT_TRUE(t.log.empty());
  // Copy has no Long text, so its Short text leads. Its own flag is listed under "Flags", the
  // root's persistent ones under "Global flags".
  EXPECT_EQ(t.out.String(),
            "Copy files.\n\nUsage:\n  copy source dest\n\nFlags:\n  -n, --dry-run   do nothing\n\n"
            "Global flags:\n  -g, --global string   a global value\n  -v, --verbose count   more output\n");
}

TEST(CommandTest, BareRootPrintsUsageWithVisibleCommands) {
  Tree t;
  // The root has no run function, so it prints its usage to the error output and still reports
  // success.
  ASSERT_FALSE(t.Run({}));
  EXPECT_TRUE(t.log.empty());
  const std::string usage = t.err.String();
  EXPECT_NE(usage.find("  prog [command]\n"), std::string::npos);
  // Names are padded to 12 columns and followed by one space, so nine spaces follow the four
  // letters of "copy".
  EXPECT_NE(usage.find("  copy         Copy files.\n"), std::string::npos);
  EXPECT_EQ(usage.find("secret"), std::string::npos);
}

TEST(CommandTest, CompletionOffersOfTheNamedCommand) {
  Tree t;
  ASSERT_FALSE(t.Run({"__complete", "-v", "help", "flags", "one", "dr"}));
  // "dr" is the word being completed and "one" the single argument before it, hence "drx" and 1;
  // ":2" is kCompNoSpace.
  EXPECT_EQ(t.out.String(), "drx\n1\n:2\n");
  EXPECT_TRUE(t.log.empty());

  Tree u;
  ASSERT_FALSE(u.Run({"__complete", "copy", ""}));  // no completion function
  EXPECT_EQ(u.out.String(), ":0\n");
}

TEST(CommandTest, PathsNamesAndTopics) {
  Tree t;
  Command& flags = *t.root.Find("help")->Find("flags");
  EXPECT_EQ(flags.CommandPath(), "prog help flags");
  EXPECT_EQ(flags.Name(), "flags");
  EXPECT_EQ(&flags.Root(), &t.root);
  // With neither a run function nor subcommands, this counts as a help topic and not as an
  // available command.
  auto& topic = t.root.AddCommand({.Use = "topic", .Short = "A help topic."});
  EXPECT_TRUE(topic.IsAdditionalHelpTopicCommand());
  EXPECT_FALSE(topic.IsAvailableCommand());
  EXPECT_FALSE(t.root.Find("secret")->IsAvailableCommand());
  // The root can't run itself; it is available through its visible subcommands.
  EXPECT_TRUE(t.root.IsAvailableCommand());
}

}  // namespace
}  // namespace ferrow::command
