// Child processes on Windows: CreateProcessW with a quoted command line,
// anonymous pipes read and written by threads of their own, and the child
// ended with TerminateProcess when the context ends.
#if defined(_WIN32)

#include "base/platform/winapi.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/environ/environ.h"
#include "base/errors/new.h"
#include "base/platform/errno.h"
#include "base/process/process.h"

namespace ferrow::process {
namespace {

namespace win = platform::win;

// Bounds one WriteFile in WriteAll and sizes the stack buffer of ReadAll, so each reader thread
// needs at least this much stack.
constexpr DWORD kChunk = 64 * 1024;

// The Windows code is mapped to an errno value first, so messages use the same error texts as the
// errno-based ones elsewhere here.
Error SystemError(std::string_view what, DWORD code) {
  return errors::New("%s: %s", what, platform::ErrnoText(win::ErrnoOf(code)));
}

struct Pipe {
  win::Handle read, write;
};

// A pipe whose end `child_end` (0 read, 1 write) the child inherits.
Result<Pipe> MakePipe(int child_end) {
  // Both ends start out inheritable, and the parent's end then loses the flag. A child holding a
  // copy of the write end of its own input would not see that input end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return Unexpected(SystemError("pipe", ::GetLastError()));
  Pipe p{win::Handle(r), win::Handle(w)};
  ::SetHandleInformation(child_end == 0 ? w : r, HANDLE_FLAG_INHERIT, 0);
  return p;
}

// Opened inheritable because Spawn hands it to the child as a standard handle.
win::Handle NullDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return win::Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &sa, OPEN_EXISTING, 0, nullptr));
}

// The command line the runtime of the child splits back into argv: an
// argument with a space, a tab or a quote (or an empty one) is quoted, a
// quote inside is escaped, and backslashes before a quote are doubled.
std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += L' ';
    const std::wstring arg = win::Wide(argv[i]);
    // Backslashes alone do not force quoting, since the child's runtime treats them specially only
    // before a quote: C:\x\y passes through unchanged.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    // Length of the current run of backslashes, held back until the next character shows whether
    // they must be doubled.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        // Twice the run plus one: the pairs collapse to the original backslashes and the odd one
        // escapes the quote. One backslash and a quote in the argument become three backslashes
        // and a quote.
        line.append(backslashes * 2 + 1, L'\\');
      } else {
        line.append(backslashes, L'\\');
      }
      backslashes = 0;
      line += c;
    }
    // A trailing run stands before the closing quote added next, so it is doubled too. Otherwise
    // an argument such as "my dir\" would escape that quote and swallow the next argument.
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

// Joins the entries in the form CreateProcessW reads: each ends in a NUL and one more NUL ends the
// block, so A=1 and B=2 give A=1, NUL, B=2, NUL, NUL.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& e : env) {
    block += win::Wide(e);
    block += L'\0';
  }
  // With no entries the block still needs two NULs, one here and one from the line below.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool IsFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(win::SystemPath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool HasSeparator(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

// A dot counts only when no separator follows it: dir.d\tool has no extension, tool.v2 has one.
bool HasExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.find_first_of("\\/", dot) == std::string_view::npos;
}

// The file a program name stands for, trying the extensions of PATHEXT
// when the name has none.
std::optional<std::string> FindExecutable(const std::string& name) {
  // A name without an extension is not accepted as it stands, even if such a file exists. One with
  // an extension that names no file, say tool.v2, still goes on to be tried as tool.v2.exe.
  if (HasExtension(name) && IsFile(name)) return name;
  std::string exts = environ::Get("PATHEXT");
  if (exts.empty()) exts = ".com;.exe;.bat;.cmd";
  std::size_t start = 0;
  // The bound includes the size so that a last entry without a semicolon is handled. After it,
  // start becomes size + 1 and the loop ends.
  while (start <= exts.size()) {
    std::size_t end = exts.find(';', start);
    if (end == std::string::npos) end = exts.size();
    std::string ext = exts.substr(start, end - start);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    // An empty entry, as from two semicolons in a row, is skipped, because it would otherwise test
    // the bare name.
    if (!ext.empty() && IsFile(name + ext)) return name + ext;
    start = end + 1;
  }
  return std::nullopt;
}

// A started child: its process and the parent's ends of its pipes.
struct Spawned {
  win::Handle process;
  DWORD pid = 0;
  // A handle is set only for a stream that Spawn piped. Run and WindowsChild test validity to
  // decide which streams need serving.
  win::Handle stdin_w, stdout_r, stderr_r;
};

// Handles are made inheritable only inside CreateProcessW's reach: one
// spawn at a time, so no other child picks up this one's pipe ends.
std::mutex spawn_mu;

