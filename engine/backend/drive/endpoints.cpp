/*
 * Holds the one set of Drive addresses the process uses. It starts from the built values, and
 * reading, replacing and the test variable all act on the same object behind InForce.
 */
#include "backend/drive/endpoints.h"

#include "backend/drive/drive_settings.h"
#include "fs/fshttp/endpoints.h"
#include "fs/fshttp/url.h"

namespace ferrow::backend::drive {

namespace {

fs::fshttp::EndpointsInForce<Endpoints>& InForce() {
  // Made on first use, and C++ runs this initialisation once even if several threads arrive
  // together.
  static fs::fshttp::EndpointsInForce<Endpoints> e(BuiltEndpoints());
  return e;
}

}  // namespace

Endpoints BuiltEndpoints() {
  return Endpoints{.APIRoot = std::string(kBuiltAPIRoot),
                   .WebHost = std::string(kBuiltWebHost),
                   .AuthURL = std::string(kBuiltAuthURL),
                   .TokenURL = std::string(kBuiltTokenURL)};
}

Endpoints GetEndpoints() { return InForce().Get(); }

void SetEndpoints(Endpoints e) { InForce().Set(std::move(e)); }

std::optional<Endpoints> testEndpoints(std::string_view address) {
  auto loopback = fs::fshttp::LoopbackBase(address);
  if (!loopback) return std::nullopt;
  const std::string& base = *loopback;
  return Endpoints{.APIRoot = base + "/", .WebHost = base, .AuthURL = base + "/o/oauth2/auth",
                   .TokenURL = base + "/token"};
}

// Passing testEndpoints as the parser puts the variable under the same loopback rule.
void applyTestEndpoint() { InForce().ApplyTestVariable(kTestEndpointVariable, testEndpoints); }

}  // namespace ferrow::backend::drive
