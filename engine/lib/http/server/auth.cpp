/*
 * Builds the layers a request passes before it reaches a route: each factory returns a function
 * that takes the next handler and gives one that calls it or answers by itself. Basic
 * authentication decodes the header, asks a provider for the user's stored hash and leaves the
 * comparison to CheckSecret; the provider holds either one hash made at startup or a table read
 * from an htpasswd file. That table can change while requests run, so it has its own locks. The
 * header and certificate checks answer a plain 401 with no challenge.
 */
#include "lib/http/server/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <mutex>

#include "base/encoding/base64.h"
#include "base/platform/errno.h"
#include "base/platform/files.h"
#include "base/strfmt/strings.h"
#include "fs/log.h"
#include "lib/http/server/server.h"

namespace ferrow::lib::http::server {

namespace {

// Equal texts, in a time that depends only on their lengths.
bool SecureEqual(std::string_view a, std::string_view b) {
  // The size test must come first: CRYPTO_memcmp reads a.size() bytes from both sides and would
  // run past the end of a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Incremental MD5 over an OpenSSL context the object owns; a copy would free that context twice,
// so copying is deleted. Final ends the digest, so each hash needs a new object.
class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void Update(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  std::string Final() {
    unsigned char out[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Gives the 20 raw digest bytes, not hex, because "{SHA}" lines hold the base64 of the raw bytes.
std::string SHA1(std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

constexpr std::string_view kCryptAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Appends n characters of six bits each, lowest bits first: v = 67 with n = 2 gives index 3, '1',
// then index 1, '/'. Bits above 6 * n are dropped.
void To64(std::string& out, uint32_t v, int n) {
  while (n-- > 0) {
    out += kCryptAlphabet[v & 0x3f];
    v >>= 6;
  }
}

void ReplyUnauthorized(ResponseWriter& w) { Reply(w, 401, "Unauthorized"); }

}  // namespace

std::string MD5Crypt(std::string_view password, std::string_view salt, std::string_view magic) {
  // The salt ends at a '$', since that closes the field in the stored text: "ab$c" becomes "ab".
  // Without one, find gives npos and the whole salt stays. The shortened salt goes into both the
  // hash and the output.
  salt = salt.substr(0, salt.find('$'));
  if (salt.size() > 8) salt = salt.substr(0, 8);

  MD5 alt_ctx;
  alt_ctx.Update(password);
  alt_ctx.Update(salt);
  alt_ctx.Update(password);
  const std::string alt = alt_ctx.Final();

  MD5 ctx;
  ctx.Update(password);
  ctx.Update(magic);
  ctx.Update(salt);
  // Feeds as many digest bytes as the password is long, starting over after 16: a 20-byte password
  // takes 16, then 4.
  for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16)) {
    ctx.Update(std::string_view(alt).substr(0, std::min<std::size_t>(left, 16)));
  }
  // Walks the bits of the password length from the lowest. Length 6, binary 110, adds the first
  // password byte, then two zero bytes.
  for (std::size_t i = password.size(); i != 0; i >>= 1) {
    if (i & 1) {
      // The explicit length keeps the zero byte; a view made from the literal alone would be
      // empty.
      ctx.Update(std::string_view("\0", 1));
    } else {
      ctx.Update(password.substr(0, 1));
    }
  }
  std::string fin = ctx.Final();

  // The round number decides what is hashed and in which order. Round 0 takes fin, password; round
  // 1 takes password, salt, password, fin; round 21, divisible by 3 and 7, takes just password,
  // fin.
  for (int i = 0; i < 1000; i++) {
    MD5 round;
    if (i & 1) {
      round.Update(password);
    } else {
      round.Update(fin);
    }
    if (i % 3) round.Update(salt);
    if (i % 7) round.Update(password);
    if (i & 1) {
      round.Update(fin);
    } else {
      round.Update(password);
    }
    fin = round.Final();
  }

  // The step through unsigned char stops a byte of 0x80 or more from being sign-extended over its
  // neighbours in the shifts below.
  const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(fin[i])); };
  std::string out;
  out.append(magic);
  out.append(salt);
  out += '$';
  // Digest bytes go out in this fixed shuffled order, three to a group of four characters. Byte 11
  // is left over and takes two, so 5 * 4 + 2 = 22.
  To64(out, (b(0) << 16) | (b(6) << 8) | b(12), 4);
  To64(out, (b(1) << 16) | (b(7) << 8) | b(13), 4);
  To64(out, (b(2) << 16) | (b(8) << 8) | b(14), 4);
  To64(out, (b(3) << 16) | (b(9) << 8) | b(15), 4);
  To64(out, (b(4) << 16) | (b(10) << 8) | b(5), 4);
  To64(out, b(11), 2);
  return out;
}

bool CheckSecret(std::string_view password, std::string_view stored) {
  if (stored.starts_with("{SHA}")) {
    return SecureEqual(stored.substr(5), base64::Encode(base64::StdEncoding, SHA1(password)));
  }
  // Must be tested before the split below: "$2y$05$..." also has four parts and would be taken for
  // MD5-crypt.
  if (stored.starts_with("$2a$") || stored.starts_with("$2b$") || stored.starts_with("$2x$") ||
      stored.starts_with("$2y$")) {
    // crypt_r keeps its work in this local object, so threads can hash at once. The copies give it
    // the terminated strings it needs.
    crypt_data data{};
    const std::string pw(password);
    const std::string setting(stored);
    const char* got = crypt_r(pw.c_str(), setting.c_str(), &data);
    // A failed hash starts with "*", which no stored hash does here.
    return got != nullptr && got[0] != '*' && SecureEqual(got, stored);
  }
  // "$1$salt$hash" splits into "", "1", "salt" and "hash", from which the magic "$1$" is rebuilt.
  // A hash without '$', such as a DES one, is a single part and is refused.
  const std::vector<std::string_view> parts = strfmt::Split(stored, "$");
  if (parts.size() != 4 || !parts[0].empty()) return false;
  return SecureEqual(MD5Crypt(password, parts[2], "$" + std::string(parts[1]) + "$"), stored);
}

bool LoggedBasicAuth::CheckAuth(const Request& r, std::string& user) const {
  const std::optional<std::string> header = r.Header("Authorization");
  if (!header || !header->starts_with("Basic ")) return false;
  Result<std::string> decoded =
      base64::Decode(base64::StdEncoding, std::string_view(*header).substr(6));
  if (!decoded) return false;
  // Only the first colon splits, so "ann:a:b" is user "ann" with password "a:b".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  // Set before the lookup, so the log line of a refusal can name an unknown user too.
  user = decoded->substr(0, colon);
  const std::string password = decoded->substr(colon + 1);
  const std::optional<std::string> secret = secrets_(user, realm_);
  if (!secret || secret->empty()) return false;
  return CheckSecret(password, *secret);
}

Middleware LoggedBasicAuth::Handler() const {
  // The closure holds a copy of this object, since the factories below call Handler on a local
  // that is gone when they return.
  return [auth = *this](server::Handler next) -> server::Handler {
    return [auth, next = std::move(next)](ResponseWriter& w, Request& r) {
      // Browsers send cross-origin preflights without credentials, so checking OPTIONS would block
      // them.
      if (r.Method() == "OPTIONS") return next(w, r);
      std::string user;
      if (auth.CheckAuth(r, user)) return next(w, r);
      const std::string path(TargetPath(r.URL()));
      fs::Infof(path, "%s: Unauthorized request from %s", r.RemoteAddr(), user);
      w.SetHeader("Content-Type", "text/plain");
      w.SetHeader("WWW-Authenticate", "Basic realm=\"" + auth.realm_ + "\"");
      w.WriteHeader(401);
      (void)w.WriteString("401 Unauthorized\n");
    };
  };
}

// Reloads first, so an edit counts from this request on. It returns a copy of the hash because the
// table may be replaced once the shared lock is released.
std::optional<std::string> HtpasswdFile::Lookup(const std::string& user) {
  reload();
  std::shared_lock lock(mu_);
  if (!good_) return std::nullopt;
  const auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// reloadMu_ is held throughout and guards seen_, mtime_ and lastError_; mu_ guards good_ and
// users_, and is always taken second.
void HtpasswdFile::reload() {
  std::lock_guard reload_lock(reloadMu_);
  // Drops the table, so everyone is refused, and logs only a reason that differs from the last
  // one.
  const auto fail = [&](std::string why) {
    {
      std::unique_lock lock(mu_);
      good_ = false;
      users_.clear();
    }
    if (why != lastError_) {
      fs::Errorf(nullptr, "htpasswd file %q refuses every request: %s", path_, why);
      lastError_ = std::move(why);
    }
  };
  auto info = platform::Stat(path_);
  if (!info) {
    // Forgetting the old time makes a file that comes back get read even if its modification time
    // is the same.
    seen_ = false;
    return fail(platform::ErrnoText(info.error()));
  }
  const int64_t mtime = info->mtime.UnixNano();
  // An unchanged time keeps the last outcome, be it a table or a parse failure.
  if (seen_ && mtime == mtime_) return;
  seen_ = true;
  mtime_ = mtime;
  auto text = platform::ReadFile(path_);
  if (!text) return fail(platform::ErrnoText(text.error()));

  // Lines collect in a local map, so an error further down never leaves half a table in use.
  std::unordered_map<std::string, std::string> users;
  std::size_t fields = 0;
  int line_no = 0;
  for (std::string_view raw : strfmt::Split(*text, "\n")) {
    std::string line(raw);
    line_no++;
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty() || line.starts_with('#')) continue;
    if (line.find('"') != std::string::npos) return fail(strfmt::Sprintf("line %d: quoted fields are not read", line_no));
    std::vector<std::string> record;
    for (std::string_view f : strfmt::Split(line, ":")) {
      const std::size_t start = f.find_first_not_of(' ');
      record.emplace_back(start == std::string_view::npos ? std::string_view() : f.substr(start));
    }
    if (fields == 0) fields = record.size();
    if (record.size() != fields) return fail(strfmt::Sprintf("line %d: wrong number of fields", line_no));
    if (record.size() < 2) return fail(strfmt::Sprintf("line %d: no password hash", line_no));
    // A name listed twice keeps its last hash; fields after the second are ignored.
    users[record[0]] = record[1];
  }
  // Table and flag change under one lock. Clearing lastError_ lets the same failure be logged
  // again if it returns.
  std::unique_lock lock(mu_);
  users_ = std::move(users);
  good_ = true;
  lastError_.clear();
}

Middleware MiddlewareStripPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](Handler next) -> Handler {
    return [prefix, next = std::move(next)](ResponseWriter& w, Request& r) {
      const std::string url = r.URL();
      if (TargetPath(url) == "/" && r.Method() == "OPTIONS") return next(w, r);
      std::optional<std::string> rest = StripPrefix(url, prefix);
      if (!rest) return Reply(w, 404, "404 page not found");
      // A wrapper carries the shortened URL. It lives on this stack frame, so next must not keep a
      // reference to it.
      RequestWithURL stripped(r, std::move(*rest));
      next(w, stripped);
    };
  };
}

