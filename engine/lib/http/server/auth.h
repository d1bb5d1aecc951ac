// The middlewares a server puts in front of its routes: the base-URL
// prefix, cross-origin headers, and authentication by basic credentials
// (one user or an htpasswd file), by a request header or by the client
// certificate.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/http/server/router.h"

namespace ferrow::lib::http::server {

Middleware MiddlewareStripPrefix(std::string prefix);
Middleware MiddlewareCORS(std::string allowOrigin);
Middleware MiddlewareAuthBasic(const std::string& user, const std::string& pass, std::string realm,
                               const std::string& salt);
Middleware MiddlewareAuthHtpasswd(const std::string& path, std::string realm);
Middleware MiddlewareAuthGetUserFromHeader(std::string header);
Middleware MiddlewareAuthCertificateUser();

// MD5Crypt is the MD5-based crypt scheme: 1000 rounds, giving magic, the
// salt (at most 8 bytes of it), "$" and 22 characters.
std::string MD5Crypt(std::string_view password, std::string_view salt, std::string_view magic = "$1$");

// CheckSecret tells whether password matches a stored hash: "{SHA}" and
// base64 SHA-1, bcrypt ("$2a$", "$2b$", "$2x$", "$2y$"), or MD5-crypt
// with any magic word. Comparisons take the same time whatever matches.
bool CheckSecret(std::string_view password, std::string_view stored);

// Gives the stored hash of a user for the realm, or nothing.
using SecretProvider = std::function<std::optional<std::string>(const std::string& user, const std::string& realm)>;

// Basic authentication whose refusals are logged.
class LoggedBasicAuth {
 public:
  LoggedBasicAuth(std::string realm, SecretProvider secrets)
      : realm_(std::move(realm)), secrets_(std::move(secrets)) {}
  // Handler gives the middleware checking every request but OPTIONS.
  Middleware Handler() const;
  // CheckAuth gives true for credentials that match; user gets the name
  // sent, if any.
  bool CheckAuth(const Request& r, std::string& user) const;

 private:
  std::string realm_;
  SecretProvider secrets_;
};

// An htpasswd file, read at the first lookup and again whenever its
// modification time changes. While it is missing or does not parse every
// lookup fails; each change of that state is logged once.
class HtpasswdFile {
 public:
  explicit HtpasswdFile(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> Lookup(const std::string& user);

 private:
  void reload();
  std::string path_;
  std::mutex reloadMu_;
  std::shared_mutex mu_;
  bool seen_ = false;
  bool missing_ = false;
  int64_t mtime_ = 0;
  std::string lastError_;
  bool good_ = false;
  std::unordered_map<std::string, std::string> users_;
};

}  // namespace ferrow::lib::http::server
