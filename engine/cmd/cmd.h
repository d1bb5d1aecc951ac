// The engine's command line: the root command every command hangs under,
// the entry, and the frame every command runs in (the configuration step,
// remotes from arguments, argument counts, retries, stats and exit codes).
//
//   cmd::Init(args);   // start-up: core, accounting calls, backends, commands
//   cmd::Main(args);   // never returns
//
// A command's run function checks its arguments and hands its body to Run:
//
//   cmd::CheckArgs(1, 1, c, args);
//   auto [f, file] = cmd::newFsFileAddFilter(args[0]);
//   cmd::Run(false, false, c, [&] { return Lsf(ctx, f, out); });
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command/command.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "fs/types.h"

namespace ferrow::cmd {

using fs::FsPtr;

// The root command "ferrow".
command::Command& Root();

// Init is the engine's start-up above its subsystems: the core and
// configuration start-up, the accounting calls, the backends in their
// order and the commands. Once per process; the entry and tests call it.
void Init(std::span<const std::string> args);

// RegisterCommands defines the command line's global flags and adds every
// command under the root, in order; once per process.
void RegisterCommands();

// RegisterGlobalFlags defines --cpuprofile, --memprofile and --stats in the
// global flag set; once per process, before the commands register.
void RegisterGlobalFlags();
// The interval of --stats; 0 or less switches periodic stats off.
time::Duration StatsInterval();
// The files of --cpuprofile and --memprofile.
const std::string& CPUProfile();
const std::string& MemProfile();
// The process's arguments as Main got them, the program name first.
std::span<const std::string> ProcessArgs();
// MaskedArgs gives args with the values of password and sensitive flags,
// and the password given to obscure, replaced by "XXXX", and the secrets
// of every remote text masked (fs::MaskConnectionString), for log lines.
std::vector<std::string> MaskedArgs(std::span<const std::string> args);

// Main sets the root command up, adds the backend flags and executes the
// command line (args: the program name first). It never returns: a
// command-line error ends the process with exit code 2 after a NOTICE
// "Fatal error: %v"; a command that returns without error with 0.
[[noreturn]] void Main(std::span<const std::string> args);

// setupRootCommand adds the global flags to root, its run function, the
// --version flag, the usage and the help commands, argument completion on
// every command and the configuration step as initialisation hook.
void setupRootCommand(command::Command& root);
// AddBackendFlags adds every registered backend's options as prefixed
// flags and records their names.
void AddBackendFlags();
// The flag names of every backend option, which help shows in a group of
// their own.
const std::set<std::string>& BackendFlagNames();

// ---- The run frame

// The three argument errors, compared by identity.
extern const Error errorCommandNotFound;     // "command not found"
extern const Error errorNotEnoughArguments;  // "not enough arguments"
extern const Error errorTooManyArguments;    // "too many arguments"

// initConfig is the configuration step before every command.
void initConfig();

// NewFsFile makes the remote of an argument; when the argument names a
// file, the remote is its folder and the file's name comes too. A failure
// ends the process (exit code 1).
std::pair<FsPtr, std::string> NewFsFile(std::string_view remote);
// newFsFileAddFilter is NewFsFile limiting the filter to the named file.
std::pair<FsPtr, std::string> newFsFileAddFilter(std::string_view remote);
// newFsDir makes a remote that must be a folder.
FsPtr newFsDir(std::string_view remote);
struct SrcFileDst {
  FsPtr fsrc;
  std::string srcFileName;
  FsPtr fdst;
};
// NewFsSrcFileDst: a source with its file name, no filter added, and a
// destination folder.
SrcFileDst NewFsSrcFileDst(std::span<const std::string> args);

struct SrcDstFiles {
  FsPtr fsrc;
  std::string srcFileName;
  FsPtr fdst;
  std::string dstFileName;
};
// NewFsSrcDstFiles: a source file or folder and a destination that is a
// file when the source is one.
SrcDstFiles NewFsSrcDstFiles(std::span<const std::string> args);

// CheckArgs ends the process with exit code 2 after the usage and a line
// saying so when args has fewer than min or more than max items.
void CheckArgs(int min, int max, command::Command& cmd, std::span<const std::string> args);

using Body = std::function<Error()>;

// Run runs a command's body with its display, attempts it again after
// retryable failures when retry is set, logs the outcome, clears the
// remote cache and ends the process with the exit code of the outcome.
[[noreturn]] void Run(bool retry, bool showStats, command::Command& cmd, const Body& body);
// runAttempts is Run without the ending: it gives the command's error. The
// display and the waits between attempts run on ctx's clock.
Error runAttempts(bool retry, bool showStats, command::Command& cmd, const Body& body,
                  const Context& ctx = context::Background());

// ShowStats is true when --stats was given on the command line.
bool ShowStats();
// StartStats starts the periodic stats lines on ctx's clock and gives their
// stop, which waits for a line in progress.
std::function<void()> StartStats(const Context& ctx = context::Background());

// ExitCode gives the process's exit code for the command's error.
int ExitCode(const Error& err);
// resolveExitCode runs the exit handlers and ends the process with
// ExitCode(err).
[[noreturn]] void resolveExitCode(const Error& err);

}  // namespace ferrow::cmd
