/*
 * Resolves a command line against a tree of commands and runs the command it names. Execute walks
 * the arguments with findCommand, which splits command names from flags and arguments, then parses
 * the remainder against the set built by mergedFlags; hooks, RunE and a post-run function follow
 * once parsing has succeeded. Completion resolves and parses the same way but prints offers
 * instead of running anything. Output writers, usage functions and post-run functions are looked
 * up from the command towards the root, and the first one set is used. Initialisation hooks belong
 * to the process, not to a tree, and are guarded by initMu.
 */
#include "base/command/command.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/environ/environ.h"
#include "base/platform/stdio.h"
#include "base/strfmt/format.h"

namespace ferrow::command {

namespace {

std::mutex initMu;
// Returns the bare list, so callers hold initMu for as long as they use the reference. The list is
// a local static, so it exists even if a hook is added while another file's globals are being
// initialised.
std::vector<std::function<void()>>& initializers() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

// The flags a command accepts: its own, its persistent ones and those of
// every command above it. The flag objects are shared, so values parsed
// here are the commands' own.
std::unique_ptr<flagset::FlagSet> mergedFlags(Command& cmd) {
  auto set = std::make_unique<flagset::FlagSet>(cmd.Name());
  set->AddFlagSet(cmd.Flags());
  Command* c = &cmd;
  // Ends with c on the root, whose set is not added here. For the root itself the body never runs.
  for (; c->Parent() != nullptr; c = c->Parent()) set->AddFlagSet(c->PersistentFlags());
  // The root's persistent flags (the process's global flags, hundreds) come
  // last: looked up where they are rather than copied for every command line.
  set->SetFallback(&c->PersistentFlags());
  return set;
}

// Whether the flag argument arg takes the argument after it as its value.
bool consumesNext(const flagset::FlagSet& flags, std::string_view arg) {
  if (arg.starts_with("--")) {
    std::string_view name = arg.substr(2);
    // "--global=y" carries its own value, so the next argument stays where it is.
    if (name.find('=') != std::string_view::npos) return false;
    auto flag = flags.Lookup(name);
    return flag != nullptr && flag->TakesValue();
  }
  std::string_view shorts = arg.substr(1);
  // Letters are read as a cluster. If g takes a value, "-vg" takes the next argument, while in
  // "-gx" the value is the "x" already there, so the result is false. An unknown letter also
  // claims nothing and is left for Parse to report.
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    if (shorts[i] == '=') return false;
    auto flag = flags.ShorthandLookup(shorts[i]);
    if (flag == nullptr) return false;
    if (flag->TakesValue()) return i + 1 == shorts.size();
  }
  return false;
}

// cmd is never null: it starts at the root and moves only to a child that was found. rest keeps
// the original order, ready for Parse.
struct Found {
  Command* cmd;
  std::vector<std::string> rest;  // the arguments less the command names
};

// Follows the leading command names of args down from root; flags may stand
// between them.
Found findCommand(Command& root, std::span<const std::string> args) {
  Found found{&root, {}};
  // Turns false at the first word that names no subcommand and stays false, so a later word that
  // happens to match a command remains an argument.
  bool descending = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The "--" is kept too, so that Parse also stops reading flags there.
      found.rest.insert(found.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // A lone "-" is not a flag; it is treated like any other word.
    if (arg.size() > 1 && arg[0] == '-') {
      found.rest.push_back(arg);
      // Judged by the flags of the command reached so far. Skipping the value keeps "-g copy copy
      // a" from descending on the first "copy". If nothing follows, the flag goes in alone and
      // Parse reports the missing value.
      if (consumesNext(*mergedFlags(*found.cmd), arg) && i + 1 < args.size()) found.rest.push_back(args[++i]);
      continue;
    }
    if (descending) {
      if (Command* child = found.cmd->Find(arg)) {
        found.cmd = child;
        continue;
      }
      descending = false;
    }
    found.rest.push_back(arg);
  }
  return found;
}

void writeErr(Command& cmd, const Error& err) {
  cmd.Output().WriteString(strfmt::Sprintf("Error: %v\n", err));
  cmd.Output().WriteString(cmd.UsageString());
}

// The name the arguments used for cmd: its name or one of its aliases.
std::string calledName(const Command& cmd, std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == cmd.Name() || std::ranges::find(cmd.Aliases, a) != cmd.Aliases.end()) return a;
  }
  return cmd.Name();
}

}  // namespace

std::string Command::Name() const {
  // Without a space find gives npos, and substr then takes the whole line.
  auto end = Use.find(' ');
  return Use.substr(0, end);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

bool Command::IsAvailableCommand() const {
  if (Hidden) return false;
  if (Runnable()) return true;
  return std::ranges::any_of(children_, [](const auto& c) { return c->IsAvailableCommand(); });
}

bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || Hidden) return false;
  // True for a command with no children at all, since none_of holds for an empty list.
  return std::ranges::none_of(children_, [](const auto& c) { return c->IsAvailableCommand(); });
}

Command& Command::AddCommand(Spec spec) { return AddCommand(std::make_unique<Command>(std::move(spec))); }

Command& Command::AddCommand(std::unique_ptr<Command> cmd) {
  cmd->parent_ = this;
  children_.push_back(std::move(cmd));
  // The reference outlives later additions: a growing vector moves the pointers, not the commands.
  return *children_.back();
}

Command* Command::Find(std::string_view name) const {
  // Children are tried in the order they were added, so an earlier child's alias wins over a later
  // child's name.
  for (const auto& c : children_) {
    if (c->Name() == name || std::ranges::find(c->Aliases, name) != c->Aliases.end()) return c.get();
  }
  return nullptr;
}

