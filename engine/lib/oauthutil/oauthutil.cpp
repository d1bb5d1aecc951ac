/*
 * Ties the OAuth client to a remote's settings, so that tokens are loaded, renewed and stored as
 * requests need them. NewClient applies the overrides, loads the stored token and returns an HTTP
 * client whose requests ask a TokenSource for the header. TokenSource::Token tries memory, then
 * storage, then the token endpoint, and stores what changed. Tokens are stored as JSON text, in
 * the settings or, for a remote with no config section, in heldTokens under heldMu.
 */
#include "lib/oauthutil/oauthutil.h"

#include <nlohmann/json.hpp>

#include "base/encoding/jsontext.h"
#include "base/strconv/strconv.h"
#include "base/strfmt/format.h"
#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/transport.h"
#include "fs/log.h"
#include "fs/newfs.h"

namespace ferrow::lib::oauthutil {

namespace {

constexpr int kMaxTries = 5;
// The wait reported for a token with no expiry, about 95 years. In nanoseconds it is 3e18, which
// still fits the signed 64-bit limit of about 9.2e18.
constexpr time::Duration kNoExpiry{3000000000LL * time::Second.Nanoseconds()};

// Tokens refreshed for remotes that have no section in the configuration
// file: held for this process, never written to disk.
std::mutex heldMu;
std::map<std::string, std::string, std::less<>> heldTokens;

// A held token hides the one in the settings until ForgetHeldTokens. The inner scope frees heldMu
// before m.Get runs.
std::optional<std::string> StoredToken(std::string_view name, const configmap& m) {
  {
    std::lock_guard lock(heldMu);
    if (auto it = heldTokens.find(name); it != heldTokens.end()) return it->second;
  }
  return m.Get("token");
}

Result<time::Time> ParseExpiry(const std::string& text) {
  auto t = time::Parse(time::kRFC3339Nano, text);
  if (t) return t;
  return Unexpected(errors::New("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", text));
}

}  // namespace

oauth2::Config Config::MakeOauth2Config() const {
  oauth2::Config c;
  c.ClientID = ClientID;
  c.ClientSecret = ClientSecret;
  c.RedirectURL = RedirectURL;
  c.Scopes = Scopes;
  c.Endpoint = {AuthURL, TokenURL, AuthStyle};
  return c;
}

oauth2::ClientCredentialsConfig Config::MakeClientCredentialsConfig() const {
  oauth2::ClientCredentialsConfig c;
  c.ClientID = ClientID;
  c.ClientSecret = ClientSecret;
  c.Scopes = Scopes;
  c.TokenURL = TokenURL;
  c.Style = AuthStyle;
  return c;
}

const fs::Options& CommonOAuthOptions() {
  static const fs::Options kOptions = [] {
    fs::Options o;
    auto text = [](std::string name, std::string help, bool advanced, bool sensitive) {
      fs::Option opt;
      opt.Name = std::move(name);
      opt.Help = std::move(help);
      opt.Advanced = advanced;
      opt.Sensitive = sensitive;
      return opt;
    };
    o.push_back(text("client_id", "OAuth Client Id.\n\nLeave blank normally.", false, true));
    o.push_back(text("client_secret", "OAuth Client Secret.\n\nLeave blank normally.", false, true));
    o.push_back(text("token", "OAuth Access Token as a JSON blob.", true, true));
    o.push_back(text("auth_url", "Auth server URL.\n\nLeave blank to use the provider defaults.", true, false));
    o.push_back(text("token_url", "Token server url.\n\nLeave blank to use the provider defaults.", true, false));
    fs::Option cc = text("client_credentials",
                         "Use client credentials OAuth flow.\n\nThis will use the OAUTH2 client Credentials Flow as "
                         "described in RFC 6749.\n\nNote that this option is NOT supported by all backends.",
                         true, false);
    cc.Default = fs::AnyValue::Of(false);
    o.push_back(std::move(cc));
    return o;
  }();
  return kOptions;
}

// An empty setting counts as unset. The flag says that a setting was present, not that it differs:
// a client_id equal to the one in config still gives true.
std::pair<Config, bool> OverrideCredentials(std::string_view name, const configmap& m, const Config& config) {
  (void)name;
  Config out = config;
  bool changed = false;
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto v = m.Get(key);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  if (auto v = get("client_id")) {
    out.ClientID = *v;
    // The old secret belongs to the old id and must not be sent with the new one. client_secret is
    // read after this, so a secret given in the settings is kept.
    out.ClientSecret.clear();
    changed = true;
  }
  if (auto v = get("client_secret")) {
    out.ClientSecret = *v;
    changed = true;
  }
  if (auto v = get("auth_url")) {
    out.AuthURL = *v;
    changed = true;
  }
  if (auto v = get("token_url")) {
    out.TokenURL = *v;
    changed = true;
  }
  if (auto v = get("client_credentials")) {
    auto b = strconv::ParseBool(*v);
    if (b) {
      out.ClientCredentialFlow = *b;
    } else {
      fs::Errorf(nullptr, "Invalid setting for %q: %v", "client_credentials", b.error());
    }
    changed = true;
  }
  return {out, changed};
}

// The field order is fixed because PutToken compares texts to see whether a token changed. The
// expiry is written even when it is the zero time; other empty or zero fields, except the access
// token, are left out.
std::string MarshalToken(const Token& t) {
  std::string out = "{\"access_token\":";
  jsontext::AppendJSONString(out, t.AccessToken, jsontext::Style::kMarshal);
  if (!t.TokenType.empty()) {
    out += ",\"token_type\":";
    jsontext::AppendJSONString(out, t.TokenType, jsontext::Style::kMarshal);
  }
  if (!t.RefreshToken.empty()) {
    out += ",\"refresh_token\":";
    jsontext::AppendJSONString(out, t.RefreshToken, jsontext::Style::kMarshal);
  }
  out += ",\"expiry\":\"" + t.Expiry.Format(time::kRFC3339Nano) + "\"";
  if (t.ExpiresIn != 0) out += strfmt::Sprintf(",\"expires_in\":%d", t.ExpiresIn);
  out += "}";
  return out;
}

namespace {

Result<nlohmann::json> ParseObject(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Unexpected(errors::New("invalid token JSON"));
  if (!j.is_object()) return Unexpected(errors::New("json: cannot unmarshal token: not an object"));
  return j;
}

std::string TextField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Missing fields stay empty and are no error, which lets GetToken notice the older form. An expiry
// text that does not parse fails the whole token.
Result<Token> UnmarshalToken(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Unexpected(j.error());
  Token t;
  t.AccessToken = TextField(*j, "access_token");
  t.TokenType = TextField(*j, "token_type");
  t.RefreshToken = TextField(*j, "refresh_token");
  if (auto it = j->find("expiry"); it != j->end() && it->is_string()) {
    auto e = ParseExpiry(it->get<std::string>());
    if (!e) return Unexpected(e.error());
    t.Expiry = *e;
  }
  if (auto it = j->find("expires_in"); it != j->end() && it->is_number_integer()) t.ExpiresIn = it->get<int64_t>();
  return t;
}

Result<TokenPtr> GetToken(std::string_view name, configmap& m) {
  auto text = StoredToken(name, m);
  if (!text || text->empty()) {
    return Unexpected(errors::New("empty token found - please run \"ferrow config reconnect %s:\"", name));
  }
  auto t = UnmarshalToken(*text);
  if (!t) return Unexpected(t.error());
  if (t->AccessToken.empty()) {
    // The older form.
    auto j = ParseObject(*text);
    if (!j) return Unexpected(j.error());
    t->AccessToken = TextField(*j, "AccessToken");
    t->RefreshToken = TextField(*j, "RefreshToken");
    t->Expiry = time::Time();
    if (auto it = j->find("Expiry"); it != j->end() && it->is_string()) {
      auto e = ParseExpiry(it->get<std::string>());
      if (!e) return Unexpected(e.error());
      t->Expiry = *e;
    }
    // Stored again with the lower-case keys, so the next read no longer comes this way.
    if (Error err = PutToken(name, m, *t)) return Unexpected(err);
  }
  return std::make_shared<Token>(*t);
}

Error PutToken(std::string_view name, configmap& m, const Token& t) {
  std::string text = MarshalToken(t);
  // An unchanged token causes no write. StoredToken takes heldMu itself, so the lock further down
  // may only be taken after it returns; taking it earlier would deadlock.
  if (auto old = StoredToken(name, m); old && *old == text) return {};
  // A remote with overridden settings saves into its own section: the
  // name without the settings suffix.
  if (fs::FileHasSectionHook(fs::BaseName(name))) {
    m.Set("token", text);
    fs::Debugf(std::string(name), "Saved new token in config file");
  } else {
    std::lock_guard lock(heldMu);
    heldTokens[std::string(name)] = text;
    fs::Debugf(std::string(name), "Kept new token for this run only: the remote has no section in the config file");
  }
  return {};
}

void ForgetHeldTokens() {
  std::lock_guard lock(heldMu);
  heldTokens.clear();
}

// Turns a 400 or 401 from the token endpoint into a no-retry error with a hint and gives other
// errors back unchanged, which is how TokenSource::Token tells them apart. A 400 with error
// "invalid_grant" gets the "maybe token expired?" hint, while a 503 passes through and is tried
// again.
Error maybeWrapOAuthError(const Error& err, std::string_view name) {
  const auto* re = dynamic_cast<const oauth2::RetrieveError*>(err.Node());
  if (!re || (re->StatusCode != 400 && re->StatusCode != 401)) return err;
  fs::Debugf(std::string(name), "got fatal oauth error: %v", err);
  auto j = nlohmann::json::parse(re->Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fs::fserrors::NoRetryError(errors::New(
        "(can't decode error info) - try refreshing token with \"ferrow config reconnect %s:\"", name));
  }
  std::string code = TextField(j, "error");
  std::string hint;
  if (code == "invalid_client" || code == "unauthorized_client" || code == "unsupported_grant_type" ||
      code == "invalid_scope") {
    hint = "if you're using your own client id/secret, make sure they're properly set up following the docs";
  } else {
    hint = strfmt::Sprintf("maybe token expired? - try refreshing with \"ferrow config reconnect %s:\"", name);
  }
  return fs::fserrors::NoRetryError(errors::New("%s: %s", code, hint));
}

TokenSource::TokenSource(std::string_view n, configmap& settings, TokenPtr t, Config c, const Context& context,
                         fshttp::ClientPtr b)
    : name(n), m(settings), token(std::move(t)), config(std::move(c)), ctx(context), base(std::move(b)) {}

TokenSource::~TokenSource() { StopExpiryTimer(); }

// Call with mu held. Takes the stored token if it is valid or if its refresh token differs from
// the one in memory, even when expired: with "r1" in memory and an expired token with "r2" in
// storage, the next refresh uses "r2".
bool TokenSource::reReadToken() {
  auto text = StoredToken(name, m);
  if (!text || text->empty()) {
    fs::Debugf(name, "Failed to read token out of config file");
    return false;
  }
  auto t = UnmarshalToken(*text);
  if (!t) {
    fs::Debugf(name, "Failed to parse token out of config file: %v", t.error());
    return false;
  }
  bool adopt = false;
  if (t->Valid(ctx.Clock().Now())) {
    fs::Debugf(name, "Loaded fresh token from config file");
    adopt = true;
  } else {
    fs::Debugf(name, "Loaded invalid token from config file - ignoring");
  }
  if (!t->RefreshToken.empty() && (!token || t->RefreshToken != token->RefreshToken)) {
    fs::Debugf(name, "Loaded new refresh token from config file");
    adopt = true;
  }
  if (adopt) {
    token = std::make_shared<oauth2::Token>(*t);
    // The old source was seeded with the replaced token; Token builds a new one from the adopted
    // token.
    tokenSource.reset();
  }
  return adopt;
}

Result<TokenPtr> TokenSource::Token() {
  std::lock_guard lock(mu);
  // Callers get a copy, because Invalidate and Expire change the held token in place.
  if (token && token->Valid(ctx.Clock().Now())) return std::make_shared<oauth2::Token>(*token);
  bool adopted = false;
  Result<TokenPtr> got = Unexpected(Error());
  Error failure;
  for (int attempt = 1; attempt <= kMaxTries; ++attempt) {
    // Checked on each attempt, so a valid token that reaches storage while this loop waits is
    // found.
    if (!token || !token->Valid(ctx.Clock().Now())) {
      if (reReadToken()) {
        adopted = true;
      } else if (!config.ClientCredentialFlow && (!token || token->RefreshToken.empty())) {
        return Unexpected(fs::fserrors::FatalError(errors::New(
            "token expired and there's no refresh token - manually refresh with \"ferrow config reconnect %s:\"",
            name)));
      }
    }
    if (!tokenSource) {
      if (config.ClientCredentialFlow) {
        tokenSource = oauth2::ClientCredentialsSource(ctx, base, config.MakeClientCredentialsConfig());
      } else {
        // The source shares this token object. A valid token that was just adopted comes straight
        // back without a request, and a change by Invalidate or Expire is seen there too.
        tokenSource = oauth2::RefreshingSource(ctx, base, config.MakeOauth2Config(), token);
      }
    }
    got = tokenSource->Token();
    if (got) break;
    Error err = got.error();
    Error wrapped = maybeWrapOAuthError(err, name);
    // A different error back means a refusal that a retry would not cure, so the remaining tries
    // are skipped.
    if (wrapped != err) {
      failure = wrapped;
      break;
    }
    failure = err;
    fs::Debugf(name, "Token refresh failed try %d/%d: %v", attempt, kMaxTries, err);
    (void)time::Sleep(ctx, time::Second);
  }
  if (!got) return Unexpected(errors::New("couldn't fetch token: %w", failure));
  TokenPtr fresh = *got;
  // An adopted token counts as changed even though it may equal what the source returned, since
  // the timer must follow its expiry; PutToken skips the write when the stored text is the same.
  bool changed = adopted || !token || fresh->AccessToken != token->AccessToken ||
                 fresh->RefreshToken != token->RefreshToken || !(fresh->Expiry == token->Expiry);
  token = fresh;
  if (changed) {
    if (expiryTimer) ArmTimer();
    if (Error err = PutToken(name, m, *token)) return Unexpected(errors::New("couldn't store token: %w", err));
  }
  return std::make_shared<oauth2::Token>(*token);
}

// Clears the field in the shared object instead of dropping the token, so the refresh token stays
// available and the refreshing source also sees the token as not valid.
void TokenSource::Invalidate() {
  std::lock_guard lock(mu);
  if (token) token->AccessToken.clear();
}

Error TokenSource::Expire() {
  std::lock_guard lock(mu);
  if (!token) return {};
  token->Expiry = ctx.Clock().Now().Add(-time::Hour);
  auto stored = GetToken(name, m);
  if (!stored) return stored.error();
  // Stored only if storage holds the same access token, so that a different, possibly newer one is
  // not overwritten. Without this write reReadToken could load the still-valid stored copy back.
  if ((*stored)->AccessToken == token->AccessToken) return PutToken(name, m, *token);
  return {};
}

// Call with mu held. No token gives 0, so a timer armed with it is due at once; an expiry already
// past gives a negative wait.
time::Duration TokenSource::timeToExpiry() {
  if (!token) return time::Duration(0);
  if (!token->HasExpiry()) return kNoExpiry;
  return ctx.Clock().Until(token->Expiry);
}

void TokenSource::ArmTimer() {
  time::Clock& clock = ctx.Clock();
  if (expiryTimer) clock.StopTimer(*expiryTimer);
  // The callback holds the channel itself and not this object, so it needs neither mu nor a living
  // TokenSource.
  auto ch = expiry;
  expiryTimer = clock.AfterFunc(timeToExpiry(), [ch, &clock] {
    time::Time now = clock.Now();
    (void)ch->TrySend(now);
  });
}

std::shared_ptr<sync::Channel<time::Time>> TokenSource::OnExpiry() {
  std::lock_guard lock(mu);
  if (!expiry) {
    // One slot is enough, since an unread signal already tells the reader of an expiry. Later
    // calls return this same channel.
    expiry = std::make_shared<sync::Channel<time::Time>>(1);
    ArmTimer();
  }
  return expiry;
}

void TokenSource::StopExpiryTimer() {
  std::lock_guard lock(mu);
  if (expiryTimer) ctx.Clock().StopTimer(*expiryTimer);
}

Result<OAuthClient> NewClientWithBaseClient(const Context& ctx, std::string_view name, configmap& m,
                                            const Config& config, fshttp::ClientPtr base) {
  Config effective = OverrideCredentials(name, m, config).first;
  TokenPtr token;
  // Without a readable token this fails, unless the client-credentials flow is on, where the first
  // request fetches one. The flag is read after the overrides.
  if (auto t = GetToken(name, m)) {
    token = *t;
  } else if (!effective.ClientCredentialFlow) {
    return Unexpected(t.error());
  }
  auto ts = std::make_shared<TokenSource>(name, m, token, effective, ctx, base);
  auto client = base->WithAuthorizer(oauth2::Authorizer(ts));
  return OAuthClient{client, ts};
}

OAuthClient NewClientCredentialsClient(const Context& ctx, std::string_view name, configmap& m, const Config& config,
                                       fshttp::ClientPtr base) {
  Config effective = OverrideCredentials(name, m, config).first;
  TokenPtr token;
  // A failure to load is ignored, since this grant can obtain a token from id and secret alone.
  if (auto t = GetToken(name, m)) token = *t;
  auto ts = std::make_shared<TokenSource>(name, m, token, effective, ctx, base);
  auto client = base->WithAuthorizer(oauth2::Authorizer(ts));
  return OAuthClient{client, ts};
}

Result<OAuthClient> NewClient(const Context& ctx, std::string_view name, configmap& m, const Config& config) {
  auto base = fshttp::NewClient(ctx);
  // Looks at the flag before the overrides. A flow turned on only in the settings goes through
  // NewClientWithBaseClient, which allows for a missing token as well.
  if (config.ClientCredentialFlow) return NewClientCredentialsClient(ctx, name, m, config, base);
  return NewClientWithBaseClient(ctx, name, m, config, base);
}

}  // namespace ferrow::lib::oauthutil
