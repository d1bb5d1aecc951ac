/*
 * Answers the two steps of an OAuth login: the authorisation page redirects straight back without
 * asking anyone, and the token endpoint records each request before it replies as the current mode
 * demands. Requests may be handled on other threads than the test's, so the strings are guarded by
 * mu_ while mode, lifetime and counter are atomics.
 */
#include "testing/oauthserver.h"

namespace ferrow::testing {

FakeOAuth::FakeOAuth() {
  srv_.Http().Get("/authorize", [this](const httplib::Request& r, httplib::Response& w) {
    std::string back = r.get_param_value("redirect_uri");
    std::string state = r.get_param_value("state");
    std::string err;
    {
      std::lock_guard lock(mu_);
      err = auth_error_;
    }
    // A return address that already has a query is extended: "cb" becomes "cb?code=..." and
    // "cb?x=1" becomes "cb?x=1&code=...".
    back += back.find('?') == std::string::npos ? "?" : "&";
    if (!err.empty()) {
      back += "error=" + httplib::detail::encode_query_param(err) + "&state=" + state;
    } else {
      back += "code=" + Code() + "&state=" + state;
    }
    w.set_redirect(back, 302);
  });
  srv_.Http().Post("/token", [this](const httplib::Request& r, httplib::Response& w) {
    // Counted before the mode is looked at, so failed requests also use up a number: after one
    // failure the next success issues "at-2".
    int n = ++requests_;
    {
      std::lock_guard lock(mu_);
      // Cleared first so that no field of an earlier request lingers.
      last_form_.clear();
      for (const auto& [k, v] : r.params) last_form_[k] = v;
      last_auth_ = r.get_header_value("Authorization");
    }
    switch (mode_.load()) {
      case Mode::kInvalidGrant400:
        w.status = 400;
        w.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})", "application/json");
        return;
      case Mode::kNotJSON400:
        w.status = 400;
        w.set_content("<html>nope</html>", "text/html");
        return;
      case Mode::kUnauthorized401:
        w.status = 401;
        w.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      case Mode::kServerError500:
        w.status = 500;
        w.set_content("oops", "text/plain");
        return;
      case Mode::kHugeError500:
        w.status = 500;
        w.set_content(std::string(kHugeBody, 'e'), "application/octet-stream");  // not compressed
        return;
      case Mode::kOK:
        break;
    }
    std::string token;
    {
      std::lock_guard lock(mu_);
      token = access_token_;
    }
    if (token.empty()) token = "at-" + std::to_string(n);
    std::string body = "{\"access_token\":\"" + token + "\",\"token_type\":\"Bearer\"";
    // The refresh token carries the request number even when the access token is fixed, so it
    // differs with each request.
    if (r.get_param_value("grant_type") != "client_credentials") body += ",\"refresh_token\":\"rt-" + std::to_string(n) + "\"";
    if (expires_in_ > 0) body += ",\"expires_in\":" + std::to_string(expires_in_.load());
    w.set_content(body + "}", "application/json");
  });
  // Started last, once both handlers are in place.
  srv_.Start();
}

}  // namespace ferrow::testing
