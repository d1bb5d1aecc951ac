// One run of the built ferrow serving remote control on a free port of
// 127.0.0.1 while "obscure -" waits for its standard input; the calls go
// through curl.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/environ/environ.h"
#include "base/process/process.h"
#include "lib/http/server/server_test_helpers.h"

namespace ferrow::cmd {

using lib::http::server::testhelp::Reply;

// The calls go through the curl program: some run it as another user.
inline Reply Curl(const std::vector<std::string>& args, const std::string& url,
                  const std::vector<std::string>& runner = {}) {
  return lib::http::server::testhelp::CurlProgram(args, url, runner);
}

// One running program with its server.
class RcProgram {
 public:
  RcProgram(std::vector<std::string> flags, std::vector<std::string> env = {}, std::string dir = "") {
    std::vector<std::string> argv{environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "obscure", "-", "--rc",
                                  "--rc-addr", "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<std::string> environment = environ::Environ();
    for (const std::string& e : env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(environment, [&](const std::string& have) { return have.starts_with(name); });
      environment.push_back(e);
    }
    auto child = process::Start(context::Background(), process::Command{.argv = argv,
                                                                        .env = environment,
                                                                        .dir = dir,
                                                                        .stdin_data = "",
                                                                        .stdin_open = true,
                                                                        .stdout_sink = process::Sink::kDiscard});
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      std::string buf(4096, '\0');
      for (;;) {
        io::IOResult got = child_->Stderr().Read(io::Bytes(buf.data(), buf.size()));
        std::lock_guard lock(mu_);
        log_.append(buf.data(), got.n);
        if (got.err) ended_ = true;
        cv_.notify_all();
        if (got.err) return;
      }
    });
    std::unique_lock lock(mu_);
    const std::string marker = "Serving remote control on ";
    cv_.wait(lock, [&] {
      const std::size_t at = log_.find(marker);
      return ended_ || (at != std::string::npos && log_.find('\n', at) != std::string::npos);
    });
    const std::size_t at = log_.find(marker);
    if (at != std::string::npos) url_ = log_.substr(at + marker.size(), log_.find('\n', at) - at - marker.size());
  }

  ~RcProgram() { (void)Stop(); }

  // Stop closes the standard input and gives the exit code.
  int Stop() {
    if (!child_) return -1;
    child_->CloseStdin();
    return Wait();
  }
  // Wait waits for the program's end.
  int Wait() {
    if (!child_) return -1;
    if (reader_.joinable()) reader_.join();
    auto status = child_->Wait();
    child_.reset();
    return status ? status->code : -1;
  }

  // The base URL, ending in "/".
  const std::string& URL() const { return url_; }
  int Port() const { return url_.empty() ? 0 : std::stoi(url_.substr(url_.rfind(':') + 1)); }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // WaitForLog waits until the log holds text at least count times, or the
  // program has ended; whether it does.
  bool WaitForLog(const std::string& text, std::size_t count = 1) {
    const auto holds = [&] {
      std::size_t n = 0;
      for (std::size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) n++;
      return n >= count;
    };
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || holds(); });
    return holds();
  }
  int Pid() const { return child_ ? child_->Pid() : -1; }
  Reply Post(const std::string& path, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-X", "POST"});
    return Curl(args, url_ + path);
  }

 private:
  std::unique_ptr<process::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool ended_ = false;
  std::string url_;
};

}  // namespace ferrow::cmd
