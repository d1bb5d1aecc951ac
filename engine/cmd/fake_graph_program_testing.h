// A fixture for runs of the built ferrow against the fake-graph program:
// one program per test suite, started over a seed folder in a temporary
// folder of the suite's own, and OneDrive remotes given only by
// FERROW_CONFIG_ variables and the test endpoint.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/environ/environ.h"
#include "base/io/io.h"
#include "base/platform/memory.h"
#include "base/process/process.h"

#ifdef FERROW_FAKEGRAPH_PROGRAM

namespace ferrow::cmd {

class FakeGraphProgramTest : public ::testing::Test {
 protected:
  struct Program {
    std::filesystem::path dir;  // the seed folder and the tests' own folders beside it
    std::unique_ptr<process::Child> child;
    CancelFunc kill;  // ends the child at once
    std::string url, drive, type, token;
  };
  // The suite's program; only one suite runs at a time.
  static inline Program* shared_ = nullptr;

  static std::filesystem::path Seed() { return shared_->dir / "seed"; }

  static void Write(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  // The lines of a program's output, sorted.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Random(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }

  // MakeFolder makes the suite's folder, empty, named for the suite and
  // this process; the seed goes into Seed() before StartProgram.
  static void MakeFolder(std::string_view name) {
    shared_ = new Program;
    shared_->dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(platform::ProcessID()));
    std::filesystem::remove_all(shared_->dir);
  }

  // The longest the program may take to print its address or to end once
  // its input closes; a program past it is killed and the suite fails,
  // rather than the run waiting for it (and leaving it running) until
  // CTest gives up.
  static constexpr std::chrono::seconds kProgramBound{60};

  // Bounded runs step, killing the program if step lasts past
  // kProgramBound (which ends the step's reads and waits); false then.
  template <class Step>
  static bool Bounded(Step step) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, killed = false;
    std::thread watch([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, kProgramBound, [&] { return done; })) {
        killed = true;
        shared_->kill();
      }
    });
    step();
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    watch.join();
    return !killed;
  }

  // StartProgram runs the program over the seed with more arguments and
  // reads the address, the drive, its type and the token it printed.
  static void StartProgram(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {FERROW_FAKEGRAPH_PROGRAM, "--seed", Seed().string()});
    process::Command cmd{.argv = std::move(args),
                         .stdin_data = std::string(),
                         .stdin_open = true,
                         .stderr_sink = process::Sink::kDiscard};
    auto [ctx, kill] = context::WithCancel(context::Background());
    shared_->kill = kill;
    auto child = process::Start(ctx, cmd);
    ASSERT_TRUE(child) << child.error().Message();
    shared_->child = std::move(*child);
    std::string first;
    const bool started = Bounded([&] {
      first = ReadLine();
      shared_->drive = ReadLine();
      shared_->type = ReadLine();
      shared_->token = ReadLine();
    });
    ASSERT_TRUE(started) << "fake-graph printed no address within " << kProgramBound.count() << " s; killed";
    const std::string prefix = "fake-graph listening on ";
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    shared_->url = first.substr(prefix.size());
  }

  // The next line the program printed.
  static std::string ReadLine() {
    std::string line;
    char c = 0;
    for (;;) {
      auto r = shared_->child->Stdout().Read(io::Bytes(&c, 1));
      if (r.n == 0 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  // The program ends when its input closes; the folder goes with it.
  static void TearDownTestSuite() {
    if (shared_->child) {
      shared_->child->CloseStdin();
      // It prints nothing more.
      (void)shared_->child->Stdout().Close();
      const bool ended = Bounded([] { (void)shared_->child->Wait(); });
      EXPECT_TRUE(ended) << "fake-graph did not end within " << kProgramBound.count()
                         << " s of its input closing; killed";
    }
    std::filesystem::remove_all(shared_->dir);
    delete shared_;
    shared_ = nullptr;
  }

  // The variables of a OneDrive remote named name (upper case) of a drive
  // of the program.
  static std::vector<std::string> RemoteEnv(std::string_view name, std::string_view drive, std::string_view type) {
    const std::string p = "FERROW_CONFIG_" + std::string(name) + "_";
    return {p + "TYPE=onedrive", p + "DRIVE_ID=" + std::string(drive), p + "DRIVE_TYPE=" + std::string(type),
            p + "TOKEN=" + shared_->token};
  }

  // RunFerrow runs the built ferrow with no configuration file, the test
  // endpoint at the program, and env.
  static process::Output RunFerrow(std::vector<std::string> args, const std::vector<std::string>& env) {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    process::Command c{.argv = std::move(args), .env = environ::Environ()};
    c.env->push_back("FERROW_CONFIG=" + (shared_->dir / "none.conf").string());
    c.env->push_back("FERROW_TEST_ONEDRIVE_ENDPOINT=" + shared_->url);
    for (const auto& e : env) c.env->push_back(e);
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  }
};

}  // namespace ferrow::cmd

#endif
