// Not on Windows: the children are POSIX shells and tools, ended by POSIX signals
#include "base/process/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/environ/environ.h"
#include "base/platform/signals.h"

namespace ferrow::process {
namespace {

int OpenFdCount() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count;
}

Command Shell(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

// Every test must leave no child unreaped and no descriptor open.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_ = OpenFdCount(); }
  void TearDown() override {
    EXPECT_EQ(OpenFdCount(), fds_) << "descriptors leaked";
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }
  Context ctx_;

 private:
  int fds_ = 0;
};

// The child writes megabytes to standard error before it reads anything,
// then copies its input to standard output: both pipes fill while input is
// still pending, which deadlocks unless all three are served together.
TEST_F(ProcessTest, LargeOutputOnBothStreamsWhileReadingLargeInput) {
  std::string input;
  for (int i = 0; input.size() < 5'000'000; ++i) input += std::to_string(i) + '\n';
  Command cmd = Shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; cat; echo tail >&2");
  cmd.stdin_data = input;
  auto out = process::Run(ctx_, cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->status.Success()) << out->status.String();
  EXPECT_TRUE(out->stdout_data == input) << "stdout differs, " << out->stdout_data.size() << " bytes";
  EXPECT_EQ(out->stderr_data.size(), 3'000'005u);
  EXPECT_EQ(out->stderr_data.find_first_not_of('e'), 3'000'000u);

  // A child that ignores most of a large input is not a failure.
  cmd = Shell("head -c 10; exit 0");
  cmd.stdin_data = input;
  out = process::Run(ctx_, cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdout_data, input.substr(0, 10));
  EXPECT_TRUE(out->status.Success());
}

TEST_F(ProcessTest, ExitStatus) {
  // The children must not inherit the signal mask of a program that blocks
  // its interrupts for the watcher thread: "kill -TERM $$" would not end them.
  platform::BlockInterruptSignals();
  struct Case {
    std::string script;
    int code, signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"echo out; echo err >&2; exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = process::Run(ctx_, Shell(c.script));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->status.code, c.code);
    EXPECT_EQ(out->status.signal, c.signal);
    EXPECT_EQ(out->status.String(), c.text);
    EXPECT_EQ(out->status.Success(), c.code == 0);
    EXPECT_EQ(static_cast<bool>(out->status.Err()), c.code != 0);
    if (c.code != 0) {
      EXPECT_EQ(out->status.Err().Message(), c.text);
    }
  }
  auto out = process::Run(ctx_, Shell("echo out; echo err >&2; exit 255"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_data, "out\n");
  EXPECT_EQ(out->stderr_data, "err\n");
}

TEST_F(ProcessTest, EnvironmentAndDirectory) {
  const std::string script = R"(printf '%s|%s|%s|' "${FERROW_PROC_A-unset}" "${FERROW_PROC_B-unset}" "${HOME-unset}"; pwd)";
  environ::ScopedSet a("FERROW_PROC_A", "from overlay");

  // By default the child gets this process's environment, overlay included.
  auto out = process::Run(ctx_, Shell(script));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->stdout_data.starts_with("from overlay|unset|" + environ::Lookup("HOME").value_or("unset") + "|"))
      << out->stdout_data;

  // An explicit environment is all the child gets.
  Command cmd = Shell(script);
  cmd.env = std::vector<std::string>{"FERROW_PROC_B=b=c"};
  cmd.dir = "/";
  out = process::Run(ctx_, cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdout_data, "unset|b=c|unset|/\n");
}

TEST_F(ProcessTest, StandardInputEmptyUnlessInherited) {
  // Our standard input becomes a pipe holding a line, for this test only.
  int saved = ::dup(0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "typed\n", 6), 6);
  ::close(p[1]);
  ::dup2(p[0], 0);
  ::close(p[0]);

  auto empty = process::Run(ctx_, Command{.argv = {"cat"}});
  Command inherit{.argv = {"cat"}, .inherit_stdin = true};
  auto inherited = process::Run(ctx_, inherit);

  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(empty && inherited);
  EXPECT_EQ(empty->stdout_data, "");
  EXPECT_EQ(inherited->stdout_data, "typed\n");
}

