/*
 * Holds one process-wide set of OneDrive base URLs, created from the built values on first use.
 * GetEndpoints returns a copy, so a caller that keeps one does not see a later SetEndpoints. The
 * test variable is applied to the same set, through testEndpoints, which starts from the built
 * values and accepts only a loopback address. A region outside the table gives empty URLs, not an
 * error.
 */
#include "backend/onedrive/endpoints.h"

#include "backend/onedrive/onedrive_settings.h"
#include "fs/fshttp/endpoints.h"
#include "fs/fshttp/url.h"

namespace ferrow::backend::onedrive {

namespace {

fs::fshttp::EndpointsInForce<Endpoints>& InForce() {
  static fs::fshttp::EndpointsInForce<Endpoints> e(BuiltEndpoints());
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

Endpoints GetEndpoints() { return InForce().Get(); }

void SetEndpoints(Endpoints e) { InForce().Set(std::move(e)); }

std::optional<Endpoints> testEndpoints(std::string_view address) {
  auto loopback = fs::fshttp::LoopbackBase(address);
  if (!loopback) return std::nullopt;
  Endpoints e = BuiltEndpoints();
  // Graph and sign-in share the one address in each region; SharePointDomain keeps its built
  // value.
  for (auto& [region, urls] : e.Regions) urls = RegionURLs{*loopback, *loopback};
  e.ConsumerURL = *loopback;
  return e;
}

void applyTestEndpoint() { InForce().ApplyTestVariable(kTestEndpointVariable, testEndpoints); }

}  // namespace ferrow::backend::onedrive