// Resolves the program and folder first, then builds the standard handles and creates the process.
// Failures come back as errors before any child exists, and the caller owns the handles in the
// result.
Result<Spawned> Spawn(const Command& cmd) {
  if (cmd.argv.empty()) return Unexpected(errors::Text("exec: no command"));
  std::string path = cmd.argv[0];
  if (!HasSeparator(path)) {
    auto found = LookPath(path);
    if (!found) return Unexpected(found.error());
    path = std::move(*found);
  } else if (auto found = FindExecutable(path)) {
    path = std::move(*found);
  }
  // Checked ahead of the launch so that the error names the folder instead of blaming the program.
  if (!cmd.dir.empty()) {
    const DWORD attrs = ::GetFileAttributesW(win::SystemPath(cmd.dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Unexpected(SystemError("chdir " + cmd.dir, ::GetLastError()));
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return Unexpected(errors::New("%s: %s", "chdir " + cmd.dir, platform::ErrnoText(ENOTDIR)));
    }
  }
  if (cmd.stdout_sink == Sink::kStdout) return Unexpected(errors::Text("exec: standard output cannot go to itself"));

  // Declared before the pipes and null handles, so those are destroyed first on return and the
  // inheritable ends are gone before another spawn can begin.
  std::lock_guard lock(spawn_mu);
  std::optional<Pipe> in, out, err;
  // Given data takes precedence over inherit_stdin. With neither, the child reads from the null
  // device and sees an empty input.
  if (cmd.stdin_data) {
    auto p = MakePipe(0);
    if (!p) return Unexpected(p.error());
    in = std::move(*p);
  }
  if (cmd.stdout_sink == Sink::kPipe) {
    auto p = MakePipe(1);
    if (!p) return Unexpected(p.error());
    out = std::move(*p);
  }
  if (cmd.stderr_sink == Sink::kPipe) {
    auto p = MakePipe(1);
    if (!p) return Unexpected(p.error());
    err = std::move(*p);
  }
  win::Handle null_in, null_out, null_err, inherited_in;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  if (in) {
    si.hStdInput = in->read.Get();
  } else if (cmd.inherit_stdin) {
    // The child gets an inheritable duplicate, as our own handle may not be inheritable and its
    // flags should stay as they are.
    HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE dup = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      inherited_in = win::Handle(dup);
    }
    si.hStdInput = inherited_in.Get();
  } else {
    null_in = NullDevice(false);
    si.hStdInput = null_in.Get();
  }
  if (out) {
    si.hStdOutput = out->write.Get();
  } else {
    null_out = NullDevice(true);
    si.hStdOutput = null_out.Get();
  }
  if (err) {
    si.hStdError = err->write.Get();
  } else if (cmd.stderr_sink == Sink::kStdout) {
    // Sharing one handle puts both streams in a single pipe in the order written, or discards both
    // when standard output is discarded. No separate error pipe exists then, so the parent reads
    // that stream as empty.
    si.hStdError = si.hStdOutput;
  } else {
    null_err = NullDevice(true);
    si.hStdError = null_err.Get();
  }

  std::vector<std::string> env = cmd.env ? *cmd.env : environ::Environ();
  std::wstring block = EnvironmentBlock(env);
  // Kept in a named, writable string because CreateProcessW may modify the command line buffer.
  // The resolved path is passed separately, so the child still sees argv[0] as the caller wrote
  // it.
  std::wstring line = CommandLine(cmd.argv);
  std::wstring wpath = win::SystemPath(path);
  std::wstring wdir = cmd.dir.empty() ? std::wstring() : win::SystemPath(cmd.dir);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wpath.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                        wdir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
    return Unexpected(errors::New("exec: %q: %s", path, platform::ErrnoText(win::LastErrno())));
  }
  ::CloseHandle(pi.hThread);
  Spawned s;
  s.process = win::Handle(pi.hProcess);
  s.pid = pi.dwProcessId;
  // Only the parent's ends move out. The child's ends stay in the locals and close on return; if
  // the parent kept a write end open, its reads would not end when the child exits.
  if (in) s.stdin_w = std::move(in->write);
  if (out) s.stdout_r = std::move(out->read);
  if (err) s.stderr_r = std::move(err->read);
  return s;
}

// Wrapping with %w keeps the context's error in the chain, so callers can test for cancellation
// with Is.
Error Killed(std::string_view name, const Context& ctx) {
  return errors::New("%q killed as its context ended: %w", name, ctx.Err());
}

