// Where OneDrive is reached: per region the Graph base URL and the sign-in
// base URL, and the consumer API base. They are settings of the build;
// tests replace them in the process, and FERROW_TEST_ONEDRIVE_ENDPOINT
// roots them all at one loopback address so that runs of the program can
// reach a fake service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ferrow::backend::onedrive {

struct RegionURLs {
  std::string GraphURL;  // no "/" at the end; "/v1.0" goes after it
  std::string AuthURL;   // the sign-in base; "/<tenant>/oauth2/v2.0/..." goes after it
};

struct Endpoints {
  // By the value of the region option: "global", "us", "de", "cn".
  std::map<std::string, RegionURLs, std::less<>> Regions;
  std::string ConsumerURL;  // the consumer API base, no "/" at the end
  // The host suffix of SharePoint Online site URLs ("sharepoint.com").
  std::string SharePointDomain;

  // The URLs of a region; empty ones outside the table.
  RegionURLs Region(std::string_view region) const;
};

// The values the program was built with.
Endpoints BuiltEndpoints();
// The values in force.
Endpoints GetEndpoints();
// SetEndpoints replaces the values in force (tests).
void SetEndpoints(Endpoints e);

// The variable that roots every endpoint at one test address.
inline constexpr std::string_view kTestEndpointVariable = "FERROW_TEST_ONEDRIVE_ENDPOINT";
// testEndpoints gives the endpoints under an address, only for
// "http://127.0.0.1:PORT" or "http://[::1]:PORT" (a "/" after it allowed).
std::optional<Endpoints> testEndpoints(std::string_view address);
// applyTestEndpoint reads the variable once: a valid address replaces the
// endpoints in force; any other value is ignored with one ERROR line.
void applyTestEndpoint();

}  // namespace ferrow::backend::onedrive
