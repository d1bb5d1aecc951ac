#include "backend/drive/endpoints.h"

#include <mutex>

#include "backend/drive/drive_settings.h"
#include "base/environ/environ.h"
#include "fs/fshttp/url.h"
#include "fs/log.h"

namespace ferrow::backend::drive {

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

Endpoints& InForce() {
  static Endpoints e = BuiltEndpoints();
  return e;
}

}  // namespace

Endpoints BuiltEndpoints() {
  return Endpoints{.APIRoot = std::string(kBuiltAPIRoot),
                   .WebHost = std::string(kBuiltWebHost),
                   .AuthURL = std::string(kBuiltAuthURL),
                   .TokenURL = std::string(kBuiltTokenURL)};
}

Endpoints GetEndpoints() {
  std::lock_guard lock(Mu());
  return InForce();
}

void SetEndpoints(Endpoints e) {
  std::lock_guard lock(Mu());
  InForce() = std::move(e);
}

std::optional<Endpoints> testEndpoints(std::string_view address) {
  auto loopback = fs::fshttp::LoopbackBase(address);
  if (!loopback) return std::nullopt;
  const std::string& base = *loopback;
  return Endpoints{.APIRoot = base + "/", .WebHost = base, .AuthURL = base + "/o/oauth2/auth",
                   .TokenURL = base + "/token"};
}

void applyTestEndpoint() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto value = environ::Lookup(kTestEndpointVariable);
    if (!value) return;
    if (auto e = testEndpoints(*value)) {
      SetEndpoints(*e);
      return;
    }
    fs::Errorf(nullptr, "%s ignored: only http://127.0.0.1:PORT or http://[::1]:PORT is accepted",
               kTestEndpointVariable);
  });
}

}  // namespace ferrow::backend::drive