Middleware MiddlewareCORS(std::string allowOrigin) {
  // Static, so the warning comes once per process, however many servers use "*".
  static std::once_flag warned;
  if (allowOrigin == "*") {
    std::call_once(warned, [] {
      fs::Logf(nullptr, "Warning: Allow origin set to *. This can cause serious security problems.");
    });
  }
  return [origin = std::move(allowOrigin)](Handler next) -> Handler {
    return [origin, next = std::move(next)](ResponseWriter& w, Request& r) {
      // The headers go in before next runs, since next writes the response. An empty origin adds
      // none.
      if (!origin.empty()) {
        w.SetHeader("Access-Control-Allow-Origin", origin);
        w.SetHeader("Access-Control-Allow-Headers", "authorization, Content-Type");
        w.SetHeader("Access-Control-Allow-Methods",
                    "COPY, DELETE, GET, HEAD, LOCK, MKCOL, MOVE, OPTIONS, POST, PROPFIND, PROPPATCH, PUT, TRACE, UNLOCK");
      }
      next(w, r);
    };
  };
}

Middleware MiddlewareAuthBasic(const std::string& user, const std::string& pass, std::string realm,
                               const std::string& salt) {
  fs::Infof(nullptr, "Using --user %s --pass XXXX as authenticated user", user);
  // Hashed once, so a request is checked through CheckSecret like an htpasswd entry and the
  // closure keeps no clear password.
  const std::string hash = MD5Crypt(pass, salt, "$1$");
  LoggedBasicAuth auth(std::move(realm),
                       [user, hash](const std::string& offered, const std::string&) -> std::optional<std::string> {
                         if (!SecureEqual(offered, user)) return std::nullopt;
                         return hash;
                       });
  return auth.Handler();
}

