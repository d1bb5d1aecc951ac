// Child processes on POSIX: posix_spawn with close-on-exec pipes, a poll
// loop over them, and a self-pipe woken by the context's stop callback.
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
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

constexpr std::size_t kChunk = 64 * 1024;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error ErrnoError(std::string_view what, int err) {
  return errors::New("%s: %s", what, platform::ErrnoText(err));
}

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ErrnoError("fcntl", errno);
  return nullptr;
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(ErrnoError("pipe", errno));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

// A self-pipe: Signal makes the read end readable for good, so every poll
// that watches it returns at once from then on. Safe to Signal from any
// thread, any number of times.
class Waker {
 public:
  static Result<Waker> Make() {
    auto p = MakePipe();
    if (!p) return Unexpected(p.error());
    if (Error err = SetNonBlocking(p->write.Get())) return Unexpected(err);
    return Waker(std::move(*p));
  }
  void Signal() const {
    char c = 1;
    // A full pipe is already readable; nothing else can fail here.
    [[maybe_unused]] ssize_t n = ::write(pipe_.write.Get(), &c, 1);
  }
  int Fd() const { return pipe_.read.Get(); }

 private:
  explicit Waker(Pipe p) : pipe_(std::move(p)) {}
  Pipe pipe_;
};

ExitStatus StatusOf(int wstatus) {
  ExitStatus st;
  if (WIFEXITED(wstatus)) {
    st.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    st.signal = WTERMSIG(wstatus);
  }
  return st;
}

// Reap waits for pid to end and reaps it.
Result<ExitStatus> Reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Unexpected(ErrnoError("wait", errno));
  }
  return StatusOf(wstatus);
}

// A started child: its pid and the parent's ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  Fd stdin_w;  // only when the command has stdin data
  Fd stdout_r;
  Fd stderr_r;
  Fd pidfd;  // readable once the child has ended; absent where unsupported
};

// CheckExecutable gives 0 when path is a file this process may execute,
// else the errno saying why not.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

// Closes posix_spawn's file actions and attributes on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<Spawned> Spawn(const Command& cmd) {
  if (cmd.argv.empty()) return Unexpected(errors::Text("exec: no command"));
  const std::string& name = cmd.argv[0];
  std::string path = name;
  if (name.find('/') == std::string::npos) {
    auto found = LookPath(name);
    if (!found) return Unexpected(found.error());
    path = std::move(*found);
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return Unexpected(ErrnoError("chdir " + cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Unexpected(ErrnoError("chdir " + cmd.dir, ENOTDIR));
  }

  std::optional<Pipe> in;
  if (cmd.stdin_data) {
    auto p = MakePipe();
    if (!p) return Unexpected(p.error());
    in = std::move(*p);
  }
  if (cmd.stdout_sink == Sink::kStdout) return Unexpected(errors::Text("exec: standard output cannot go to itself"));
  std::optional<Pipe> out;
  if (cmd.stdout_sink == Sink::kPipe) {
    auto p = MakePipe();
    if (!p) return Unexpected(p.error());
    out = std::move(*p);
  }
  std::optional<Pipe> err;
  if (cmd.stderr_sink == Sink::kPipe) {
    auto p = MakePipe();
    if (!p) return Unexpected(p.error());
    err = std::move(*p);
  }

  SpawnSetup setup;
  // dup2 onto 0, 1, 2 clears close-on-exec there only; every other
  // descriptor of this process stays out of the child.
  if (in) {
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.Get(), 0);
  } else if (!cmd.inherit_stdin) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out) {
    posix_spawn_file_actions_adddup2(&setup.actions, out->write.Get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err) {
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.Get(), 2);
  } else if (cmd.stderr_sink == Sink::kStdout) {
    // The actions run in order: 1 is the output already.
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
  // The child starts with no signal blocked (this process blocks SIGINT and
  // SIGTERM for its signal watcher) and with SIGPIPE at its default.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = cmd.env ? *cmd.env : environ::Environ();
  std::vector<char*> argv = CStrings(cmd.argv);
  std::vector<char*> envp = CStrings(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return Unexpected(errors::New("exec: %q: %s", path, platform::ErrnoText(rc)));

  Spawned s;
  s.pid = pid;
  if (in) s.stdin_w = std::move(in->write);
  if (out) s.stdout_r = std::move(out->read);
  if (err) s.stderr_r = std::move(err->read);
#if defined(SYS_pidfd_open)
  if (int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) s.pidfd = Fd(fd);
#endif
  return s;
}

// Blocks SIGPIPE in the calling thread while a child's stdin is written, so
// a child that stops reading gives EPIPE instead of killing this process,
// and takes away a SIGPIPE that those writes left pending.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Kills and reaps a child that is left behind by an early return.
class ReapGuard {
 public:
  explicit ReapGuard(pid_t pid) : pid_(pid) {}
  ~ReapGuard() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    (void)Reap(pid_);
  }
  void Done() { pid_ = -1; }

 private:
  pid_t pid_;
};

