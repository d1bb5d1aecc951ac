// Service accounts and the platform's default Google credentials: a key
// signs a short-lived assertion (RS256) that the token endpoint trades for
// an access token by the JWT-bearer grant; on a Google machine the metadata
// server hands out the tokens itself.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "backend/drive/drive.h"
#include "base/encoding/base64.h"
#include "base/environ/environ.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "fs/fshttp/transport.h"
#include "lib/env/env.h"
#include "lib/file/file.h"

namespace ferrow::backend::drive {

namespace {

namespace oauth2 = lib::oauthutil::oauth2;

// The fields of a key file that the credentials need.
struct GoogleKey {
  // Selects the flow in defaultCredentialsClient; getServiceAccountClient doesn't look at it.
  std::string type;
  std::string clientEmail;
  std::string privateKey;
  std::string privateKeyID;
  // Optional: when empty, the users of the key put the configured TokenURL in its place.
  std::string tokenURI;
  // authorized_user keys.
  std::string clientID;
  std::string clientSecret;
  std::string refreshToken;
};

// parseGoogleKey reads a key file. A text that is not JSON is reported by
// the kind of fault and its byte position alone: the text is a secret.
Result<GoogleKey> parseGoogleKey(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Unexpected(errors::New("credentials are not valid JSON: syntax error at byte %d",
                                  static_cast<int64_t>(e.byte)));
  }
  if (!j.is_object()) return Unexpected(errors::New("credentials are not a JSON object"));
  // A missing field and one that isn't a string both read as empty, so "client_email": 5 counts as
  // no client_email. Which fields are required depends on the flow, so the callers check that.
  auto text_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  GoogleKey k;
  k.type = text_of("type");
  k.clientEmail = text_of("client_email");
  k.privateKey = text_of("private_key");
  k.privateKeyID = text_of("private_key_id");
  k.tokenURI = text_of("token_uri");
  k.clientID = text_of("client_id");
  k.clientSecret = text_of("client_secret");
  k.refreshToken = text_of("refresh_token");
  return k;
}

// A private key from PEM, freed with its holder.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

Result<PKey> readPrivateKey(std::string_view pem) {
  // The BIO reads straight from pem without copying it, so pem has to stay alive until BIO_free.
  // The parsed key doesn't refer to that text.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Unexpected(errors::New("out of memory reading the private key"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return Unexpected(errors::New("private key is not a PEM key"));
  // RS256 is RSA with SHA-256, so a key of another kind, such as an EC one, could not back the
  // "alg" that makeAssertion writes. The key has no holder yet at this point and must be freed by
  // hand.
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return Unexpected(errors::New("private key is not an RSA key"));
  }
  return PKey(key);
}

Result<std::string> signRS256(EVP_PKEY* key, std::string_view data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return Unexpected(errors::New("out of memory signing the assertion"));
  std::string sig;
  size_t len = 0;
  // EVP_DigestSign runs twice: with a null buffer it only reports the room needed, then it writes
  // the signature and sets len to the bytes used. A 2048-bit key gives 256 bytes. The second
  // resize trims the string to what was written.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  // Reached on success and on failure alike, which is why the steps above record ok instead of
  // returning early.
  EVP_MD_CTX_free(md);
  if (!ok) return Unexpected(errors::New("signing the assertion failed"));
  return sig;
}