// Writes data to the child's input and closes it; a child that stops
// reading ends the writing quietly.
void WriteAll(win::Handle& h, std::string_view data) {
  while (!data.empty()) {
    DWORD wrote = 0;
    // The chunk limit also keeps the size within a DWORD for very large inputs. A write may take
    // fewer bytes than offered, so the view advances by the count reported.
    if (!::WriteFile(h.Get(), data.data(), static_cast<DWORD>(std::min<std::size_t>(data.size(), kChunk)), &wrote,
                     nullptr)) {
      break;
    }
    data.remove_prefix(wrote);
  }
}

void ReadAll(win::Handle& h, std::string& out) {
  char buf[kChunk];
  for (;;) {
    DWORD got = 0;
    // A failed read is the ordinary way out: the pipe breaks once the last write end is closed.
    if (!::ReadFile(h.Get(), buf, sizeof buf, &got, nullptr) || got == 0) break;
    out.append(buf, got);
  }
  h.Reset();
}

ExitStatus StatusOf(HANDLE process) {
  DWORD code = 0;
  ExitStatus st;
  // Codes above the int range turn negative: 0xC0000005 is reported as -1073741819.
  if (::GetExitCodeProcess(process, &code)) st.code = static_cast<int>(code);
  return st;
}

// One output stream of a started child, read on the caller's thread. It keeps its own context and
// name, so it can report a cancellation itself.
class PipeStream : public io::ReadCloser {
 public:
  PipeStream(win::Handle h, const Context& ctx, const Command& cmd)
      : h_(std::move(h)), ctx_(ctx), name_(cmd.argv[0]) {}

  io::IOResult Read(io::Bytes p) override {
    // An invalid handle means either that the stream was not piped, which reads as empty, or that
    // Close was called, which is an error. closed_ tells them apart.
    if (!h_.Valid()) return {0, closed_ ? io::ErrClosedPipe : io::ErrEOF};
    if (p.empty()) return {0, nullptr};
    if (ctx_.Done()) return {0, Killed(name_, ctx_)};
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(p.size(), 1u << 30));
    if (!::ReadFile(h_.Get(), p.data(), want, &got, nullptr)) {
      const DWORD code = ::GetLastError();
      // Killing the child breaks the pipe, which looks like a normal end of file. Checking the
      // context before the code keeps a cut-off stream from passing as complete.
      if (ctx_.Done()) return {0, Killed(name_, ctx_)};
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {0, io::ErrEOF};
      return {0, SystemError("read", code)};
    }
    if (got == 0) return {0, io::ErrEOF};
    return {got, nullptr};
  }

  Error Close() override {
    h_.Reset();
    closed_ = true;
    return nullptr;
  }

 private:
  win::Handle h_;
  bool closed_ = false;
  Context ctx_;
  std::string name_;
};

// The caller drains the output streams while a writer thread feeds the input and a stop callback
// kills the process when the context ends. Wait or the destructor then collects the process and
// joins the writer.
class WindowsChild : public Child {
 public:
  WindowsChild(const Context& ctx, const Command& cmd, Spawned s)
      : ctx_(ctx),
        cmd_name_(cmd.argv[0]),
        pid_(static_cast<int>(s.pid)),
        process_(std::move(s.process)),
        stdin_open_(cmd.stdin_open),
        stdout_(std::move(s.stdout_r), ctx, cmd),
        stderr_(std::move(s.stderr_r), ctx, cmd) {
    // A manual-reset event stays signalled, so CloseStdin works even if called before the writer
    // has finished its data and begun to wait.
    close_stdin_ = win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (s.stdin_w.Valid()) {
      // The thread owns the pipe end and a copy of the data, so the caller's Command may go away
      // while it runs.
      writer_ = std::thread([this, h = std::move(s.stdin_w), data = *cmd.stdin_data]() mutable {
        WriteAll(h, data);
        // Holds the input open after the data until CloseStdin is called or the process ends.
        // Waiting on the process too is what lets Finish join this thread.
        if (stdin_open_) {
          HANDLE wait[2] = {close_stdin_.Get(), process_.Get()};
          ::WaitForMultipleObjects(2, wait, FALSE, INFINITE);
        }
      });
    }
    // Registered last because an already ended context runs the callback right here, and it needs
    // process_ in place.
    stop_.emplace(ctx.StopToken(), [this] {
      // Set before the process is ended, so that a Wait woken by that end already sees it.
      killed_ = true;
      ::TerminateProcess(process_.Get(), 1);
    });
  }

  ~WindowsChild() override {
    // Removing the callback waits for one running on another thread, so none can use process_
    // while the members are destroyed.
    stop_.reset();
    if (!waited_) {
      ::TerminateProcess(process_.Get(), 1);
      Finish();
    }
  }