Middleware MiddlewareAuthHtpasswd(const std::string& path, std::string realm) {
  fs::Infof(nullptr, "Using %q as htpasswd storage", path);
  // Copies of the provider must share one table and its locks, and an object with mutexes cannot
  // be copied.
  auto file = std::make_shared<HtpasswdFile>(path);
  LoggedBasicAuth auth(std::move(realm), [file](const std::string& user, const std::string&) {
    return file->Lookup(user);
  });
  return auth.Handler();
}

Middleware MiddlewareAuthGetUserFromHeader(std::string header) {
  return [header = std::move(header)](Handler next) -> Handler {
    return [header, next = std::move(next)](ResponseWriter& w, Request& r) {
      // Compiled once, at the first request. The whole trimmed value must be letters of any
      // script, digits or "@._-", so "a b" and "a/b" get 401. OPTIONS is checked as well.
      static const re2::RE2 valid(R"(^[\p{L}\d@._-]+$)");
      const std::string value(strfmt::TrimSpace(r.Header(header).value_or("")));
      if (value.empty() || !RE2::FullMatch(value, valid)) return ReplyUnauthorized(w);
      next(w, r);
    };
  };
}

Middleware MiddlewareAuthCertificateUser() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      // Only the client's own certificate names the user: the issuers it
      // sends along (clients add their CA) name nobody.
      const ConnInfo* info = r.Ctx().Value(connInfoKey);
      if (info != nullptr && info->tls && info->own_certificate && !info->peer_common_names.empty() &&
          !info->peer_common_names.front().empty()) {
        return next(w, r);
      }
      ReplyUnauthorized(w);
    };
  };
}

}  // namespace ferrow::lib::http::server