std::shared_ptr<flagset::FlagSet> Command::LocalFlags() const {
  auto set = std::make_shared<flagset::FlagSet>(Name());
  set->AddFlagSet(*flags_);
  set->AddFlagSet(*persistent_);
  return set;
}

std::shared_ptr<flagset::FlagSet> Command::InheritedFlags() const {
  auto set = std::make_shared<flagset::FlagSet>(Name());
  for (Command* c = parent_; c != nullptr; c = c->parent_) set->AddFlagSet(*c->persistent_);
  return set;
}

std::string Command::UsageString() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    // The function may belong to a command above, but it is given the command whose usage was
    // asked for.
    if (c->usage_) return c->usage_(*this);
  }
  return DefaultUsage(*this);
}

io::Writer& Command::Output() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return platform::Stderr();
}

io::Writer& Command::Stdout() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->stdout_ != nullptr) return *c->stdout_;
  }
  return platform::Stdout();
}

void Command::Usage() { Output().WriteString(UsageString()); }

Error Command::Execute(std::span<const std::string> args) {
  // Checked before any parsing, and only as the first argument.
  if (!args.empty() && args[0] == kCompleteCommand) return complete(args.subspan(1));

  auto [cmd, rest] = findCommand(*this, args);
  cmd->calledAs_ = calledName(*cmd, args);
  auto flags = mergedFlags(*cmd);
  if (Error err = flags->Parse(rest)) {
    // Asking for help is a success: the text goes to Stdout() and no error is returned.
    if (Is(err, flagset::ErrHelp)) {
      std::string help = cmd->Long.empty() ? cmd->Short : cmd->Long;
      if (!help.empty()) help += "\n\n";
      cmd->Stdout().WriteString(help + cmd->UsageString());
      return nullptr;
    }
    writeErr(*cmd, err);
    return err;
  }
  const auto& positional = flags->Args();
  // Only the root rejects leftover words this way. It does so before the Runnable check, so even a
  // runnable root with subcommands takes no positional arguments.
  if (!cmd->HasParent() && cmd->HasSubCommands() && !positional.empty()) {
    Error err = errors::New("unknown command %q for %q", positional[0], cmd->CommandPath());
    writeErr(*cmd, err);
    return err;
  }
  if (!cmd->Runnable()) {
    cmd->Usage();
    return nullptr;
  }

  // The hooks are copied under the lock and run without it, so a hook may call OnInitialize
  // without deadlocking; what it adds first runs at the next Execute.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(initMu);
    hooks = initializers();
  }
  for (auto& hook : hooks) hook();
  if (Error err = cmd->RunE(*cmd, positional)) {
    writeErr(*cmd, err);
    return err;
  }
  // Starts at the command itself and stops at the first function found, which receives the command
  // that ran rather than its owner.
  for (Command* c = cmd; c != nullptr; c = c->parent_) {
    if (c->PersistentPostRun) {
      c->PersistentPostRun(*cmd, positional);
      break;
    }
  }
  return nullptr;
}

Error Command::complete(std::span<const std::string> args) {
  std::string toComplete = args.empty() ? "" : args.back();
  // The last argument is the word being typed, so it takes no part in finding the command. The
  // empty case is split off because size() - 1 would wrap around.
  auto before = args.empty() ? args : args.first(args.size() - 1);
  auto [cmd, rest] = findCommand(*this, before);
  auto flags = mergedFlags(*cmd);
  (void)flags->Parse(rest);  // a half-typed command line still completes
  Completion c;
  if (cmd->ValidArgsFunction) c = cmd->ValidArgsFunction(*cmd, flags->Args(), toComplete);
  std::string out;
  for (const auto& offer : c.Offers) out += offer + "\n";
  // The directive line comes last and is printed even without offers: two offers and kCompNoSpace
  // give "drx", "1" and ":2" on separate lines.
  out += strfmt::Sprintf(":%d\n", c.Directive);
  cmd->Stdout().WriteString(out);
  return nullptr;
}

std::string DefaultUsage(Command& cmd) {
  std::string s = "Usage:\n";
  if (cmd.Runnable()) s += "  " + cmd.Use + "\n";
  if (cmd.HasSubCommands()) s += "  " + cmd.CommandPath() + " [command]\n";
  // Collected first so that the heading is left out when no subcommand is visible.
  std::string commands;
  for (const auto& c : cmd.Commands()) {
    if (c->IsAvailableCommand()) commands += strfmt::Sprintf("  %-12s %s\n", c->Name(), c->Short);
  }
  if (!commands.empty()) s += "\nAvailable commands:\n" + commands;
  if (auto local = cmd.LocalFlags(); local->HasAvailableFlags()) s += "\nFlags:\n" + local->FlagUsages();
  if (auto inherited = cmd.InheritedFlags(); inherited->HasAvailableFlags()) {
    s += "\nGlobal flags:\n" + inherited->FlagUsages();
  }
  return s;
}

void OnInitialize(std::function<void()> hook) {
  std::lock_guard lock(initMu);
  initializers().push_back(std::move(hook));
}

void ResetInitializers() {
  std::lock_guard lock(initMu);
  initializers().clear();
}

void CompDebugln(std::string_view line) {
  auto path = environ::Lookup("FERROW_COMP_DEBUG_FILE");
  if (!path || path->empty()) return;
  // Opened for appending and closed again on each call; if the file can't be opened, the line is
  // dropped silently.
  if (std::FILE* f = std::fopen(path->c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

}  // namespace ferrow::command
