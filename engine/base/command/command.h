// A command framework over flag sets: a tree of commands, each with a use
// line, help texts, annotations, a run function and flags.
//
//   command::Command root{.Use = "prog", .Short = "..."};
//   auto& sub = root.AddCommand({.Use = "copy source dest", .RunE = ...});
//   Error err = root.Execute(args);   // the arguments after the program name
//
// Execute finds the command named by the arguments (flags may stand before,
// between and after the command names), parses the command's own flags
// together with the persistent flags of the command and of every command
// above it, then calls the initialisation hooks, the run function and the
// nearest persistent post-run function up the tree. "--help" or "-h" prints
// the command's usage and runs nothing else. A hidden "__complete" command
// prints the offers of the named command's argument completion.
//
// Errors are returned after the framework has written "Error: " and the
// error, and the failing command's usage, to its error output.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/flagset/flagset.h"
#include "base/io/io.h"

namespace ferrow::command {

class Command;

// What a completion function tells the shell besides its offers.
enum CompDirective : int {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,  // add no space after the offer (a folder to go on in)
  kCompNoFileComp = 4,
};

struct Completion {
  std::vector<std::string> Offers;
  int Directive = kCompDefault;
};

using RunFn = std::function<Error(Command& cmd, std::span<const std::string> args)>;
using HookFn = std::function<void(Command& cmd, std::span<const std::string> args)>;
using CompleteFn =
    std::function<Completion(Command& cmd, std::span<const std::string> args, std::string_view toComplete)>;
using UsageFn = std::function<std::string(Command& cmd)>;

// The fields a command is made with.
struct Spec {
  std::string Use;  // "name args...": the first word is the command's name
  std::string Short;
  std::string Long;
  std::string Example;
  std::vector<std::string> Aliases;
  std::map<std::string, std::string> Annotations;
  bool Hidden = false;
  RunFn RunE;                      // none: the command only groups others
  HookFn PersistentPostRun;        // runs after this or any command below
  CompleteFn ValidArgsFunction;    // completion of the arguments
};

class Command : public Spec {
 public:
  Command() = default;
  explicit Command(Spec spec) : Spec(std::move(spec)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The command's name: the first word of its use line.
  std::string Name() const;
  // The names from the root down, joined by spaces: "ferrow help flags".
  std::string CommandPath() const;
  // The name the command line used for it (a name or an alias); empty until
  // it runs.
  const std::string& CalledAs() const { return calledAs_; }
  bool Runnable() const { return static_cast<bool>(RunE); }
  bool HasParent() const { return parent_ != nullptr; }
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  bool HasSubCommands() const { return !children_.empty(); }
  // Whether it shows in help: not hidden and either runnable or a group of
  // visible commands.
  bool IsAvailableCommand() const;
  // A command without run function and without available subcommands is a
  // help topic.
  bool IsAdditionalHelpTopicCommand() const;

  Command& AddCommand(Spec spec);
  Command& AddCommand(std::unique_ptr<Command> cmd);
  // The subcommand of that name or alias, or nullptr.
  Command* Find(std::string_view name) const;

  // The flags of this command alone.
  flagset::FlagSet& Flags() { return *flags_; }
  // Flags of this command that every command below it accepts too. The
  // root's can be a set shared with others (the process's global flags).
  flagset::FlagSet& PersistentFlags() { return *persistent_; }
  void SetPersistentFlags(std::shared_ptr<flagset::FlagSet> set) { persistent_ = std::move(set); }
  // Flags defined here: its own and its persistent ones.
  std::shared_ptr<flagset::FlagSet> LocalFlags() const;
  // Persistent flags of the commands above.
  std::shared_ptr<flagset::FlagSet> InheritedFlags() const;

  // The usage text, through the nearest usage function up the tree.
  std::string UsageString();
  void SetUsageFunc(UsageFn fn) { usage_ = std::move(fn); }
  // Where usage and errors go; the nearest set output up the tree, else
  // standard error.
  void SetOutput(io::Writer* w) { out_ = w; }
  io::Writer& Output();
  // Where help asked for with --help and completion offers go; the nearest
  // set up the tree, else standard output.
  void SetStdout(io::Writer* w) { stdout_ = w; }
  io::Writer& Stdout();
  // Writes the usage to Output().
  void Usage();

  // Execute runs the command line on this command (the root).
  Error Execute(std::span<const std::string> args);

 private:
  friend std::string DefaultUsage(Command& cmd);
  Error complete(std::span<const std::string> args);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::shared_ptr<flagset::FlagSet> flags_ = std::make_shared<flagset::FlagSet>();
  std::shared_ptr<flagset::FlagSet> persistent_ = std::make_shared<flagset::FlagSet>();
  UsageFn usage_;
  io::Writer* out_ = nullptr;
  io::Writer* stdout_ = nullptr;
  std::string calledAs_;
};

// The framework's own usage text: use line, subcommands and flags.
std::string DefaultUsage(Command& cmd);

// OnInitialize adds a hook that runs after the flags are parsed and before
// any command's run function.
void OnInitialize(std::function<void()> hook);
// Drops every initialisation hook (tests).
void ResetInitializers();

// Writes one line to the completion debug log: the file named by
// FERROW_COMP_DEBUG_FILE, when that is set.
void CompDebugln(std::string_view line);

// The name of the hidden command that prints completion offers.
inline constexpr std::string_view kCompleteCommand = "__complete";

}  // namespace ferrow::command