  int Pid() const override { return pid_; }
  io::ReadCloser& Stdout() override { return stdout_; }
  io::ReadCloser& Stderr() override { return stderr_; }
  void CloseStdin() override { ::SetEvent(close_stdin_.Get()); }

  // Does not read the output itself: a child that has filled a pipe stays blocked, and so does
  // Wait, until the streams are read.
  Result<ExitStatus> Wait() override {
    if (waited_) return Unexpected(errors::Text("process: Wait was already called"));
    waited_ = true;
    ExitStatus st = Finish();
    if (killed_.load()) return Unexpected(Killed(cmd_name_, ctx_));
    return st;
  }

 private:
  ExitStatus Finish() {
    ::WaitForSingleObject(process_.Get(), INFINITE);
    // Joined after the process has ended, when a blocked write fails and the wait on the event is
    // released.
    if (writer_.joinable()) writer_.join();
    return StatusOf(process_.Get());
  }

  Context ctx_;
  std::string cmd_name_;
  int pid_;
  win::Handle process_;
  win::Handle close_stdin_;
  bool stdin_open_;
  PipeStream stdout_;
  PipeStream stderr_;
  std::thread writer_;
  std::atomic<bool> killed_{false};
  bool waited_ = false;
  std::optional<std::stop_callback<std::function<void()>>> stop_;
};

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  return "signal: signal " + std::to_string(signal);
}

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (HasSeparator(file)) {
    // A name with a separator is resolved as given and not looked up in PATH, so its failure is a
    // missing file, not ErrNotFound.
    if (auto found = FindExecutable(file)) return *found;
    return Unexpected(errors::New("exec: %q: %s", file, platform::ErrnoText(ENOENT)));
  }
  if (!file.empty()) {
    // The current folder first, as the system's own search does.
    std::string path = ".;" + environ::Get("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(';', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      start = end + 1;
      if (dir.empty()) continue;
      if (auto found = FindExecutable(dir + "\\" + file)) return *found;
    }
  }
  return Unexpected(errors::New("exec: %q: %w", file, ErrNotFound));
}

// Serves input and both outputs on separate threads, so a child that fills one pipe while another
// is pending cannot stall. This thread waits for the process or the cancellation.
Result<Output> Run(const Context& ctx, const Command& cmd) {
  if (ctx.Done()) return Unexpected(errors::New("not started: %w", ctx.Err()));
  auto spawned = Spawn(cmd);
  if (!spawned) return Unexpected(spawned.error());
  Spawned& s = *spawned;
  win::Handle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::stop_callback on_stop(ctx.StopToken(), [&] { ::SetEvent(cancel.Get()); });
  // Declared before the threads, which write into its separate fields, so it outlives them on
  // every return.
  Output out;
  std::jthread writer, out_reader, err_reader;
  if (s.stdin_w.Valid()) {
    writer = std::jthread([&] {
      WriteAll(s.stdin_w, *cmd.stdin_data);
      // Closing the write end is what tells the child that its input is complete.
      s.stdin_w.Reset();
    });
  }
  if (s.stdout_r.Valid()) out_reader = std::jthread([&] { ReadAll(s.stdout_r, out.stdout_data); });
  if (s.stderr_r.Valid()) err_reader = std::jthread([&] { ReadAll(s.stderr_r, out.stderr_data); });
  HANDLE wait[2] = {s.process.Get(), cancel.Get()};
  const DWORD which = ::WaitForMultipleObjects(2, wait, FALSE, INFINITE);
  // If both handles are signalled, the lower index wins, so a process that has already ended is
  // not terminated.
  bool killed = which != WAIT_OBJECT_0;
  if (killed) {
    ::TerminateProcess(s.process.Get(), 1);
    ::WaitForSingleObject(s.process.Get(), INFINITE);
  }
  out.status = StatusOf(s.process.Get());
  // The child is gone, and with it the other ends of the pipes: writing its
  // input fails, its output ends.
  if (writer.joinable()) writer.join();
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  // A context that ended while the pipes were being drained also makes the run an error, even if
  // the child exited by itself.
  if (killed || ctx.Done()) return Unexpected(Killed(cmd.argv[0], ctx));
  return out;
}

Result<std::unique_ptr<Child>> Start(const Context& ctx, const Command& cmd) {
  if (ctx.Done()) return Unexpected(errors::New("not started: %w", ctx.Err()));
  auto spawned = Spawn(cmd);
  if (!spawned) return Unexpected(spawned.error());
  return std::unique_ptr<Child>(std::make_unique<WindowsChild>(ctx, cmd, std::move(*spawned)));
}

}  // namespace ferrow::process

#endif  // defined(_WIN32)
