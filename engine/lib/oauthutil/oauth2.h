// The OAuth 2.0 client: tokens, the authorisation-code, refresh and
// client-credentials grants over the engine's HTTP client, and the HTTP
// client that signs every request with a token.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/time.h"
#include "fs/fshttp/http.h"

namespace ferrow::lib::oauthutil::oauth2 {

namespace fshttp = fs::fshttp;

// How the client credentials reach the token endpoint.
enum class AuthStyle { AutoDetect = 0, InParams = 1, InHeader = 2 };

// The margin before its expiry at which a token stops being valid.
inline constexpr time::Duration kExpiryDelta{10 * time::Second};

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  time::Time Expiry;  // the zero time for none
  int64_t ExpiresIn = 0;

  bool HasExpiry() const { return !Expiry.Equal(time::Time()); }
  // Valid: an access token, and no expiry or one more than 10 s ahead.
  bool Valid(time::Time now) const {
    return !AccessToken.empty() && (!HasExpiry() || Expiry.Sub(now) > kExpiryDelta);
  }
  // Type gives the type as the Authorization header writes it.
  std::string Type() const;
};
using TokenPtr = std::shared_ptr<Token>;

// RetrieveError is a token request that the endpoint answered with an
// error status.
class RetrieveError : public ErrorNode {
 public:
  RetrieveError(int status, std::string status_text, std::string body)
      : StatusCode(status), Status(std::move(status_text)), Body(std::move(body)) {}
  std::string Message() const override {
    return "oauth2: cannot fetch token: " + Status + "\nResponse: " + fshttp::ErrorBodyText(Body);
  }
  std::string_view TypeName() const override { return "*oauth2.RetrieveError"; }
  int StatusCode;
  std::string Status;
  std::string Body;
};

struct AuthEndpoint {
  std::string AuthURL;
  std::string TokenURL;
  AuthStyle Style = AuthStyle::AutoDetect;
};

// Config is an authorisation-code client.
struct Config {
  std::string ClientID;
  std::string ClientSecret;
  AuthEndpoint Endpoint;
  std::string RedirectURL;
  std::vector<std::string> Scopes;

  // AuthCodeURL gives the provider's page for the user, with state and
  // the extra parameters.
  std::string AuthCodeURL(std::string_view state, const fshttp::Values& extra = {}) const;
  // Exchange trades an authorisation code for a token.
  Result<TokenPtr> Exchange(const Context& ctx, fshttp::Client& client, std::string_view code) const;
  // Refresh gets a new token with a refresh token.
  Result<TokenPtr> Refresh(const Context& ctx, fshttp::Client& client, std::string_view refresh_token) const;
};

// ClientCredentialsConfig is a client-credentials client.
struct ClientCredentialsConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  AuthStyle Style = AuthStyle::AutoDetect;

  Result<TokenPtr> Token(const Context& ctx, fshttp::Client& client) const;
};

// TokenSource hands out tokens.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<TokenPtr> Token() = 0;
};

// A source that refreshes its token with the refresh token when it is not
// valid, keeping the old refresh token when the answer has none.
std::shared_ptr<TokenSource> RefreshingSource(const Context& ctx, fshttp::ClientPtr client, Config config,
                                              TokenPtr seed);
// A source that keeps the token fetch gives until it is no longer valid,
// then asks fetch again (one caller at a time).
std::shared_ptr<TokenSource> FetchingSource(const Context& ctx, std::function<Result<TokenPtr>()> fetch);
// A source that gets tokens with the client-credentials grant.
std::shared_ptr<TokenSource> ClientCredentialsSource(const Context& ctx, fshttp::ClientPtr client,
                                                     ClientCredentialsConfig config);

// Token requests: the form posted to the endpoint with the credentials as
// the style says, and the answer read as JSON or a form.
Result<TokenPtr> RetrieveToken(const Context& ctx, fshttp::Client& client, std::string_view token_url,
                               std::string_view client_id, std::string_view client_secret, fshttp::Values form,
                               AuthStyle style);

// RetrieveTokenForm posts form as it is (no client credentials added), as
// the JWT-bearer grant wants; SendTokenRequest sends a prepared token
// request and reads the answer as RetrieveToken does.
Result<TokenPtr> RetrieveTokenForm(const Context& ctx, fshttp::Client& client, std::string_view token_url,
                                   const fshttp::Values& form);
Result<TokenPtr> SendTokenRequest(const Context& ctx, fshttp::Client& client, fshttp::Request req);

// Authorizer sets "Authorization: TYPE TOKEN" from the source on the
// request a caller gives a client (fshttp::Client::WithAuthorizer); the
// client's redirect rules keep the token with the origin it was set for.
fshttp::AuthorizeFn Authorizer(std::shared_ptr<TokenSource> source);

}  // namespace ferrow::lib::oauthutil::oauth2
