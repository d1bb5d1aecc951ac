// Child processes, started directly (never through a shell), with their
// output collected and their life bound to a context.
//
//   process::Command cmd{.argv = {"git", "rev-parse", "HEAD"}};
//   Result<process::Output> out = process::Run(ctx, cmd);
//   if (!out) return out.error();                     // not started, or ctx ended
//   if (Error err = out->status.Err()) return err;    // "exit status 1"
//
// When the context ends before the child does, the child is killed (SIGKILL
// on POSIX) and the call gives the context's error. A child never outlives
// the value that started it unreaped, and no descriptor leaks into other
// children.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"

namespace ferrow::process {

// The program was not found on PATH.
extern const Error ErrNotFound;

// Where one of a child's output streams goes.
enum class Sink {
  kPipe,     // a pipe this process reads (Output, Child::Stdout/Stderr)
  kDiscard,  // the null device
  kStdout,   // standard error only: the same pipe as standard output, so
             // the two arrive interleaved in the order written
};

struct Command {
  // The program and its arguments. A program without a path separator is
  // looked up on the PATH of this process (see LookPath).
  std::vector<std::string> argv{};
  // The child's environment as "KEY=value" entries; when not given, that of
  // this process, environ::Environ(), so values set there reach children.
  std::optional<std::vector<std::string>> env{};
  // The child's working directory; empty for this process's.
  std::string dir{};
  // What the child reads on its standard input; when not given it reads
  // an empty input (the null device), or with inherit_stdin this process's
  // own standard input.
  std::optional<std::string> stdin_data{};
  bool inherit_stdin = false;
  // With stdin_data, a started Child keeps its standard input open after
  // the data, until CloseStdin or the child's end.
  bool stdin_open = false;
  // Where standard output and standard error go. A stream not piped reads
  // as empty: nothing in Output, io::ErrEOF from the Child's stream.
  Sink stdout_sink = Sink::kPipe;
  Sink stderr_sink = Sink::kPipe;
};

// How a child ended.
struct ExitStatus {
  // The exit code, or -1 when a signal ended the child.
  int code = -1;
  // The signal that ended the child, or 0 when it exited.
  int signal = 0;

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 2" or "signal: killed".
  std::string String() const;
  // Nil on success, else an error with the String text.
  Error Err() const;
};

struct Output {
  std::string stdout_data;
  std::string stderr_data;
  ExitStatus status;
};

// Run starts the command, feeds it stdin_data, collects all it writes to
// standard output and error and waits for it to end. A child that ran and
// failed is not an error here: its status says so. Errors are a program
// that could not be started, a failing pipe, or the context ending, which
// kills the child.
Result<Output> Run(const Context& ctx, const Command& cmd);

// A started child whose output is read as streams. Read both streams (or
// close the one not wanted) or a child that fills one pipe will wait on it;
// then call Wait. Dropping a Child that has not been waited for kills it.
class Child {
 public:
  virtual ~Child() = default;
  virtual int Pid() const = 0;
  // The child's standard output and error. A Read blocks until data comes,
  // the stream ends (io::ErrEOF) or the context ends (its error).
  virtual io::ReadCloser& Stdout() = 0;
  virtual io::ReadCloser& Stderr() = 0;
  // CloseStdin ends the child's standard input once the data is written
  // (for a Command with stdin_open; otherwise it ends by itself).
  virtual void CloseStdin() = 0;
  // Wait waits for the child to end, after the streams have been read.
  // It gives the context's error when the context ended first (and
  // killed the child). Call it once.
  virtual Result<ExitStatus> Wait() = 0;
};

// Start starts the command; stdin_data, when given, is written to the child
// in the background.
Result<std::unique_ptr<Child>> Start(const Context& ctx, const Command& cmd);

// LookPath finds the program name: a name holding a path separator is
// checked as it stands, any other is searched in the folders of PATH.
// A program that is not found gives
//   exec: "name": executable file not found in $PATH   (Is ErrNotFound)
Result<std::string> LookPath(std::string_view name);

}  // namespace ferrow::process
