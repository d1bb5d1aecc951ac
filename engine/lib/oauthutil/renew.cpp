/*
 * Runs a thread that waits for token expiries and calls the given function when uploads are
 * counted at that moment. The constructor starts the thread, Shutdown cancels the context it waits
 * on, and the destructor joins it.
 */
#include "lib/oauthutil/renew.h"

#include "fs/log.h"

namespace ferrow::lib::oauthutil {

Renew::Renew(std::string n, std::shared_ptr<TokenSource> source, std::function<Error()> fn)
    : name(std::move(n)), ts(std::move(source)), run(std::move(fn)) {
  auto [ctx, cancel] = context::WithCancel(Context());
  done = ctx;
  closeDone = cancel;
  // Started last, because the thread reads the name, source and context set above.
  task = std::thread([this] { renewOnExpiry(); });
}

Renew::~Renew() {
  Shutdown();
  // A refresh already under way is waited for, since the thread still uses the members.
  if (task.joinable()) task.join();
}

void Renew::Shutdown() {
  std::call_once(shutdown, [this] {
    ts->StopExpiryTimer();
    closeDone();
  });
}

void Renew::renewOnExpiry() {
  // A Shutdown that came first ends the task before OnExpiry would make a timer.
  if (done.Done()) return;
  auto expiry = ts->OnExpiry();
  for (;;) {
    auto fired = expiry->Recv(done);
    if (!fired) return;
    int32_t n = uploads.load();
    if (n == 0) {
      fs::Debugf(name, "Token expired but no uploads in progress - doing nothing");
      continue;
    }
    fs::Debugf(name, "Token expired - %d uploads in progress - refreshing", n);
    if (Error err = run()) {
      fs::Errorf(name, "Token refresh failed: %v", err);
    } else {
      fs::Debugf(name, "Token refresh successful");
    }
  }
}

std::shared_ptr<Renew> NewRenew(std::string name, std::shared_ptr<TokenSource> ts, std::function<Error()> run) {
  return std::make_shared<Renew>(std::move(name), std::move(ts), std::move(run));
}

}  // namespace ferrow::lib::oauthutil
