/*
 * Renders the command line's help and completes its arguments. setupHelp installs usage as the
 * root's usage function and hangs the help commands below the root. The flags command hands its
 * choices over through file-wide variables: its run stores the filter and the layout first and
 * then asks for the usage, where usage and flagGroups read them back. The backends and backend
 * commands bypass that route and write their text, built from the registry, straight to standard
 * output. Completion starts in validArgs, which chooses between listing a remote and offering
 * remote names with local files; its failures go to the completion debug log and yield fewer
 * offers, not an error.
 */
#include "cmd/help.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/platform/stdio.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "cmd/cmd.h"
#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/config/configfile/configfile.h"
#include "fs/config/configflags/configflags.h"
#include "fs/config/flags/flags.h"
#include "fs/filter/glob.h"
#include "fs/fs.h"
#include "fs/fspath/path.h"
#include "fs/log.h"
#include "fs/registry.h"

namespace ferrow::cmd {

namespace flags = fs::config::flags;

namespace {

// What `help flags` chose.
fs::filter::Regexp flagFilter;
// This and filterNamesOnly are bound by address to --group and --name in addHelpCommands, so they
// must outlive the command tree. Parsing fills them before the command runs.
std::string filterGroup;
bool filterNamesOnly = false;

// How usage lays out the flags command: kUsage is the ordinary full text, kSingleGroup prints bare
// flags without a heading, and kMultiGroup prints a heading above each group. Only the run of the
// flags command moves it off kUsage.
enum class FlagsTemplate { kUsage, kSingleGroup, kMultiGroup };
FlagsTemplate flagsTemplate = FlagsTemplate::kUsage;

// Text that ends in line breaks comes back with exactly one, so callers can put a heading or a
// blank line after it without counting: "a  \nb\n\n" becomes "a\nb\n".
std::string trimRight(std::string s) {
  // Each line's trailing spaces, as the flag usages pad their columns.
  std::string out;
  for (auto line : strfmt::Split(s, "\n")) {
    std::string_view l = line;
    while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
    out += l;
    out += "\n";
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

// Global flags appear for the flags command itself and for commands that name flag groups in their
// "groups" annotation. An annotation that is present but empty counts as none.
bool showGlobalFlags(const command::Command& cmd) {
  auto it = cmd.Annotations.find("groups");
  return cmd.CalledAs() == "flags" || (it != cmd.Annotations.end() && !it->second.empty());
}

bool showCommands(const command::Command& cmd) { return cmd.CalledAs() != "flags"; }

// CalledAs is compared, not the command's own name, so a command with no recorded call name gets
// no Flags section, and neither does one called as "ferrow".
bool showLocalFlags(const command::Command& cmd) {
  return !cmd.CalledAs().empty() && cmd.CalledAs() != "ferrow";
}

// The function-local static creates the group on the first call only. One run can come through
// flagGroups more than once, and each pass has to add to the same group.
std::shared_ptr<flags::Group> backendGroup() {
  static std::shared_ptr<flags::Group> group =
      flags::All().NewGroup("Backend", "Backend-only flags (these can be set in the config file also)");
  return group;
}

// The groups of cmd's inherited flags that --group, the flag filter and the
// command's "groups" annotation let through.
flags::Groups flagGroups(command::Command& cmd) {
  auto backend = backendGroup();
  // First, as it defines the backends' flags when the command line did not.
  const auto& backendNames = BackendFlagNames();
  // A snapshot of the flags that already belong to a group, compared by address and not by name.
  // An inherited flag outside it either joins the Backend group, when its name is a backend's, or
  // is logged as unknown.
  const std::set<const flagset::Flag*> registered = flags::All().AllRegistered();
  cmd.InheritedFlags()->VisitAll([&](flagset::Flag& flag) {
    if (backendNames.contains(flag.Name)) {
      if (!registered.contains(&flag)) backend->Add(cmd.Root().PersistentFlags().Lookup(flag.Name));
    } else if (!registered.contains(&flag)) {
      fs::Errorf(nullptr, "Flag --%s is unknown", flag.Name);
    }
  });
  // Filtering comes after the loop above, so backend flags added just now are filtered too. In
  // ordinary usage text no filter was given and flagFilter.get() passes null.
  flags::Groups filtered = flags::All().Filter(filterGroup, flagFilter.get(), filterNamesOnly);
  auto it = cmd.Annotations.find("groups");
  return filtered.Include(it == cmd.Annotations.end() ? "" : it->second);
}

// A subcommand's line is its parent's full path followed by its own Use, which keeps the argument
// hints: below help, the flags command ends in "flags [<filter>]". The root has no parent and
// shows its Use alone.
std::string useLine(const command::Command& cmd) {
  if (!cmd.HasParent()) return cmd.Use;
  return cmd.Parent()->CommandPath() + " " + cmd.Use;
}

// Groups the filter has emptied are skipped, so no heading stands over nothing. The heading
// carries the group's name because that is what --group takes.
std::string groupUsages(command::Command& cmd, bool withHeadings) {
  std::string out;
  for (const auto& group : flagGroups(cmd).List) {
    if (!group->Flags->HasFlags()) continue;
    if (withHeadings) {
      out += strfmt::Sprintf("%s (flag group %s):\n%s\n", group->Help, group->Name,
                             trimRight(group->Flags->FlagUsages()));
    } else {
      out += trimRight(group->Flags->FlagUsages());
    }
  }
  return out;
}

// Plain "help" describes the whole program, so the root's usage is printed and not that of the
// help command. The output is set before Usage is called, which sends the text to standard output.
Error printRootUsage(command::Command& cmd) {
  command::Command& root = cmd.Root();
  root.SetOutput(&platform::Stdout());
  root.Usage();
  return nullptr;
}

void addHelpCommands(command::Command& root) {
  auto& help = root.AddCommand({
      .Use = "help",
      .Short = root.Short,
      .Long = root.Long,
      .RunE = [](command::Command& c, std::span<const std::string>) -> Error { return printRootUsage(c); },
  });
  auto& flagsCmd = help.AddCommand({
      .Use = "flags [<filter>]",
      .Short = "Show the global flags for ferrow",
      .RunE = [](command::Command& c, std::span<const std::string> args) -> Error {
        if (!args.empty()) {
          Result<fs::filter::Regexp> re = fs::filter::globToRegexp(args[0], false, false, false);
          // Fatalf ends the process, so the result is dereferenced below only when the glob was
          // valid.
          if (!re) fs::Fatalf(nullptr, "Invalid flag filter: %v", re.error());
          fs::Debugf(nullptr, "Flag filter: %s", (*re)->pattern());
          flagFilter = *re;
        }
        // --group decides the layout even when a filter is given as well; the filter still narrows
        // the flags in flagGroups. With neither, the template stays kUsage and usage prints its
        // full text.
        if (!filterGroup.empty()) {
          flagsTemplate = FlagsTemplate::kSingleGroup;
        } else if (!args.empty()) {
          flagsTemplate = FlagsTemplate::kMultiGroup;
        }
        c.Root().SetOutput(&platform::Stdout());
        c.Usage();
        return nullptr;
      },
  });
  (void)flagsCmd.Flags().StringVarP(&filterGroup, "group", "", "", "Only include flags from specific group");
  (void)flagsCmd.Flags().BoolVarP(&filterNamesOnly, "name", "", false, "Apply filter only on flag names");
  help.AddCommand({
      .Use = "backends",
      .Short = "List the backends available",
      .RunE = [](command::Command&, std::span<const std::string>) -> Error {
        std::string out = "All ferrow backends:\n\n";
        for (const auto& info : fs::Registry()) {
          // Hidden backends are left out of the list. The others are shown under their prefix, or
          // under their name where the prefix is empty.
          if (info->Hide) continue;
          out += strfmt::Sprintf("  %-12s %s\n", info->Prefix.empty() ? info->Name : info->Prefix, info->Description);
        }
        out += "\nTo see more info about a particular backend use:\n  ferrow help backend <name>\n";
        platform::Stdout().WriteString(out);
        return nullptr;
      },
  });
  help.AddCommand({
      .Use = "backend <name>",
      .Short = "List full info about a backend",
      .RunE = [](command::Command& c, std::span<const std::string> args) -> Error {
        if (args.empty()) {
          c.Root().SetOutput(&platform::Stdout());
          c.Usage();
          return nullptr;
        }
        showBackend(args[0]);
        return nullptr;
      },
  });
}

// Only strings are quoted, so a default of a b prints as "a b" while numbers and booleans stay
// bare.
std::string quoteString(const fs::AnyValue& v) {
  if (v.TypeName() == "string") return strfmt::Sprintf("%q", v.String());
  return v.String();
}

// Completion runs without the configuration step: the remotes' settings
// are found and read here, once.
void loadConfigForCompletion() {
  static std::once_flag once;
  std::call_once(once, [] {
    fs::config::configflags::SetFlags();
    fs::config::configfile::Install();
  });
}

// A remote path's entries that begin with the text typed.
command::Completion addRemoteFiles(std::string_view toComplete) {
  loadConfigForCompletion();
  command::Completion c;
  Result<fs::fspath::SplitPath> split = fs::fspath::Split(toComplete);
  if (!split) {
    command::CompDebugln(strfmt::Sprintf("Failed to split path %q: %v", toComplete, split.error()));
    return c;
  }
  // The parent is opened and listed, not the typed path itself, as the last part is usually
  // incomplete.
  fs::cache::Remote r = fs::cache::Get(context::Background(), split->parent);
  // This must precede the general error check: a parent that turns out to be a file is no failure
  // here, and the typed text is offered back unchanged.
  if (r.err && Is(r.err, fs::ErrorPathIsFile)) {
    c.Offers.emplace_back(toComplete);
    return c;
  }
  if (r.err) {
    command::CompDebugln(strfmt::Sprintf("Failed to make Fs %q: %v", split->parent, r.err));
    return c;
  }
  Result<fs::DirEntries> entries = r.f->List(context::Background(), "");
  if (!entries) {
    command::CompDebugln(strfmt::Sprintf("Failed to list Fs %q: %v", split->parent, entries.error()));
    return c;
  }
  // Offers begin with the text as typed: a Windows path keeps its
  // backslashes, which the parsed parent has as slashes.
  const std::string_view typed = toComplete.substr(0, toComplete.size() - split->leaf.size());
  for (const auto& entry : *entries) {
    // For "remote:dir/fi" the leaf is "fi" and typed is "remote:dir/", so an entry "file.txt"
    // gives the offer "remote:dir/file.txt".
    std::string offer = std::string(typed) + entry->Remote();
    if (!offer.starts_with(toComplete)) continue;
    if (dynamic_cast<const fs::Directory*>(entry.get()) != nullptr) {
      offer += "/";
      // The directive holds for the whole completion, not for one offer: a single matching
      // directory turns off the trailing space, so the user can go on typing below it.
      c.Directive |= command::kCompNoSpace;
    }
    c.Offers.push_back(std::move(offer));
  }
  return c;
}

void addRemotes(std::string_view toComplete, command::Completion& c) {
  loadConfigForCompletion();
  for (const auto& section : fs::config::FileSections()) {
    // The colon is part of the offer, so a section "work" completes "wo" to "work:", which
    // validArgs can then treat as a remote path.
    std::string offer = section + ":";
    if (offer.starts_with(toComplete)) c.Offers.push_back(std::move(offer));
  }
}

void addLocalFiles(std::string_view toComplete, command::Completion& c) {
  namespace stdfs = std::filesystem;
  std::string text = stdfs::path(std::string(toComplete)).lexically_normal().generic_string();
  if (toComplete.empty()) text.clear();
  std::string dir, file;
  // Splits at the last separator of either kind: "src/fi" gives the directory "src/" and the
  // prefix "fi". Without a separator the whole text is the prefix and the current directory is
  // listed.
  if (auto slash = text.find_last_of("/\\"); slash != std::string::npos) {
    dir = text.substr(0, slash + 1);
    file = text.substr(slash + 1);
  } else {
    file = text;
  }
  if (dir.empty()) dir = ".";
  if (!dir.starts_with("/") && !dir.starts_with("\\")) {
    while (dir.size() > 1 && dir.back() == '\\') dir.pop_back();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  }
  std::error_code ec;
  std::string listDir = dir;
  std::string prefix = file;
  // Text that already names a directory lists that directory's contents: "src" offers what is
  // inside src, with no prefix to match, and not the siblings that begin with "src".
  if (!toComplete.empty() && stdfs::is_directory(std::string(toComplete), ec)) {
    listDir = std::string(toComplete);
    prefix.clear();
  }
  // The error_code forms stop the loop on a directory that can't be opened or read on, where the
  // plain forms would throw. Offers gathered before the failure are kept. The constructor resets
  // ec, so an error left by is_directory above doesn't count.
  for (stdfs::directory_iterator it(listDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string offer = (stdfs::path(listDir) / name).string();
    if (it->is_directory()) {
      offer += "\\";
      c.Directive |= command::kCompNoSpace;
    }
    c.Offers.push_back(std::move(offer));
  }
  if (ec) command::CompDebugln(strfmt::Sprintf("Failed to read directory %q: %v", listDir, ec.message()));
}

}  // namespace

std::string usage(command::Command& cmd) {
  // Both conditions are needed, as the template is file-wide state while usage serves every
  // command. This short form leaves out the usage line and the closing hints.
  if (flagsTemplate != FlagsTemplate::kUsage && cmd.CalledAs() == "flags") {
    return groupUsages(cmd, flagsTemplate == FlagsTemplate::kMultiGroup);
  }
  std::string s = "Usage:\n";
  if (cmd.Runnable()) s += "  " + useLine(cmd) + "\n";
  if (cmd.HasSubCommands()) s += "  " + cmd.CommandPath() + " [command]\n";
  if (!cmd.Aliases.empty()) s += "\nAliases:\n  " + cmd.Name() + ", " + strfmt::Join(cmd.Aliases, ", ") + "\n";
  if (!cmd.Example.empty()) s += "\nExamples:\n" + cmd.Example + "\n";
  if (showCommands(cmd) && cmd.HasSubCommands()) {
    // The column is as wide as the longest subcommand name, hidden ones included: with "copy" and
    // "backends" pad is 8, and "copy" gets four spaces more.
    std::size_t pad = 0;
    for (const auto& c : cmd.Commands()) pad = std::max(pad, c->Name().size());
    std::string list;
    for (const auto& c : cmd.Commands()) {
      // The help command is let through by name, whatever IsAvailableCommand says of it.
      if (c->IsAvailableCommand() || c->Name() == "help") {
        list += strfmt::Sprintf("  %-*s %s\n", static_cast<int>(pad), c->Name(), c->Short);
      }
    }
    if (!list.empty()) s += "\nAvailable commands:\n" + list;
  }
  if (showLocalFlags(cmd)) {
    if (auto local = cmd.LocalFlags(); local->HasAvailableFlags()) s += "\nFlags:\n" + trimRight(local->FlagUsages());
  }
  if (showGlobalFlags(cmd) && cmd.InheritedFlags()->HasAvailableFlags()) {
    for (const auto& group : flagGroups(cmd).List) {
      if (!group->Flags->HasFlags()) continue;
      s += strfmt::Sprintf("\n%s (flag group %s):\n%s", group->Help, group->Name,
                           trimRight(group->Flags->FlagUsages()));
    }
  }
  std::string topics;
  for (const auto& c : cmd.Commands()) {
    if (c->IsAdditionalHelpTopicCommand()) topics += strfmt::Sprintf("  %-12s %s\n", c->CommandPath(), c->Short);
  }
  if (!topics.empty()) s += "\nAdditional help topics:\n" + topics;
  s += "\nUse \"ferrow [command] --help\" for more information about a command.\n"
       "Use \"ferrow help flags\" for to see the global flags.\n"
       "Use \"ferrow help backends\" for a list of supported services.\n";
  return s;
}

void setupHelp(command::Command& root) {
  root.SetUsageFunc(usage);
  addHelpCommands(root);
}

void showBackend(std::string_view name) {
  Result<fs::RegInfoPtr> found = fs::Find(name);
  if (!found) fs::Fatal(nullptr, found.error().Message());
  const fs::RegInfo& info = **found;
  std::vector<const fs::Option*> standard, advanced;
  std::set<std::string> seen;
  for (const auto& opt : *info.Options) {
    // An option name may occur more than once in a backend's list; the first occurrence is shown
    // and later ones are dropped, even if they differ in being advanced.
    if (!seen.insert(opt.Name).second) continue;
    (opt.Advanced ? advanced : standard).push_back(&opt);
  }
  const std::string prefix = info.Prefix.empty() ? info.Name : info.Prefix;
  std::string out;
  struct Kind {
    std::string_view title, name;
    const std::vector<const fs::Option*>* list;
  };
  // Standard options come before advanced ones, and a kind without options gets no heading. The
  // lists hold pointers into info.Options, so nothing is copied.
  for (auto [kind, kindName, list] : {Kind{"Standard", "standard", &standard}, Kind{"Advanced", "advanced", &advanced}}) {
    if (list->empty()) continue;
    out += strfmt::Sprintf("### %s options\n\n", kind);
    out += strfmt::Sprintf("Here are the %s options specific to %s (%s).\n\n", kindName, info.Name,
                           info.Description);
    for (const fs::Option* opt : *list) {
      out += strfmt::Sprintf("#### --%s%s\n\n", opt->FlagName(prefix), opt->ShortOpt.empty() ? "" : " / -" + opt->ShortOpt);
      out += opt->Help + "\n\n";
      if (opt->IsPassword) out += "The value must be obscured: see the obscure command.\n\n";
      out += "Properties:\n\n";
      out += strfmt::Sprintf("- Config:      %s\n", opt->Name);
      out += strfmt::Sprintf("- Env Var:     %s\n", fs::OptionToEnv(prefix + "-" + opt->Name));
      if (!opt->Provider.empty()) out += strfmt::Sprintf("- Provider:    %s\n", opt->Provider);
      out += strfmt::Sprintf("- Type:        %s\n", opt->Type());
      fs::AnyValue value = opt->GetValue();
      // An empty string default tells the reader nothing, so the line says whether the option is
      // required instead. Other types always show their default, zero or false included.
      if (value.TypeName() == "string" && value.String().empty()) {
        out += strfmt::Sprintf("- Required:    %v\n", opt->Required);
      } else {
        // A secret option's default is printed as "" whatever it holds, which keeps the value out
        // of the help text.
        out += strfmt::Sprintf("- Default:     %s\n", opt->IsSecret() ? std::string("\"\"") : quoteString(value));
      }
      if (!opt->Examples.empty()) {
        out += opt->Exclusive ? "- Choices:\n" : "- Examples:\n";
        for (const auto& ex : opt->Examples) {
          out += strfmt::Sprintf("    - %q\n", ex.Value);
          // Help of several lines becomes one nested item per line, so the list keeps its
          // indentation.
          for (auto line : strfmt::Split(ex.Help, "\n")) out += strfmt::Sprintf("        - %s\n", line);
        }
      }
      out += "\n";
    }
  }
  // Backends without metadata have a null MetadataInfo and skip the section. The table appears
  // only if there are system items, while the help text is printed either way.
  if (info.MetadataInfo) {
    out += "### Metadata\n\n";
    out += std::string(strfmt::TrimSpace(info.MetadataInfo->Help)) + "\n\n";
    if (!info.MetadataInfo->System.empty()) {
      out += strfmt::Sprintf("Here are the possible system metadata items for the %s backend.\n\n", info.Name);
      out += "| Name | Help | Type | Example | Read Only |\n|------|------|------|---------|-----------|\n";
      for (const auto& [key, item] : info.MetadataInfo->System) {
        out += strfmt::Sprintf("| %s | %s | %s | %s | %s |\n", key, item.Help, item.Type, item.Example,
                               item.ReadOnly ? "**Y**" : "N");
      }
      out += "\n";
    }
    out += "See the metadata docs for more info.\n\n";
  }
  platform::Stdout().WriteString(out);
}

command::Completion validArgs(command::Command&, std::span<const std::string> args, std::string_view toComplete) {
  command::CompDebugln(strfmt::Sprintf("ValidArgsFunction called with args=%q toComplete=%q",
                                       std::vector<std::string>(args.begin(), args.end()), toComplete));
  // A colon alone is not enough, the text must also parse as a remote path. So "work:di" lists the
  // remote, while "wo" is matched against both the remote names and the local files.
  bool validRemote = toComplete.find(':') != std::string_view::npos && fs::fspath::Parse(toComplete).has_value();
  command::CompDebugln(strfmt::Sprintf("valid remote = %v", validRemote));
  if (validRemote) return addRemoteFiles(toComplete);
  command::Completion c;
  addRemotes(toComplete, c);
  addLocalFiles(toComplete, c);
  return c;
}

}  // namespace ferrow::cmd
