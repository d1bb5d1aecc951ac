// A fake OAuth 2.0 provider on a test server: an authorisation page that
// redirects back with a code and the state (or an error), and a token
// endpoint for the authorisation-code, refresh and client-credentials
// grants that counts its requests and fails on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "testing/httpserver.h"

namespace ferrow::testing {

class FakeOAuth {
 public:
  // What the token endpoint answers.
  enum class Mode { kOK, kInvalidGrant400, kNotJSON400, kUnauthorized401, kServerError500, kHugeError500 };
  // The body size of kHugeError500: 64 MiB.
  static constexpr std::size_t kHugeBody = 64u << 20;

  FakeOAuth();
  std::string AuthURL() const { return srv_.URL("/authorize"); }
  std::string TokenURL() const { return srv_.URL("/token"); }

  void SetMode(Mode m) { mode_ = m; }
  // The lifetime of issued tokens in seconds (0: none given).
  void SetExpiresIn(int64_t s) { expires_in_ = s; }
  // Issued tokens carry this access token (written into the JSON as is)
  // instead of "at-N".
  void SetAccessToken(std::string json_text) {
    std::lock_guard lock(mu_);
    access_token_ = std::move(json_text);
  }
  // The authorisation page redirects back with this error instead of a code.
  void SetAuthError(std::string e) {
    std::lock_guard lock(mu_);
    auth_error_ = std::move(e);
  }
  int Requests() const { return requests_; }
  // The form of the last token request, and its Authorization header.
  std::map<std::string, std::string> LastForm() const {
    std::lock_guard lock(mu_);
    return last_form_;
  }
  std::string LastAuthorization() const {
    std::lock_guard lock(mu_);
    return last_auth_;
  }
  // The code the authorisation page hands out.
  static std::string Code() { return "the-code"; }

 private:
  TestServer srv_;
  std::atomic<Mode> mode_{Mode::kOK};
  std::atomic<int64_t> expires_in_{3600};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::string> last_form_;
  std::string last_auth_;
  std::string auth_error_;
  std::string access_token_;
};

}  // namespace ferrow::testing
