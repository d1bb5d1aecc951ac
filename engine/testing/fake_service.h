// What the fake services share: serving every method of an httplib server
// on 127.0.0.1 from a thread, the fault rules and their counts, the request
// log and its control route, and the end of a fake's program (SIGTERM,
// SIGINT or the end of its standard input).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/platform/signals.h"
#include "base/platform/stdio.h"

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

// FaultRules keeps a fake's fault rules in the order given, each with the
// count of the requests it matched. A rule has `after` and `times`; the
// fake holds its lock around every call.
template <class Rule>
class FaultRules {
 public:
  void Add(Rule rule) { rules_.push_back(Counted{std::move(rule), 0}); }
  void Clear() { rules_.clear(); }

  // Match counts the request against every rule matches(rule) accepts and
  // gives the first one due: past its first `after` matches and within
  // the `times` after them (-1: all).
  template <class Matches>
  std::optional<Rule> Match(const Matches& matches) {
    std::optional<Rule> hit;
    for (auto& r : rules_) {
      if (!matches(r.rule)) continue;
      const int idx = r.seen++;
      if (hit || idx < r.rule.after || (r.rule.times >= 0 && idx >= r.rule.after + r.rule.times)) continue;
      hit = r.rule;
    }
    return hit;
  }

 private:
  struct Counted {
    Rule rule;
    int seen = 0;
  };
  std::vector<Counted> rules_;
};

// RequestLog keeps a fake's requests in order of arrival. An entry has a
// `status`; Add gives its place, so that the status goes in once answered.
template <class Entry>
class RequestLog {
 public:
  std::size_t Add(Entry e) {
    entries_.push_back(std::move(e));
    return entries_.size() - 1;
  }
  void SetStatus(std::size_t at, int status) {
    if (at < entries_.size()) entries_[at].status = status;
  }
  const std::vector<Entry>& Entries() const { return entries_; }
  void Clear() { entries_.clear(); }

  // Route answers the control route of the log: DELETE forgets it, GET
  // lists every entry as toJSON gives it (dumped with indent; bytes that
  // are not UTF-8 replaced), any other method nothing.
  template <class ToJSON>
  std::optional<std::string> Route(std::string_view method, const ToJSON& toJSON, int indent = -1) {
    using JSON = std::invoke_result_t<const ToJSON&, const Entry&>;
    if (method == "DELETE") {
      Clear();
      return JSON{{"ok", true}}.dump(indent);
    }
    if (method != "GET") return std::nullopt;
    JSON list = JSON::array();
    for (const Entry& e : entries_) list.push_back(toJSON(e));
    return list.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  std::vector<Entry> entries_;
};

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
      while (platform::Stdin().Read(io::Bytes(buf, sizeof(buf))).n > 0) {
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
