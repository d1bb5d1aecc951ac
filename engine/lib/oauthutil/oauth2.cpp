/*
 * Gets OAuth 2.0 tokens from a token endpoint and keeps them usable. The grant methods build a
 * form for RetrieveToken, which picks how the client credentials travel; DoRetrieve makes the
 * request, SendTokenRequest sends it and ParseTokenAnswer turns a 2xx answer into a Token. Two
 * caching sources sit on top, each guarding its token with its own mutex and asking for a new one
 * when Token::Valid says no. Authorizer links a source to an HTTP client.
 */
#include "lib/oauthutil/oauth2.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/encoding/base64.h"
#include "base/strconv/strconv.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"

namespace ferrow::lib::oauthutil::oauth2 {

// Case does not matter, so "bearer" and "BEARER" both become "Bearer", and an empty type counts as
// Bearer too. A type not listed here goes out exactly as the server spelled it.
std::string Token::Type() const {
  std::string lower = fshttp::LowerASCII(TokenType);
  if (lower == "bearer" || lower.empty()) return "Bearer";
  if (lower == "mac") return "MAC";
  if (lower == "basic") return "Basic";
  return TokenType;
}

std::string Config::AuthCodeURL(std::string_view state, const fshttp::Values& extra) const {
  fshttp::Values v{{"response_type", {"code"}}, {"client_id", {ClientID}}};
  if (!RedirectURL.empty()) v["redirect_uri"] = {RedirectURL};
  if (!Scopes.empty()) v["scope"] = {strfmt::Join(Scopes, " ")};
  if (!state.empty()) v["state"] = {std::string(state)};
  // Runs last so that extra wins: a "scope" in extra replaces the one joined from Scopes instead
  // of adding a second.
  for (const auto& [k, vals] : extra) v[k] = vals;
  std::string url = Endpoint.AuthURL;
  url += url.find('?') == std::string::npos ? "?" : "&";
  return url + fshttp::EncodeValues(v);
}

namespace {

// The longest lifetime the expiry arithmetic takes: about a century. A
// longer expires_in (a server's error, or a hostile one) means this.
constexpr int64_t kMaxLifetimeSeconds = 100LL * 365 * 24 * 60 * 60;

// An expires_in text as a count of seconds; a number too large for 64 bits
// is the largest one, anything else that is no integer is 0.
int64_t ExpiresInText(std::string_view text) {
  if (auto n = strconv::ParseInt(text)) return *n;
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  // The empty check matters because all_of is true for an empty range: without it a missing
  // expires_in would read as the largest lifetime. "+99999999999999999999" loses its sign, is all
  // digits and gives the 64-bit maximum; "1h" gives 0.
  const bool all_digits = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  return all_digits ? std::numeric_limits<int64_t>::max() : 0;
}

Result<TokenPtr> ParseTokenAnswer(const fshttp::Response& resp, const std::string& body, time::Time now) {
  auto tok = std::make_shared<Token>();
  std::string ct = fshttp::LowerASCII(resp.Header.Get("Content-Type"));
  int64_t expires = 0;
  if (ct.starts_with("application/x-www-form-urlencoded") || ct.starts_with("text/plain")) {
    auto v = fshttp::ParseQuery(body);
    if (!v) return Unexpected(errors::New("oauth2: cannot parse response: %w", v.error()));
    auto first = [&](const char* k) { return v->contains(k) ? (*v)[k].front() : std::string(); };
    tok->AccessToken = first("access_token");
    tok->TokenType = first("token_type");
    tok->RefreshToken = first("refresh_token");
    expires = ExpiresInText(first("expires_in"));
  } else {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Unexpected(errors::New("oauth2: cannot parse json"));
    auto text = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    tok->AccessToken = text("access_token");
    tok->TokenType = text("token_type");
    tok->RefreshToken = text("refresh_token");
    if (auto it = j.find("expires_in"); it != j.end()) {
      // The JSON library stores a non-negative integer as unsigned, so a value above the signed
      // maximum is clamped before the cast could turn it negative. A fraction such as 3600.5
      // matches no branch and leaves expires at 0.
      if (it->is_number_unsigned()) {
        expires = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
      } else if (it->is_number_integer()) {
        expires = it->get<int64_t>();
      }
      if (it->is_string()) expires = ExpiresInText(it->get<std::string>());
    }
  }
  // A zero, negative or unreadable lifetime leaves Expiry at the zero time, which Valid takes as a
  // token that does not expire. Expiry uses the capped lifetime, while ExpiresIn keeps the number
  // before the cap.
  if (expires > 0) {
    tok->Expiry = now.Add(std::min(expires, kMaxLifetimeSeconds) * time::Second);
    tok->ExpiresIn = expires;
  }
  // A 2xx status alone is no success: an endpoint can answer 200 with an error object, and that
  // ends here.
  if (tok->AccessToken.empty()) return Unexpected(errors::New("oauth2: server response missing access_token"));
  return tok;
}

// Makes one request with the credentials in one place only. form is a copy, so the edits below do
// not reach RetrieveToken, which may need it for a second try.
Result<TokenPtr> DoRetrieve(const Context& ctx, fshttp::Client& client, std::string_view token_url,
                            std::string_view id, std::string_view secret, fshttp::Values form, bool in_header) {
  if (in_header) {
    form.erase("client_id");
    form.erase("client_secret");
  } else {
    form["client_id"] = {std::string(id)};
    if (!secret.empty()) form["client_secret"] = {std::string(secret)};
  }
  fshttp::Request req("POST", token_url);
  if (req.Url.Scheme.empty()) return Unexpected(errors::New("oauth2: bad token URL %q", fshttp::RedactURL(token_url)));
  std::string body = fshttp::EncodeValues(form);
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  if (in_header) {
    // Id and secret are form-escaped before they are joined, as OAuth 2.0 asks for Basic
    // credentials, so a colon inside the id cannot be taken for the separator.
    req.Header.Set("Authorization",
                   "Basic " + base64::Encode(base64::StdEncoding,
                                             fshttp::QueryEscape(id) + ":" + fshttp::QueryEscape(secret)));
  }
  req.ContentLength = static_cast<int64_t>(body.size());
  req.Body = std::make_shared<io::StringReader>(body);
  return SendTokenRequest(ctx, client, std::move(req));
}

}  // namespace

Result<TokenPtr> RetrieveTokenForm(const Context& ctx, fshttp::Client& client, std::string_view token_url,
                                   const fshttp::Values& form) {
  fshttp::Request req("POST", token_url);
  if (req.Url.Scheme.empty()) return Unexpected(errors::New("oauth2: bad token URL %q", fshttp::RedactURL(token_url)));
  std::string body = fshttp::EncodeValues(form);
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.ContentLength = static_cast<int64_t>(body.size());
  req.Body = std::make_shared<io::StringReader>(body);
  return SendTokenRequest(ctx, client, std::move(req));
}

Result<TokenPtr> SendTokenRequest(const Context& ctx, fshttp::Client& client, fshttp::Request req) {
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return Unexpected(errors::New("oauth2: cannot fetch token: %w", resp.error()));
  const int code = (*resp)->StatusCode;
  const bool failed = code < 200 || code > 299;
  Result<std::string> text;
  if (failed) {
    // An error answer goes into the error text: only its start is read.
    text = fshttp::ReadErrorBody(**resp);
  } else {
    text = io::ReadAll(*(*resp)->Body);
    (void)(*resp)->Body->Close();
  }
  if (!text) return Unexpected(errors::New("oauth2: cannot fetch token: %w", text.error()));
  // A non-2xx answer becomes a RetrieveError, the type by which RetrieveToken decides on a second
  // try; transport and read failures stay plain errors.
  if (failed) return Unexpected(errors::Make<RetrieveError>(code, (*resp)->Status, *text));
  // The clock is read after the body has arrived, so the lifetime counts from receipt.
  return ParseTokenAnswer(**resp, *text, ctx.Clock().Now());
}

// AutoDetect costs up to two requests and remembers nothing between calls. A 401 to the header
// form, or another non-2xx status, leads to a second POST with the credentials in the body; a
// network failure or an unreadable answer is returned at once.
Result<TokenPtr> RetrieveToken(const Context& ctx, fshttp::Client& client, std::string_view token_url,
                               std::string_view client_id, std::string_view client_secret, fshttp::Values form,
                               AuthStyle style) {
  if (style == AuthStyle::InParams) return DoRetrieve(ctx, client, token_url, client_id, client_secret, form, false);
  auto first = DoRetrieve(ctx, client, token_url, client_id, client_secret, form, true);
  if (first || style == AuthStyle::InHeader || !As<RetrieveError>(first.error())) return first;
  // Found out automatically: a refused header form is tried in the parameters.
  return DoRetrieve(ctx, client, token_url, client_id, client_secret, std::move(form), false);
}

Result<TokenPtr> Config::Exchange(const Context& ctx, fshttp::Client& client, std::string_view code) const {
  fshttp::Values form{{"grant_type", {"authorization_code"}}, {"code", {std::string(code)}}};
  // The token request repeats the redirect_uri that AuthCodeURL sent, since OAuth 2.0 requires the
  // two to match.
  if (!RedirectURL.empty()) form["redirect_uri"] = {RedirectURL};
  return RetrieveToken(ctx, client, Endpoint.TokenURL, ClientID, ClientSecret, form, Endpoint.Style);
}

Result<TokenPtr> Config::Refresh(const Context& ctx, fshttp::Client& client, std::string_view refresh_token) const {
  fshttp::Values form{{"grant_type", {"refresh_token"}}, {"refresh_token", {std::string(refresh_token)}}};
  return RetrieveToken(ctx, client, Endpoint.TokenURL, ClientID, ClientSecret, form, Endpoint.Style);
}

Result<TokenPtr> ClientCredentialsConfig::Token(const Context& ctx, fshttp::Client& client) const {
  fshttp::Values form{{"grant_type", {"client_credentials"}}};
  if (!Scopes.empty()) form["scope"] = {strfmt::Join(Scopes, " ")};
  return RetrieveToken(ctx, client, TokenURL, ClientID, ClientSecret, form, Style);
}

namespace {

// Caches one token and renews it with its refresh token. The seed may be null or expired; it is
// shared with the caller rather than copied, so a change made through the caller's pointer is seen
// here too.
class Refreshing : public TokenSource {
 public:
  Refreshing(const Context& ctx, fshttp::ClientPtr client, Config config, TokenPtr seed)
      : ctx_(ctx), client_(std::move(client)), config_(std::move(config)), token_(std::move(seed)) {}
  Result<TokenPtr> Token() override {
    // Held across the network call: callers that arrive during a refresh wait, then find the new
    // token valid instead of spending the refresh token again.
    std::lock_guard lock(mu_);
    if (token_ && token_->Valid(ctx_.Clock().Now())) return token_;
    std::string refresh = token_ ? token_->RefreshToken : "";
    if (refresh.empty()) return Unexpected(errors::New("oauth2: token expired and refresh token is not set"));
    auto fresh = config_.Refresh(ctx_, *client_, refresh);
    if (!fresh) return fresh;
    // The endpoint may leave the refresh token out when the old one stays good. Without this copy
    // the next expiry would end in the "not set" error above.
    if ((*fresh)->RefreshToken.empty()) (*fresh)->RefreshToken = refresh;
    token_ = *fresh;
    return token_;
  }

