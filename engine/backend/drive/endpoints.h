// Where Drive is reached: the API root, the web host of document links and
// Google's OAuth endpoints. They are settings of the build; tests replace
// them in the process, and FERROW_TEST_DRIVE_ENDPOINT roots them all at one
// loopback address so that runs of the program can reach a fake service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferrow::backend::drive {

struct Endpoints {
  std::string APIRoot;   // ends in "/": "drive/v3/", "upload/drive/v3/files", "drive/v2/" go under it
  std::string WebHost;   // no "/" at the end
  std::string AuthURL;   // the OAuth authorisation endpoint
  std::string TokenURL;  // the OAuth token endpoint
};

// The values the program was built with.
Endpoints BuiltEndpoints();
// The values in force.
Endpoints GetEndpoints();
// SetEndpoints replaces the values in force (tests).
void SetEndpoints(Endpoints e);

// The variable that roots every endpoint at one test address.
inline constexpr std::string_view kTestEndpointVariable = "FERROW_TEST_DRIVE_ENDPOINT";
// testEndpoints gives the endpoints under an address, only for
// "http://127.0.0.1:PORT" or "http://[::1]:PORT" (a "/" after it allowed).
std::optional<Endpoints> testEndpoints(std::string_view address);
// applyTestEndpoint reads the variable once: a valid address replaces the
// endpoints in force; any other value is ignored with one ERROR line.
void applyTestEndpoint();

}  // namespace ferrow::backend::drive
