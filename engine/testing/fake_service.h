// What the fake services share: serving every method of an httplib server
// on 127.0.0.1 from a thread, and the end of a fake's program (SIGTERM,
// SIGINT or the end of its standard input).
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/errors/errors.h"
#include "base/platform/signals.h"

namespace ferrow::testing {

// ServeOnLoopback routes every method to handler, binds 127.0.0.1 (port 0:
// a free one) and serves on thread; it gives the port, or 0 when the port
// cannot be had (nothing is served then).
inline int ServeOnLoopback(httplib::Server& srv, int port, const httplib::Server::Handler& handler,
                           std::thread& thread) {
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Patch(".*", handler);
  srv.Delete(".*", handler);
  // Headers and body go out in separate writes: without this, each answer
  // on a kept-alive connection waits for the peer's delayed ACK.
  srv.set_tcp_nodelay(true);
  int bound = port > 0 ? (srv.bind_to_port("127.0.0.1", port) ? port : -1) : srv.bind_to_any_port("127.0.0.1");
  if (bound <= 0) return 0;
  thread = std::thread([&srv] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

// ProgramEnd waits for the end of a fake's program. The program blocks the
// interrupt signals first (platform::BlockInterruptSignals), then calls
// Start before it prints its address, and Wait after.
class ProgramEnd {
 public:
  Error Start() {
    return platform::StartInterruptWatch([this](int) { Finish(); });
  }
  void Wait() {
    std::thread stdin_watch([this] {
      char buf[4096];
      while (::read(0, buf, sizeof(buf)) > 0) {
      }
      Finish();
    });
    stdin_watch.detach();
    {
      std::unique_lock lock(mu_);
      done_cv_.wait(lock, [&] { return done_; });
    }
    platform::StopInterruptWatch();
  }

 private:
  void Finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    done_cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

}  // namespace ferrow::testing
