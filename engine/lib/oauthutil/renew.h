// Token renewal while uploads run: a task waits for the expiry timer of a
// remote's token source and, when the token expires with uploads in
// progress, calls the backend's function that makes a request, which makes
// the token source refresh the token.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "lib/oauthutil/oauthutil.h"

namespace ferrow::lib::oauthutil {

class Renew {
 public:
  Renew(std::string name, std::shared_ptr<TokenSource> ts, std::function<Error()> run);
  ~Renew();
  Renew(const Renew&) = delete;
  Renew& operator=(const Renew&) = delete;

  void Start() { uploads.fetch_add(1); }
  void Stop() { uploads.fetch_sub(1); }
  void Invalidate() { ts->Invalidate(); }
  Error Expire() { return ts->Expire(); }
  // Shutdown ends the renewal task at its next wait; later calls do nothing.
  void Shutdown();

 private:
  void renewOnExpiry();

  std::string name;
  std::shared_ptr<TokenSource> ts;
  std::atomic<int32_t> uploads{0};
  std::function<Error()> run;
  Context done;
  CancelFunc closeDone;
  std::once_flag shutdown;
  std::thread task;
};

// NewRenew makes a Renew and starts its task.
std::shared_ptr<Renew> NewRenew(std::string name, std::shared_ptr<TokenSource> ts, std::function<Error()> run);
// Shutdown of an absent Renew does nothing.
inline void Shutdown(const std::shared_ptr<Renew>& r) {
  if (r) r->Shutdown();
}

}  // namespace ferrow::lib::oauthutil