// makeAssertion signs the claims of one token request of a service
// account: valid for an hour from now, for the scopes, as subject when set.
Result<std::string> makeAssertion(const GoogleKey& key, EVP_PKEY* pkey, const std::vector<std::string>& scopes,
                                  const std::string& subject, time::Time now) {
  // ordered_json keeps the fields in the order they are written here. The "kid" is added only when
  // the key file names one, so that no empty ID is sent.
  nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.privateKeyID.empty()) header["kid"] = key.privateKeyID;
  // Both times come from the one reading of the clock passed in: with iat 1000, exp is 4600.
  const int64_t iat = now.UnixSeconds();
  nlohmann::ordered_json claims = {{"iss", key.clientEmail},
                                   {"scope", strfmt::Join(scopes, " ")},
                                   {"aud", key.tokenURI},
                                   {"exp", iat + 3600},
                                   {"iat", iat}};
  if (!subject.empty()) claims["sub"] = subject;
  // The signature covers these exact encoded characters, so the same string is signed and sent;
  // dumping the JSON again after a change would invalidate it. The encoding is the URL-safe one
  // without padding, as JWT requires.
  const std::string signedPart = base64::Encode(base64::RawURLEncoding, header.dump()) + "." +
                                 base64::Encode(base64::RawURLEncoding, claims.dump());
  auto sig = signRS256(pkey, signedPart);
  if (!sig) return Unexpected(sig.error());
  return signedPart + "." + base64::Encode(base64::RawURLEncoding, *sig);
}

// serviceAccountSourceFor checks a service-account key and makes its source.
Result<std::shared_ptr<oauth2::TokenSource>> serviceAccountSourceFor(const Context& ctx, fshttp::ClientPtr base,
                                                                   GoogleKey key, std::vector<std::string> scopes,
                                                                   std::string subject) {
  // These checks and the parsing of the PEM happen before the source exists, so a bad key fails
  // while the client is being set up and not at the first token request.
  if (key.clientEmail.empty()) return Unexpected(errors::New("credentials have no client_email"));
  if (key.privateKey.empty()) return Unexpected(errors::New("credentials have no private_key"));
  // Must be filled in before the key moves into the closure: the address serves both as the "aud"
  // claim and as the place the assertion is posted to, and the two have to agree.
  if (key.tokenURI.empty()) key.tokenURI = GetEndpoints().TokenURL;
  auto pkey = readPrivateKey(key.privateKey);
  if (!pkey) return Unexpected(pkey.error());
  // Capturing a unique_ptr would make the closure move-only; with a shared_ptr its copies hold one
  // key, freed with the last of them. release() hands over ownership, and PKeyFree has to be given
  // again because the default deleter would call delete.
  std::shared_ptr<EVP_PKEY> shared(pkey->release(), PKeyFree());
  // Everything is captured by value because the closure runs after this function has returned.
  // Each run signs a new assertion with the current time, since an old one expires after an hour.
  return oauth2::FetchingSource(ctx, [ctx, base = std::move(base), key = std::move(key), shared,
                                      scopes = std::move(scopes), subject = std::move(subject)] {
    auto assertion = makeAssertion(key, shared.get(), scopes, subject, ctx.Clock().Now());
    if (!assertion) return Result<oauth2::TokenPtr>(Unexpected(assertion.error()));
    return oauth2::RetrieveTokenForm(
        ctx, *base, key.tokenURI,
        {{"grant_type", {"urn:ietf:params:oauth:grant-type:jwt-bearer"}}, {"assertion", {*assertion}}});
  });
}

// metadataSource asks the metadata server of a Google machine for tokens.
std::shared_ptr<oauth2::TokenSource> metadataSource(const Context& ctx, fshttp::ClientPtr base, std::string host,
                                                    const std::vector<std::string>& scopes) {
  std::string url = "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token";
  // Scopes are joined by commas here, unlike the spaces in the assertion's "scope" claim: a and b
  // become "a,b" before escaping. Without scopes the parameter is left out.
  if (!scopes.empty()) url += "?scopes=" + fshttp::QueryEscape(strfmt::Join(scopes, ","));
  return oauth2::FetchingSource(ctx, [ctx, base = std::move(base), url, host] {
    fshttp::Request req("GET", url);
    // An empty scheme is taken to mean that the URL could not be parsed. It is checked when a
    // token is fetched, so a bad host doesn't stop the client from being made.
    if (req.Url.Scheme.empty()) {
      return Result<oauth2::TokenPtr>(Unexpected(errors::New("bad metadata server address %q", host)));
    }
    // The metadata server refuses requests that lack this header.
    req.Header.Set("Metadata-Flavor", "Google");
    return oauth2::SendTokenRequest(ctx, *base, std::move(req));
  });
}

}  // namespace

