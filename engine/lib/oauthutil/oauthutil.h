// OAuth access for the cloud backends: the client description, the common
// OAuth options, the stored token under the remote's "token" setting, and
// the token source that refreshes the token and writes changed tokens back.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/channel.h"
#include "base/time/clock.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fshttp/http.h"
#include "fs/option.h"
#include "lib/oauthutil/oauth2.h"

namespace ferrow::lib::oauthutil {

namespace fshttp = fs::fshttp;
using configmap = fs::config::configmap::Mapper;
using oauth2::Token;
using oauth2::TokenPtr;

// The out-of-band redirect URL: the user pastes the code.
inline constexpr std::string_view RedirectURL = "urn:ietf:wg:oauth:2.0:oob";

struct Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
  std::string AuthURL;
  std::vector<std::string> Scopes;
  std::map<std::string, std::vector<std::string>> EndpointParams;
  std::string RedirectURL;
  bool ClientCredentialFlow = false;
  oauth2::AuthStyle AuthStyle = oauth2::AuthStyle::AutoDetect;

  oauth2::Config MakeOauth2Config() const;
  oauth2::ClientCredentialsConfig MakeClientCredentialsConfig() const;
};

// The six OAuth options every OAuth backend puts first in its table.
const fs::Options& CommonOAuthOptions();

// OverrideCredentials gives a copy of config with the remote's client_id,
// client_secret, auth_url, token_url and client_credentials applied, and
// whether any of them was set.
std::pair<Config, bool> OverrideCredentials(std::string_view name, const configmap& m, const Config& config);

// Token JSON in its stored form, byte for byte.
std::string MarshalToken(const Token& t);
// UnmarshalToken reads the current form (older keys are left empty).
Result<Token> UnmarshalToken(std::string_view text);

Result<TokenPtr> GetToken(std::string_view name, configmap& m);
// PutToken stores the token's JSON under "token" when it differs from the
// stored text. A remote without a section in the configuration file keeps
// a refreshed token for this process only.
Error PutToken(std::string_view name, configmap& m, const Token& t);
// Forgets the tokens held for this process (for tests).
void ForgetHeldTokens();

// TokenSource hands out valid tokens of one remote, refreshing them.
class TokenSource : public oauth2::TokenSource {
 public:
  TokenSource(std::string_view name, configmap& m, TokenPtr token, Config config, const Context& ctx,
              fshttp::ClientPtr base);
  ~TokenSource() override;

  Result<TokenPtr> Token() override;
  void Invalidate();
  Error Expire();
  // OnExpiry gives the queue the expiry timer fires into, making the timer
  // on the first call.
  std::shared_ptr<sync::Channel<time::Time>> OnExpiry();
  // Stops the expiry timer, when there is one.
  void StopExpiryTimer();
  time::Duration timeToExpiry();

 private:
  bool reReadToken();
  void ArmTimer();

  std::mutex mu;
  std::string name;
  configmap& m;
  std::shared_ptr<oauth2::TokenSource> tokenSource;
  TokenPtr token;
  Config config;
  Context ctx;
  fshttp::ClientPtr base;
  std::shared_ptr<sync::Channel<time::Time>> expiry;
  std::optional<time::TimerId> expiryTimer;
};

// maybeWrapOAuthError turns an answer 400 or 401 of the token endpoint into
// "CODE: HINT", marked so that no retry asks again.
Error maybeWrapOAuthError(const Error& err, std::string_view name);

struct OAuthClient {
  fshttp::ClientPtr client;
  std::shared_ptr<TokenSource> ts;
};

Result<OAuthClient> NewClientWithBaseClient(const Context& ctx, std::string_view name, configmap& m,
                                            const Config& config, fshttp::ClientPtr base);
OAuthClient NewClientCredentialsClient(const Context& ctx, std::string_view name, configmap& m, const Config& config,
                                       fshttp::ClientPtr base);
Result<OAuthClient> NewClient(const Context& ctx, std::string_view name, configmap& m, const Config& config);

}  // namespace ferrow::lib::oauthutil
