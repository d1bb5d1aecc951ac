/*
 * Builds the root command and its global flags, runs the command line and masks secrets in
 * arguments meant for log lines. Main keeps the raw arguments, sets the root up, adds the backend
 * flags and then executes, so both kinds of flags are in place before parsing starts.
 * AddBackendFlags either defines the backend flags at once or leaves a loader with the global flag
 * set, and whichever runs fills the one shared set of names that BackendFlagNames reads. Both ends
 * of Main leave the process through platform::Exit.
 */
#include "cmd/cmd.h"

#include <mutex>
#include <vector>

#include "base/environ/environ.h"
#include "base/platform/stdio.h"
#include "base/strfmt/format.h"
#include "cmd/help.h"
#include "cmd/version/version.h"
#include "fs/config/configflags/configflags.h"
#include "fs/config/flags/flags.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/redact.h"
#include "fs/registry.h"
#include "fs/version.h"
#include "lib/atexit/atexit.h"

namespace ferrow::cmd {

namespace flags = fs::config::flags;

namespace {

// Null until RegisterGlobalFlags has run. StatsInterval then falls back to one minute, while
// CPUProfile and MemProfile dereference their pointer and so need the registration first.
std::string* cpuProfile = nullptr;
std::string* memProfile = nullptr;
fs::Duration* statsInterval = nullptr;
bool showVersion = false;
std::vector<std::string> processArgs;

std::set<std::string>& backendFlagNames() {
  static std::set<std::string> names;
  return names;
}

constexpr std::string_view kLongHelp =
    "Ferrow syncs files to and from cloud storage providers as well as\n"
    "mounting them, listing them in lots of different ways.\n"
    "\n"
    "See the home page for installation, usage, documentation, changelog\n"
    "and configuration walkthroughs.\n";

// Runs when no subcommand was chosen. With --version the process ends as a success; otherwise it
// ends with the code for an unknown command, even when no argument was given. resolveExitCode does
// not return, so no path needs a return value.
Error runRoot(command::Command& cmd, std::span<const std::string> args) {
  if (showVersion) {
    ShowVersion();
    resolveExitCode(nullptr);
  }
  cmd.Output().WriteString(cmd.UsageString());
  if (!args.empty()) cmd.Output().WriteString("Command not found.\n");
  resolveExitCode(errorCommandNotFound);
}

// The flags whose values must not reach a log line: the password and
// sensitive option rows, and the flags marked sensitive (the headers).
bool secretFlag(const flagset::Flag& flag) {
  if (flag.Sensitive) return true;
  // Flags made from an option row hold an OptionValue. For another value type the cast gives null,
  // and the flag is secret only through its Sensitive mark.
  const auto* value = dynamic_cast<const flags::OptionValue*>(flag.Value.get());
  return value != nullptr && value->GetOption()->IsSecret();
}

}  // namespace

command::Command& Root() {
  static command::Command root{{
      .Use = "ferrow",
      .Short = "Show help for ferrow commands, flags and backends.",
      .Long = std::string(kLongHelp),
      .PersistentPostRun =
          [](command::Command&, std::span<const std::string>) {
            fs::Debugf(std::string("ferrow"), "Version %q finishing with parameters %q", fs::VersionString(),
                       MaskedArgs(ProcessArgs()));
            lib::atexit::Run();
          },
  }};
  return root;
}

void RegisterGlobalFlags() {
  static std::once_flag once;
  std::call_once(once, [] {
    cpuProfile = flags::StringP("cpuprofile", "", "", "Write cpu profile to file", "Debugging");
    memProfile = flags::StringP("memprofile", "", "", "Write memory profile to file", "Debugging");
    statsInterval = flags::DurationP("stats", "", fs::Duration(time::Minute),
                                     "Interval between printing stats, e.g. 500ms, 60s, 5m (0 to disable)", "Logging");
  });
}

time::Duration StatsInterval() { return statsInterval != nullptr ? statsInterval->AsDuration() : time::Minute; }
const std::string& CPUProfile() { return *cpuProfile; }
const std::string& MemProfile() { return *memProfile; }

std::span<const std::string> ProcessArgs() { return processArgs; }

// The program name at index 0 is left alone. A flag the global set does not know is passed over
// without taking the next argument as its value, so that argument is judged on its own in the next
// round.
std::vector<std::string> MaskedArgs(std::span<const std::string> args) {
  std::vector<std::string> out(args.begin(), args.end());
  auto& global = flags::MainFlagSet();
  bool obscure = false;
  for (std::size_t i = 1; i < out.size(); ++i) {
    const std::string& arg = out[i];
    if (arg.starts_with("--") && arg.size() > 2) {
      std::string_view name = std::string_view(arg).substr(2);
      auto eq = name.find('=');
      auto flag = global.Lookup(name.substr(0, eq));
      if (flag == nullptr) continue;
      const bool secret = secretFlag(*flag);
      if (eq != std::string_view::npos) {
        // Any value may name a remote (--backup-dir, --compare-dest).
        out[i] = strfmt::Sprintf("--%s=%s", name.substr(0, eq),
                                 secret ? std::string("XXXX") : fs::MaskConnectionString(name.substr(eq + 1)));
      } else if (flag->TakesValue() && i + 1 < out.size()) {
        // The value is the next argument. Advancing i keeps the loop from reading it again as a
        // flag or a positional: "--rc-pass pw" becomes "--rc-pass XXXX".
        ++i;
        out[i] = secret ? std::string("XXXX") : fs::MaskConnectionString(out[i]);
      }
    } else if (arg == "-" || !arg.starts_with("-")) {
      // The password given to obscure is its argument after the name.
      if (obscure) {
        out[i] = "XXXX";
      } else {
        out[i] = fs::MaskConnectionString(arg);
      }
      // Set after the masking above, so the word obscure itself stays readable and the positionals
      // after it are replaced.
      obscure = obscure || arg == "obscure";
    }
  }
  return out;
}

void setupRootCommand(command::Command& root) {
  fs::ConfigInfoPtr ci = fs::GetConfig(context::Background());
  (void)ci;
  auto& global = flags::MainFlagSet();
  fs::config::configflags::AddFlags(global);
  auto blocks = fs::OptionBlocks();
  for (const char* name : {"filter", "rc", "log"}) {
    if (auto it = blocks.find(name); it != blocks.end()) flags::AddFlagsFromOptions(global, "", *it->second->Options);
  }
  // The global set is not owned by the root command, so the shared pointer gets a deleter that
  // does nothing.
  root.SetPersistentFlags(std::shared_ptr<flagset::FlagSet>(&global, [](flagset::FlagSet*) {}));
  root.RunE = runRoot;
  (void)root.Flags().BoolVarP(&showVersion, "version", "V", false, "Print the version number");
  setupHelp(root);
  // Walks the commands already under the root; one added later gets no completion from here.
  std::function<void(command::Command&)> setCompletion = [&](command::Command& c) {
    c.ValidArgsFunction = validArgs;
    for (const auto& child : c.Commands()) setCompletion(*child);
  };
  setCompletion(root);
  command::OnInitialize(initConfig);
}

void AddBackendFlags() {
  std::vector<flags::BackendOptions> backends;
  bool preset = false;
  for (const auto& info : fs::Registry()) {
    if (info->Hide) continue;
    // The row holds a raw pointer to the registry's options, which must outlive the loader that
    // keeps these rows.
    backends.push_back({info->Name, info->Prefix.empty() ? info->Name : info->Prefix, info->Options.get()});
    const std::string& prefix = backends.back().Prefix;
    preset = preset || environ::AnyWithPrefix(fs::OptionToEnv(prefix) + "_");
    for (const fs::Option& opt : *info->Options) {
      // A flag without the prefix ("--one-file-system") has a variable of
      // its own name.
      if (opt.NoPrefix) preset = preset || environ::Lookup(fs::OptionToEnv(opt.FlagName(prefix))).has_value();
    }
  }
  auto install = [backends = std::move(backends)](flagset::FlagSet& set) {
    backendFlagNames() = flags::InstallBackendFlags(set, backends);
  };
  // Most command lines name no backend flag: they are defined when the
  // parse meets a flag the global set lacks, or help lists them. A variable
  // that may preset one is applied now, as the flags are made.
  if (preset) {
    install(flags::MainFlagSet());
  } else {
    flags::MainFlagSet().SetLoader(install);
  }
}

const std::set<std::string>& BackendFlagNames() {
  // With the flags deferred the set of names is empty until the loader has run, so the load comes
  // first.
  flags::MainFlagSet().Load();
  return backendFlagNames();
}

void Main(std::span<const std::string> args) {
  processArgs.assign(args.begin(), args.end());
  command::Command& root = Root();
  setupRootCommand(root);
  AddBackendFlags();
  // Drops the program name; the check keeps an empty span from being stepped past its end.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (Error err = root.Execute(rest)) {
    fs::Logf(nullptr, "Fatal error: %v", err);
    platform::Exit(2);
  }
  platform::Exit(0);
}

}  // namespace ferrow::cmd
