/*
 * Serves prepared answers from a thread of its own, through one handler that matches every GET
 * path. The handler counts the request, looks up the answer and sends its body piece by piece,
 * waiting where the answer says so. The mutex guards the answers, the counts and the release flag,
 * which the test's thread and the handlers share. Once set, the flag stays set, so later holds
 * pass straight through.
 */
#include "testing/update_server.h"

#include <httplib.h>

#include <QtNetwork/QTcpServer>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace pellumar::testing {

namespace {
constexpr size_t kPiece = 64 * 1024;
}

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(.*)", [this](const httplib::Request& r, httplib::Response& w) {
    std::shared_ptr<const Answer> a;
    {
      std::unique_lock lock(mu_);
      ++requests_[r.path];
      auto it = answers_.find(r.path);
      if (it == answers_.end()) {
        w.status = 404;
        w.set_content("not found", "text/plain");
        return;
      }
      // Shares ownership, so a later `answer` for the path leaves this response's body alive and
      // unchanged.
      a = it->second;
      if (a->hold) releasedCv_.wait(lock, [&] { return released_; });
    }
    w.status = a->status;
    // Sends the body from `offset` in pieces; holds at the stall point.
    auto provide = [this, a](size_t offset, httplib::DataSink& sink) {
      // With a body of 150000 bytes and a stall at 100000, pieces of 65536 and 34464 bytes go out,
      // then the wait starts. A stall point at or past the body's end has no effect.
      const size_t stop = a->stallAfter.value_or(a->body.size());
      if (offset >= stop && stop < a->body.size()) {
        std::unique_lock lock(mu_);
        releasedCv_.wait(lock, [&] { return released_; });
        // The rest is never sent: after the release the response is broken off.
        return false;
      }
      if (offset >= a->body.size()) {
        sink.done();
        return true;
      }
      const size_t n = std::min({kPiece, a->body.size() - offset, stop - offset});
      return sink.write(a->body.data() + offset, n);
    };
    if (a->body.empty()) {
      w.set_content("", a->type);
    } else if (a->withLength) {
      w.set_content_provider(a->body.size(), a->type,
                             [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      w.set_chunked_content_provider(a->type, [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("update server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  // Handlers waiting on the flag must wake first, or the join below would wait for them forever.
  release();
  server_->stop();
  thread_.join();
}

std::string UpdateServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void UpdateServer::answer(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  answers_[path] = std::make_shared<const Answer>(std::move(a));
}

int UpdateServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

void UpdateServer::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  releasedCv_.notify_all();
}

int closedPort() {
  // Listened on for a moment, closed again.
  QTcpServer server;
  // Port 0 lets the system pick a free one.
  if (!server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("closedPort: no port");
  const int port = server.serverPort();
  server.close();
  return port;
}

}  // namespace pellumar::testing