TEST_F(ProcessTest, StartFailures) {
  struct Case {
    Command cmd;
    std::string message;
  } cases[] = {
      {{.argv = {"ferrow-no-such-program"}},
       R"(exec: "ferrow-no-such-program": executable file not found in $PATH)"},
      {{.argv = {"/nonexistent/ferrow"}}, R"(exec: "/nonexistent/ferrow": no such file or directory)"},
      {{.argv = {"/dev/null"}}, R"(exec: "/dev/null": permission denied)"},
      {{.argv = {}}, "exec: no command"},
      {{.argv = {"/bin/sh", "-c", "true"}, .dir = "/nonexistent"}, "chdir /nonexistent: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto out = process::Run(ctx_, c.cmd);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.message);
    auto child = process::Start(ctx_, c.cmd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Message(), c.message);
  }
  EXPECT_TRUE(Is(process::Run(ctx_, cases[0].cmd).error(), ErrNotFound));

  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_TRUE(sh->ends_with("/sh"));
  {
    environ::ScopedSet path("PATH", "/nonexistent::/bin");
    EXPECT_EQ(LookPath("sh").value_or(""), "/bin/sh");
    EXPECT_FALSE(LookPath("ferrow-no-such-program"));
  }
}

// A fifo the child writes its pid to once it runs: the test waits on that,
// never on time.
class Fifo {
 public:
  Fifo() {
    char tmpl[] = "/tmp/ferrow-process-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/ready";
    ::mkfifo(path_.c_str(), 0600);
  }
  ~Fifo() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& Path() const { return path_; }
  // Blocks until the child has written its line.
  pid_t ReadPid() const {
    std::ifstream in(path_);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

 private:
  std::string dir_, path_;
};

bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST_F(ProcessTest, CancelKillsTheChild) {
  Fifo fifo;
  auto [ctx, cancel] = context::WithCancel(ctx_);
  pid_t pid = 0;
  std::thread canceller([&, cancel = cancel] {
    pid = fifo.ReadPid();
    cancel();
  });
  auto out = process::Run(ctx, Shell("echo $$ > " + fifo.Path() + "; exec sleep 1000"));
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), context::Canceled)) << out.error().Message();
  EXPECT_EQ(out.error().Message(), R"("/bin/sh" killed as its context ended: context canceled)");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Gone(pid));

  // A context that has already ended starts nothing.
  auto late = process::Run(ctx, Shell("exit 0"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), context::Canceled));
}

TEST_F(ProcessTest, StartStreams) {
  Command cmd = Shell("cat; head -c 1000000 /dev/zero; echo done >&2; exit 4");
  cmd.stdin_data = std::string(2'000'000, 'i');
  auto child = process::Start(ctx_, cmd);
  ASSERT_TRUE(child) << child.error().Message();
  auto out = io::ReadAll((*child)->Stdout());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->size(), 3'000'000u);
  EXPECT_EQ(out->find_first_not_of('i'), 2'000'000u);
  EXPECT_EQ(io::ReadAll((*child)->Stderr()).value_or(""), "done\n");
  auto st = (*child)->Wait();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->code, 4);
  EXPECT_FALSE((*child)->Wait());
}

TEST_F(ProcessTest, StartCancelAndDrop) {
  auto [ctx, cancel] = context::WithCancel(ctx_);
  auto child = process::Start(ctx, Shell("echo ready; exec sleep 1000"));
  ASSERT_TRUE(child) << child.error().Message();
  char buf[6];
  ASSERT_EQ(io::ReadFull((*child)->Stdout(), buf).n, 6u);
  pid_t pid = (*child)->Pid();
  std::thread([cancel = cancel] { cancel(); }).join();
  auto rest = (*child)->Stdout().Read(buf);
  EXPECT_TRUE(Is(rest.err, context::Canceled)) << rest.err.Message();
  auto st = (*child)->Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), context::Canceled)) << st.error().Message();
  EXPECT_TRUE(Gone(pid));

  // Dropping a child that was never waited for kills and reaps it.
  child = process::Start(ctx_, Shell("echo ready; exec sleep 1000"));
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_EQ(io::ReadFull((*child)->Stdout(), buf).n, 6u);
  pid = (*child)->Pid();
  child->reset();
  EXPECT_TRUE(Gone(pid));
}

}  // namespace
}  // namespace ferrow::process

namespace ferrow::process {
namespace {

// A stream not piped reads as empty, and standard error sent after
// standard output arrives interleaved in the order written.
TEST_F(ProcessTest, OutputSinks) {
  const std::string script = "echo 1; echo 2 >&2; echo 3; echo 4 >&2";
  struct Case {
    Sink out, err;
    std::string want_out, want_err;
  };
  for (const Case& c : {Case{Sink::kPipe, Sink::kStdout, "1\n2\n3\n4\n", ""},
                        Case{Sink::kPipe, Sink::kDiscard, "1\n3\n", ""},
                        Case{Sink::kDiscard, Sink::kPipe, "", "2\n4\n"},
                        Case{Sink::kDiscard, Sink::kStdout, "", ""}}) {
    Command cmd = Shell(script);
    cmd.stdout_sink = c.out;
    cmd.stderr_sink = c.err;
    auto out = process::Run(ctx_, cmd);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->stdout_data, c.want_out);
    EXPECT_EQ(out->stderr_data, c.want_err);
    EXPECT_TRUE(out->status.Success());

    auto child = Start(ctx_, cmd);
    ASSERT_TRUE(child) << child.error().Message();
    auto got_out = io::ReadAll((*child)->Stdout());
    auto got_err = io::ReadAll((*child)->Stderr());
    ASSERT_TRUE(got_out && got_err);
    EXPECT_EQ(*got_out, c.want_out);
    EXPECT_EQ(*got_err, c.want_err);
    EXPECT_TRUE((*child)->Wait()->Success());
  }
}

}  // namespace
}  // namespace ferrow::process