// Takes the text of the key, not a path. The base client carries the token requests too, and is
// given to the source before the authorizer is attached. opt.Impersonate ends up as the "sub"
// claim, which is left out when empty.
Result<fshttp::ClientPtr> getServiceAccountClient(const Context& ctx, const Options& opt,
                                                  std::string_view credentials) {
  auto key = parseGoogleKey(credentials);
  if (!key) return Unexpected(errors::New("error processing credentials: %w", key.error()));
  fshttp::ClientPtr base = getClient(ctx, opt);
  auto source = serviceAccountSourceFor(ctx, base, std::move(*key), driveScopes(opt.Scope), opt.Impersonate);
  if (!source) return Unexpected(errors::New("error processing credentials: %w", source.error()));
  return base->WithAuthorizer(oauth2::Authorizer(*source));
}

// The key file takes precedence over the metadata server. Once GOOGLE_APPLICATION_CREDENTIALS is
// set and not empty, any trouble with the file is returned as an error and the metadata server
// isn't tried; an empty value counts as unset.
Result<fshttp::ClientPtr> defaultCredentialsClient(const Context& ctx, const std::vector<std::string>& scopes) {
  fshttp::ClientPtr base = fshttp::NewClient(ctx);
  if (auto path = environ::Lookup("GOOGLE_APPLICATION_CREDENTIALS"); path && !path->empty()) {
    auto file = lib::file::Open(*path);
    // A failed open is turned into a failed read, so both are reported by the one check below.
    Result<std::string> data = file ? io::ReadAll(**file) : Result<std::string>(Unexpected(file.error()));
    if (!data) return Unexpected(errors::New("reading GOOGLE_APPLICATION_CREDENTIALS: %w", data.error()));
    auto key = parseGoogleKey(*data);
    if (!key) return Unexpected(errors::New("error processing credentials: %w", key.error()));
    if (key->type == "service_account") {
      auto source = serviceAccountSourceFor(ctx, base, std::move(*key), scopes, "");
      if (!source) return Unexpected(errors::New("error processing credentials: %w", source.error()));
      return base->WithAuthorizer(oauth2::Authorizer(*source));
    }
    // A user's key has no private key to sign with; it trades its refresh token for access tokens
    // instead, so that token is required.
    if (key->type == "authorized_user") {
      if (key->refreshToken.empty()) return Unexpected(errors::New("credentials have no refresh_token"));
      oauth2::Config config;
      config.ClientID = key->clientID;
      config.ClientSecret = key->clientSecret;
      config.Endpoint.TokenURL = key->tokenURI.empty() ? GetEndpoints().TokenURL : key->tokenURI;
      config.Endpoint.Style = oauth2::AuthStyle::InParams;
      config.Scopes = scopes;
      // The seed holds no access token, only the refresh token, so one has to be fetched before
      // the first authorized request.
      auto seed = std::make_shared<oauth2::Token>();
      seed->RefreshToken = key->refreshToken;
      return base->WithAuthorizer(oauth2::Authorizer(oauth2::RefreshingSource(ctx, base, config, seed)));
    }
    return Unexpected(errors::New("unknown credentials type %q", key->type));
  }
  // The metadata server is used only when this variable names it; the code doesn't probe for one.
  if (auto host = environ::Lookup("GCE_METADATA_HOST"); host && !host->empty()) {
    auto source = metadataSource(ctx, base, *host, scopes);
    return base->WithAuthorizer(oauth2::Authorizer(source));
  }
  return Unexpected(errors::New("no default credentials found: set GOOGLE_APPLICATION_CREDENTIALS to a key file"));
}

}  // namespace ferrow::backend::drive
