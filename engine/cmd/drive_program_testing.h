// The fake Drive that runs of the built ferrow reach, set up as the app
// signs in: its OAuth client, a refresh token the fake accepts, and the
// environment of a Drive remote whose stored token has expired, so that a
// run refreshes it once and writes no configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_drive.h"

namespace ferrow::cmd {

class AppFakeDrive : public testing::FakeDrive {
 public:
  AppFakeDrive() : testing::FakeDrive(testing::FakeDriveOptions{.client_id = "app-client", .client_secret = "app-secret"}) {
    AddRefreshToken("app-refresh");
  }

  // The variables of a Drive remote named name (upper case) with the app's
  // client and the expired token, and the scope when one is given.
  static std::vector<std::string> RemoteEnv(std::string_view name, std::string_view scope = "") {
    const std::string p = "FERROW_CONFIG_" + std::string(name) + "_";
    std::vector<std::string> env = {
        p + "TYPE=drive",
        p + "CLIENT_ID=app-client",
        p + "CLIENT_SECRET=app-secret",
        p + R"(TOKEN={"access_token":"expired-token","token_type":"Bearer",)"
            R"("refresh_token":"app-refresh","expiry":"2020-01-02T03:04:05Z"})",
    };
    if (!scope.empty()) env.push_back(p + "SCOPE=" + std::string(scope));
    return env;
  }
};

}  // namespace ferrow::cmd