// Reads what is there on fd into out; closes fd at the end of the stream.
Error Drain(Fd& fd, std::string& out) {
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      fd.Reset();
      return nullptr;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
    return ErrnoError("read", errno);
  }
}

Error Killed(std::string_view name, const Context& ctx) {
  return errors::New("%q killed as its context ended: %w", name, ctx.Err());
}

// PipeStream reads a child's output, waking when the context ends.
class PipeStream : public io::ReadCloser {
 public:
  PipeStream(Fd fd, const Context& ctx, const Command& cmd, const Waker& cancel)
      : fd_(std::move(fd)), ctx_(ctx), name_(cmd.argv[0]), cancel_(cancel) {}

  io::IOResult Read(io::Bytes p) override {
    // A stream that was never piped is empty.
    if (!fd_.Valid()) return {0, closed_ ? io::ErrClosedPipe : io::ErrEOF};
    if (p.empty()) return {0, nullptr};
    while (true) {
      if (ctx_.Done()) return {0, Killed(name_, ctx_)};
      ssize_t n = ::read(fd_.Get(), p.data(), p.size());
      if (n > 0) return {static_cast<std::size_t>(n), nullptr};
      if (n == 0) return {0, io::ErrEOF};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, ErrnoError("read", errno)};
      pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {cancel_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return {0, ErrnoError("poll", errno)};
    }
  }

  Error Close() override {
    fd_.Reset();
    closed_ = true;
    return nullptr;
  }

 private:
  Fd fd_;
  bool closed_ = false;
  Context ctx_;
  std::string name_;
  const Waker& cancel_;
};

class PosixChild : public Child {
 public:
  PosixChild(const Context& ctx, const Command& cmd, Spawned s, Waker cancel, Waker finish, Waker close_stdin)
      : ctx_(ctx),
        cmd_name_(cmd.argv[0]),
        pid_(s.pid),
        cancel_(std::move(cancel)),
        finish_(std::move(finish)),
        close_stdin_(std::move(close_stdin)),
        stdin_open_(cmd.stdin_open),
        stdout_(std::move(s.stdout_r), ctx, cmd, cancel_),
        stderr_(std::move(s.stderr_r), ctx, cmd, cancel_) {
    if (s.stdin_w.Valid()) {
      writer_ = std::thread([this, fd = std::move(s.stdin_w), data = *cmd.stdin_data]() mutable {
        WriteStdin(std::move(fd), data);
      });
    }
    stop_.emplace(ctx.StopToken(), [this] {
      {
        std::lock_guard lock(mu_);
        // A reaped pid may already belong to another process.
        if (!reaped_) {
          ::kill(pid_, SIGKILL);
          killed_ = true;
        }
      }
      cancel_.Signal();
    });
  }

