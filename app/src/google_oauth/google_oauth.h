// Signing a user in to Google in the browser: PKCE (S256), a loopback
// redirect to a one-shot server on 127.0.0.1, the code exchanged for
// tokens, and the account's label from the Drive "about" call.
#pragma once

#include <QtCore/QFuture>
#include <QtNetwork/QSslCertificate>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/config/google_client.h"
#include "src/core/models/datetime.h"

class QNetworkAccessManager;

namespace pellumar {

struct GoogleTokens {
  std::string accessToken;
  std::string refreshToken;
  DateTime expiry;
};

struct PkcePair {
  std::string verifier;
  std::string challenge;

  // A verifier of 48 random bytes (64 characters) and its challenge.
  static PkcePair generate();
  // URL-safe base64 without "=" of the verifier's SHA-256.
  static std::string challengeFor(std::string_view verifier);
};

// Opens a URL in the user's browser; fails when it cannot.
using BrowserOpener = std::function<QFuture<void>(std::string url)>;

// Google's published endpoints, and the waits of a sign-in. Tests point the
// hosts at loopback and shorten the waits; the app uses the defaults.
struct SignInSettings {
  std::string authHost = "https://accounts.google.com";    // "/o/oauth2/v2/auth"
  std::string tokenHost = "https://oauth2.googleapis.com";  // "/token"
  std::string apiHost = "https://www.googleapis.com";       // "/drive/v3/about"
  // The wait for the browser's redirect, started again after each request
  // answered with 404.
  std::chrono::milliseconds redirectWait = std::chrono::minutes(5);
  // A loopback connection that sends nothing for this long is closed.
  std::chrono::milliseconds idleConnection = std::chrono::seconds(10);
  std::chrono::milliseconds exchangeTimeout = std::chrono::minutes(5);
  std::chrono::milliseconds aboutTimeout = std::chrono::seconds(60);
  // Certificate authorities trusted beside the system's (tests only).
  QList<QSslCertificate> extraCaCertificates;
};

// Google's API scope prefix; the app asks for per-file Drive access.
inline constexpr std::string_view kDriveFileScope = "https://www.googleapis.com/auth/drive.file";

// The largest request line with headers the loopback server reads.
inline constexpr size_t kMaxRedirectRequest = 8 * 1024;

inline constexpr char kSignInTimedOut[] = "Google sign-in timed out after 5 minutes.";

// The tokens of a token endpoint's reply body, the expiry counted from
// `now`. Fails with a StateError for an error reply or a reply without
// refresh token, with a FormatException for a body that is not a reply.
GoogleTokens parseTokenResponse(std::string_view body, DateTime now);

class GoogleSignIn {
 public:
  explicit GoogleSignIn(SignInSettings settings = {});
  ~GoogleSignIn();
  GoogleSignIn(const GoogleSignIn&) = delete;
  GoogleSignIn& operator=(const GoogleSignIn&) = delete;

  const SignInSettings& settings() const { return settings_; }

  // The authorization URL with its nine query parameters in order.
  std::string buildAuthUrl(std::string_view challenge, std::string_view redirectUri, std::string_view state) const;

  // The whole sign-in, on the calling thread's event loop. Fails with the
  // sentences of the sign-in (state errors), the opener's own failure, or
  // the network's.
  QFuture<GoogleTokens> signInWithGoogle(GoogleClient client, BrowserOpener open);

  // The account's e-mail address, else its display name, else
  // "Google Drive" (also for every failure). Never fails.
  QFuture<std::string> fetchDriveUserLabel(std::string accessToken);

 private:
  SignInSettings settings_;
  std::shared_ptr<QNetworkAccessManager> network_;
};

}  // namespace pellumar
