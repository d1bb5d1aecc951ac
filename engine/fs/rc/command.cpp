// core/command: runs the engine's own executable with the arguments of the
// call, never a program or a shell of the caller's choosing.
#include <algorithm>
#include <map>

#include "base/platform/dirs.h"
#include "base/process/process.h"
#include "fs/rc/internal.h"
#include "fs/rc/rc.h"
#include "fs/registry.h"
#include "lib/http/request.h"

namespace ferrow::fs::rc {

namespace {

// Passes every write on to the response at once, so the client sees the
// program's output as it comes.
class FlushingWriter final : public io::Writer {
 public:
  explicit FlushingWriter(lib::http::ResponseWriter& w) : w_(w) {}
  io::IOResult Write(io::ConstBytes p) override {
    io::IOResult r = w_.Write(p);
    if (!r.err) r.err = w_.Flush();
    return r;
  }

 private:
  lib::http::ResponseWriter& w_;
};

// Streams the program's output selected by the sinks into the response.
Error Stream(const Context& ctx, process::Command cmd, lib::http::ResponseWriter& response) {
  auto child = process::Start(ctx, cmd);
  if (!child) return child.error();
  FlushingWriter out(response);
  io::Reader& source = cmd.stdout_sink == process::Sink::kPipe ? static_cast<io::Reader&>((*child)->Stdout())
                                                                : static_cast<io::Reader&>((*child)->Stderr());
  auto copied = io::Copy(out, source);
  // On a failed copy the child is killed as it goes out of scope.
  if (!copied) return copied.error();
  auto status = (*child)->Wait();
  if (!status) return status.error();
  return status->Err();
}

// The program runs with the caller's arguments, so the global options that
// options/set refuses (they run programs, weaken TLS or lift the login)
// are refused among them too, with the same text.
Error CheckCommandArgs(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (!arg.starts_with("-")) continue;
    std::string_view name = arg;
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    name = name.substr(0, name.find('='));
    std::string option(name);
    std::ranges::replace(option, '-', '_');
    if (IsUnsafeGlobalOption(option)) {
      return errors::New("can't set %q over remote control: set it in the environment or the config file", option);
    }
  }
  return {};
}

Result<Params> Command(const Context& ctx, const Params& in) {
  std::string command = in.GetString("command").value_or("");
  std::map<std::string, std::string> opt;
  if (Error err = in.GetStructMissingOK("opt", opt)) return Unexpected(err);
  std::vector<std::string> arg;
  if (Error err = in.GetStructMissingOK("arg", arg)) return Unexpected(err);
  std::string return_type = in.GetString("returnType").value_or("COMBINED_OUTPUT");
  std::vector<std::string> args = CommandArgs(command, arg, opt);
  if (Error err = CheckCommandArgs(args)) return Unexpected(err);

  auto response = in.GetHTTPResponseWriter();
  if (!response) return Unexpected(errors::New("response object is required\n%w", response.error()));

  auto program = platform::ExecutablePath();
  if (!program) return Unexpected(program.error());
  process::Command cmd{.argv = {*program}};
  for (std::string& a : args) cmd.argv.push_back(std::move(a));

  if (return_type == "COMBINED_OUTPUT") {
    cmd.stderr_sink = process::Sink::kStdout;
    auto out = process::Run(ctx, cmd);
    bool failed = !out || !out->status.Success();
    return Params{{"result", out ? out->stdout_data : std::string()}, {"error", failed}};
  }
  if (return_type == "STREAM") {
    cmd.stderr_sink = process::Sink::kStdout;
  } else if (return_type == "STREAM_ONLY_STDOUT") {
    cmd.stderr_sink = process::Sink::kDiscard;
  } else if (return_type == "STREAM_ONLY_STDERR") {
    cmd.stdout_sink = process::Sink::kDiscard;
  } else {
    return Unexpected(errors::New("unknown returnType %q", return_type));
  }
  if (Error err = Stream(ctx, std::move(cmd), **response)) return Unexpected(err);
  return Params();
}

}  // namespace

std::vector<std::string> CommandArgs(std::string_view command, const std::vector<std::string>& arg,
                                     const std::map<std::string, std::string>& opt) {
  std::vector<std::string> out;
  if (!command.empty()) out.emplace_back(command);
  out.insert(out.end(), arg.begin(), arg.end());
  for (const auto& [key, value] : opt) {
    out.push_back((key.size() == 1 ? "-" : "--") + key);
    out.push_back(value);
  }
  return out;
}

void AddCommandCall() {
  Add({.Path = "core/command",
       .Fn = Command,
       .Title = "Run a ferrow terminal command over rc.",
       .AuthRequired = true,
       .Help = R"(
Runs the engine's own program with a command and its arguments, as on
the command line, and gives its output.

Input:
- command: the command, such as "ls"
- arg: a list of arguments for the command
- opt: an object of options; a one-letter key becomes "-k value", a
  longer one "--key value"
- returnType: one of
    - "COMBINED_OUTPUT": wait for the program and give its output
    - "STREAM": send standard output and error into the response as
      they come
    - "STREAM_ONLY_STDOUT", "STREAM_ONLY_STDERR": send one of the two

Output with COMBINED_OUTPUT:
- result: standard output and standard error together
- error: true when the program could not run or failed

In the streaming modes the call gives no output and fails when the
program does.)",
       .NeedsRequest = true,
       .NeedsResponse = true});
}

}  // namespace ferrow::fs::rc
