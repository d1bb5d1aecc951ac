#include "backend/onedrive/endpoints.h"

#include <mutex>

#include "backend/onedrive/onedrive_settings.h"
#include "base/environ/environ.h"
#include "fs/fshttp/url.h"
#include "fs/log.h"

namespace ferrow::backend::onedrive {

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

RegionURLs Endpoints::Region(std::string_view region) const {
  auto it = Regions.find(region);
  return it == Regions.end() ? RegionURLs{} : it->second;
}

Endpoints BuiltEndpoints() {
  Endpoints e;
  e.Regions["global"] = {std::string(kBuiltGraphGlobal), std::string(kBuiltAuthGlobal)};
  e.Regions["us"] = {std::string(kBuiltGraphUS), std::string(kBuiltAuthUS)};
  e.Regions["de"] = {std::string(kBuiltGraphDE), std::string(kBuiltAuthDE)};
  e.Regions["cn"] = {std::string(kBuiltGraphCN), std::string(kBuiltAuthCN)};
  e.ConsumerURL = std::string(kBuiltConsumerURL);
  e.SharePointDomain = std::string(kBuiltSharePointDomain);
  return e;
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
  Endpoints e = BuiltEndpoints();
  for (auto& [region, urls] : e.Regions) urls = RegionURLs{*loopback, *loopback};
  e.ConsumerURL = *loopback;
  return e;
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

}  // namespace ferrow::backend::onedrive