 private:
  std::mutex mu_;
  Context ctx_;
  fshttp::ClientPtr client_;
  Config config_;
  TokenPtr token_;
};

// Keeps what fetch gives until it is no longer valid.
class Fetching : public TokenSource {
 public:
  Fetching(const Context& ctx, std::function<Result<TokenPtr>()> fetch) : ctx_(ctx), fetch_(std::move(fetch)) {}
  Result<TokenPtr> Token() override {
    std::lock_guard lock(mu_);
    if (token_ && token_->Valid(ctx_.Clock().Now())) return token_;
    auto fresh = fetch_();
    if (!fresh) return fresh;
    token_ = *fresh;
    return token_;
  }

 private:
  std::mutex mu_;
  Context ctx_;
  std::function<Result<TokenPtr>()> fetch_;
  TokenPtr token_;
};

}  // namespace

std::shared_ptr<TokenSource> RefreshingSource(const Context& ctx, fshttp::ClientPtr client, Config config,
                                              TokenPtr seed) {
  return std::make_shared<Refreshing>(ctx, std::move(client), std::move(config), std::move(seed));
}

std::shared_ptr<TokenSource> FetchingSource(const Context& ctx, std::function<Result<TokenPtr>()> fetch) {
  return std::make_shared<Fetching>(ctx, std::move(fetch));
}

std::shared_ptr<TokenSource> ClientCredentialsSource(const Context& ctx, fshttp::ClientPtr client,
                                                     ClientCredentialsConfig config) {
  return FetchingSource(ctx, [ctx, client = std::move(client), config = std::move(config)] {
    return config.Token(ctx, *client);
  });
}

fshttp::AuthorizeFn Authorizer(std::shared_ptr<TokenSource> source) {
  return [source = std::move(source)](fshttp::Request& req) -> Error {
    // Asked anew for each request, so a token renewed in between is picked up. An error from the
    // source is returned and no header is set.
    auto tok = source->Token();
    if (!tok) return tok.error();
    req.Header.Set("Authorization", (*tok)->Type() + " " + (*tok)->AccessToken);
    return {};
  };
}

}  // namespace ferrow::lib::oauthutil::oauth2