  ~PosixChild() override {
    stop_.reset();
    if (!waited_) {
      {
        std::lock_guard lock(mu_);
        if (!reaped_) ::kill(pid_, SIGKILL);
      }
      (void)Finish();
    }
  }

  int Pid() const override { return pid_; }
  io::ReadCloser& Stdout() override { return stdout_; }
  io::ReadCloser& Stderr() override { return stderr_; }
  void CloseStdin() override { close_stdin_.Signal(); }

  Result<ExitStatus> Wait() override {
    if (waited_) return Unexpected(errors::Text("process: Wait was already called"));
    waited_ = true;
    auto st = Finish();
    if (!st) return st;
    std::lock_guard lock(mu_);
    if (killed_) return Unexpected(Killed(cmd_name_, ctx_));
    return st;
  }

 private:
  // Waits for the child to end, reaps it and stops the stdin writer.
  Result<ExitStatus> Finish() {
    // Wait for the end without reaping, so the stop callback never sends a
    // signal to a pid that has been reused.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    Result<ExitStatus> st;
    {
      std::lock_guard lock(mu_);
      st = Reap(pid_);
      reaped_ = true;
    }
    finish_.Signal();
    if (writer_.joinable()) writer_.join();
    return st;
  }

  void WriteStdin(Fd fd, const std::string& data) {
    // This thread alone writes the pipe; a SIGPIPE pending on it is dropped
    // when the thread ends.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (SetNonBlocking(fd.Get())) return;
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd.Get(), data.data() + done, std::min(kChunk, data.size() - done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the child stopped reading
      pollfd fds[3] = {{fd.Get(), POLLOUT, 0}, {cancel_.Fd(), POLLIN, 0}, {finish_.Fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0 || fds[2].revents != 0) return;
    }
    // Held open until asked to close, or until the child ends.
    while (stdin_open_) {
      pollfd fds[3] = {{cancel_.Fd(), POLLIN, 0}, {finish_.Fd(), POLLIN, 0}, {close_stdin_.Fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno == EINTR) continue;
      return;
    }
  }

  Context ctx_;
  std::string cmd_name_;
  pid_t pid_;
  Waker cancel_;
  Waker finish_;
  Waker close_stdin_;
  bool stdin_open_;
  PipeStream stdout_;
  PipeStream stderr_;
  std::thread writer_;
  std::mutex mu_;
  bool reaped_ = false;
  bool killed_ = false;
  bool waited_ = false;
  // Last, so it is unregistered before anything it touches goes away.
  std::optional<std::stop_callback<std::function<void()>>> stop_;
};

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* descr = ::sigdescr_np(signal);
  std::string name = descr != nullptr ? descr : "signal " + std::to_string(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    int err = CheckExecutable(file);
    if (err == 0) return file;
    return Unexpected(errors::New("exec: %q: %s", file, platform::ErrnoText(err)));
  }
  if (!file.empty()) {
    std::string path = environ::Get("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      // An empty entry is the current folder.
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + file;
      if (CheckExecutable(candidate) == 0) return candidate;
      start = end + 1;
    }
  }
  return Unexpected(errors::New("exec: %q: %w", file, ErrNotFound));
}

Result<Output> Run(const Context& ctx, const Command& cmd) {
  if (ctx.Done()) return Unexpected(errors::New("not started: %w", ctx.Err()));
  auto waker = Waker::Make();
  if (!waker) return Unexpected(waker.error());
  auto spawned = Spawn(cmd);
  if (!spawned) return Unexpected(spawned.error());
  Spawned& s = *spawned;
  ReapGuard guard(s.pid);
  std::stop_callback on_stop(ctx.StopToken(), [&w = *waker] { w.Signal(); });

  for (Fd* fd : {&s.stdin_w, &s.stdout_r, &s.stderr_r}) {
    if (!fd->Valid()) continue;
    if (Error err = SetNonBlocking(fd->Get())) return Unexpected(err);
  }
  SigpipeGuard sigpipe;
  std::string_view input = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : std::string_view();
  if (input.empty()) s.stdin_w.Reset();

  Output out;
  bool exited = false;
  while (!exited || s.stdout_r.Valid() || s.stderr_r.Valid()) {
    pollfd fds[5];
    nfds_t n = 0;
    auto watch = [&](const Fd& fd, short events) -> pollfd* {
      if (!fd.Valid()) return nullptr;
      fds[n] = {fd.Get(), events, 0};
      return &fds[n++];
    };
    fds[n] = {waker->Fd(), POLLIN, 0};
    ++n;
    pollfd* in_p = watch(s.stdin_w, POLLOUT);
    pollfd* out_p = watch(s.stdout_r, POLLIN);
    pollfd* err_p = watch(s.stderr_r, POLLIN);
    pollfd* pid_p = exited ? nullptr : watch(s.pidfd, POLLIN);
    // Without a pidfd the end of the child is looked for now and then.
    int timeout = (!exited && !s.pidfd.Valid()) ? 50 : -1;
    if (::poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      return Unexpected(ErrnoError("poll", errno));
    }
    if (ctx.Done()) return Unexpected(Killed(cmd.argv[0], ctx));  // the guard kills and reaps

    if (in_p != nullptr && in_p->revents != 0) {
      ssize_t w = ::write(s.stdin_w.Get(), input.data(), std::min(kChunk, input.size()));
      if (w > 0) {
        input.remove_prefix(static_cast<std::size_t>(w));
        if (input.empty()) s.stdin_w.Reset();
      } else if (w < 0 && errno == EPIPE) {
        // The child stopped reading its input: its choice, not a failure.
        sigpipe.Raised();
        s.stdin_w.Reset();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Unexpected(ErrnoError("write to child", errno));
      }
    }
    if (out_p != nullptr && out_p->revents != 0) {
      if (Error err = Drain(s.stdout_r, out.stdout_data)) return Unexpected(err);
    }
    if (err_p != nullptr && err_p->revents != 0) {
      if (Error err = Drain(s.stderr_r, out.stderr_data)) return Unexpected(err);
    }
    if (!exited && (pid_p == nullptr ? !s.pidfd.Valid() : pid_p->revents != 0)) {
      int wstatus = 0;
      pid_t r = ::waitpid(s.pid, &wstatus, WNOHANG);
      if (r == s.pid) {
        guard.Done();
        exited = true;
        out.status = StatusOf(wstatus);
        // Input the child never read is of no use now.
        s.stdin_w.Reset();
      } else if (r < 0 && errno != EINTR) {
        return Unexpected(ErrnoError("wait", errno));
      }
    }
  }
  return out;
}

Result<std::unique_ptr<Child>> Start(const Context& ctx, const Command& cmd) {
  if (ctx.Done()) return Unexpected(errors::New("not started: %w", ctx.Err()));
  auto cancel = Waker::Make();
  if (!cancel) return Unexpected(cancel.error());
  auto finish = Waker::Make();
  if (!finish) return Unexpected(finish.error());
  auto close_stdin = Waker::Make();
  if (!close_stdin) return Unexpected(close_stdin.error());
  auto spawned = Spawn(cmd);
  if (!spawned) return Unexpected(spawned.error());
  ReapGuard guard(spawned->pid);
  for (Fd* fd : {&spawned->stdout_r, &spawned->stderr_r}) {
    if (!fd->Valid()) continue;
    if (Error err = SetNonBlocking(fd->Get())) return Unexpected(err);
  }
  guard.Done();
  return std::unique_ptr<Child>(
      std::make_unique<PosixChild>(ctx, cmd, std::move(*spawned), std::move(*cancel), std::move(*finish),
                                   std::move(*close_stdin)));
}

}  // namespace ferrow::process

#endif  // !defined(_WIN32)
