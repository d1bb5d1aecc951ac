#include "src/core/update/update_check.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPromise>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "src/core/async.h"
#include "src/core/crypto.h"
#include "src/core/json_fields.h"
#include "src/core/platform/file_names.h"
#include "src/core/platform/platform.h"
#include "src/core/platform/process.h"
#include "src/core/text.h"
#include "src/core/update/update_settings.h"

namespace pellumar {

namespace {

namespace fs = std::filesystem;

constexpr char kNotVerified[] = "An update is on the website but it didn't pass its safety check, so it was ignored.";
constexpr char kDigestDiffers[] = "The downloaded update didn't match its safety check, so it wasn't installed.";
constexpr char kStalled[] = "The download stopped sending data, so it was cancelled.";

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

QUrl urlOf(const std::string& s) { return QUrl(QString::fromStdString(s), QUrl::StrictMode); }

// The HTTP status of the answer, or none when there was no answer.
std::optional<int> statusOf(QNetworkReply* reply) {
  const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!v.isValid()) return std::nullopt;
  return v.toInt();
}

// The server could not be reached, or the connection to it broke: the
// socket-level failures, directly or through a proxy.
bool unreachable(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
      return true;
    default:
      return false;
  }
}

bool redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// One dotted part as a number; anything that is not one counts as 0.
int64_t partValue(std::string_view part) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  return ec == std::errc() && end == part.data() + part.size() ? v : 0;
}

// The first three parts of a version, cut at its first "+".
std::array<int64_t, 3> versionParts(std::string_view v) {
  v = v.substr(0, v.find('+'));
  std::array<int64_t, 3> parts{};
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t dot = v.find('.');
    parts[i] = partValue(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

// Dotted decimal numbers, optionally followed by "+" and letters, digits,
// dots and dashes ("0.1.4", "1.0.0+build.7"): nothing of the signed
// message's separator, so that the message reads one way only.
bool isDottedVersion(std::string_view v) {
  const size_t plus = v.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view extra = v.substr(plus + 1);
    if (extra.empty()) return false;
    for (char c : extra) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
      if (!ok) return false;
    }
    v = v.substr(0, plus);
  }
  bool digitBefore = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

UpdateInfo decodeManifest(std::string_view text) {
  constexpr char what[] = "The update manifest";
  const json::Json j = json::parseObject(text, what);
  const json::Fields f(j, what);
  return UpdateInfo{f.text("version"), f.text("file"), f.text("url"), lower(f.text("sha256")), f.text("signature")};
}

// SHA-256 over bytes as they come.
class Sha256 {
 public:
  Sha256() {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed.");
  }
  void add(const char* bytes, size_t n) {
    if (n > 0 && EVP_DigestUpdate(ctx_.get(), bytes, n) != 1) throw std::runtime_error("SHA-256 failed.");
  }
  // The digest in lower-case hexadecimal; ends the digest.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) throw std::runtime_error("SHA-256 failed.");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

void removeFolder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

template <class T>
void fail(QPromise<T>& promise, std::exception_ptr e) {
  promise.setException(e);
  promise.finish();
}

}  // namespace

std::string_view appVersion() { return update_settings::kAppVersion; }

UpdateChecker::Settings UpdateChecker::builtIn() {
  return Settings{update_settings::kBaseUrl, update_settings::kPublicKey, update_settings::kLabel,
                  update_settings::kAppVersion};
}

const std::vector<std::string>& UpdateChecker::installerArgs() {
  static const std::vector<std::string> args{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"};
  return args;
}

bool isNewer(std::string_view version, std::string_view current) {
  const auto offered = versionParts(version), own = versionParts(current);
  for (size_t i = 0; i < offered.size(); ++i) {
    if (offered[i] != own[i]) return offered[i] > own[i];
  }
  return false;
}

std::string updateMessage(const UpdateInfo& info, std::string_view label) {
  std::string m(label);
  for (const std::string* part : {&info.version, &info.file, &info.sha256}) m += "|" + *part;
  return m;
}

std::string updateMessage(const UpdateInfo& info) { return updateMessage(info, update_settings::kLabel); }

QFuture<std::string> sha256Hex(fs::path file) {
  return runCpu([file = std::move(file)] {
    crypto::ThreadStateScope scope;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(platform::openFile(file, "rb"), std::fclose);
    if (!in) throw std::runtime_error("Couldn't read " + platform::utf8Of(file.filename()) + ".");
    Sha256 digest;
    std::setvbuf(in.get(), nullptr, _IONBF, 0);
    std::string buf(1 << 20, '\0');
    for (;;) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
      digest.add(buf.data(), n);
      if (n < buf.size()) break;
    }
    if (std::ferror(in.get())) throw std::runtime_error("Couldn't read " + platform::utf8Of(file.filename()) + ".");
    return digest.hex();
  });
}

bool UpdateChecker::verify(const UpdateInfo& info) const {
  if (!info.url.starts_with(s_.baseUrl + "/updates/")) return false;
  // The message joins the fields with "|": neither of the free ones may
  // hold it. The file name becomes the installer's name in the download's
  // own folder, on Windows too.
  if (!isDottedVersion(info.version) || !platform::isPlainFileName(info.file)) return false;
  const auto signature = crypto::base64Decode(info.signature);
  const auto key = crypto::base64Decode(s_.publicKey);
  if (!signature || !key || key->size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(*key), key->size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::string message = updateMessage(info, s_.label);
  const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), u(*signature), signature->size(), u(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

QFuture<bool> UpdateChecker::signatureOk(const UpdateInfo& info) const {
  return runNow([&] { return verify(info); });
}

QFuture<std::optional<UpdateInfo>> UpdateChecker::checkForUpdate() const {
  using Result = std::optional<UpdateInfo>;
  auto promise = std::make_shared<QPromise<Result>>();
  promise->start();
  QFuture<Result> future = promise->future();

  auto* manager = new QNetworkAccessManager();
  QNetworkReply* reply = manager->get(QNetworkRequest(urlOf(s_.baseUrl + "/updates/latest.json")));
  auto timedOut = std::make_shared<bool>(false);
  auto* limit = new QTimer(reply);
  limit->setSingleShot(true);
  QObject::connect(limit, &QTimer::timeout, reply, [reply, timedOut] {
    *timedOut = true;
    reply->abort();
  });
  limit->start(s_.checkTimeout);

  // The settings go along by value: the checker may be gone by the answer.
  QObject::connect(reply, &QNetworkReply::finished, manager, [self = *this, promise, manager, reply, timedOut] {
    try {
      promise->addResult(self.readManifest(reply, *timedOut));
      promise->finish();
    } catch (...) {
      fail(*promise, std::current_exception());
    }
    manager->deleteLater();  // the reply and its timer with it
  });
  return future;
}

std::optional<UpdateInfo> UpdateChecker::readManifest(QNetworkReply* reply, bool timedOut) const {
  if (timedOut) throw std::runtime_error("The update server didn't answer in time.");
  if (unreachable(reply->error())) {
    throw UpdateException("Couldn't reach " + urlOf(s_.baseUrl).host().toStdString() +
                          ". Check your internet and try again.");
  }
  const auto status = statusOf(reply);
  if (!status) throw std::runtime_error(reply->errorString().toStdString());
  if (*status == 404) return std::nullopt;
  if (*status != 200) throw UpdateException("The update check failed (" + std::to_string(*status) + ").");
  if (reply->error() != QNetworkReply::NoError) throw std::runtime_error(reply->errorString().toStdString());
  const QByteArray body = reply->readAll();
  const std::string_view text = trimView(std::string_view(body.constData(), size_t(body.size())));
  if (!text.starts_with('{')) return std::nullopt;
  UpdateInfo info = decodeManifest(text);
  if (!isNewer(info.version, s_.appVersion)) return std::nullopt;
  if (!verify(info)) throw UpdateException(kNotVerified);
  return info;
}

QFuture<void> UpdateChecker::downloadAndInstall(const UpdateInfo& info, UpdateProgress onProgress) const {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> future = promise->future();

  // Only an offer that checks out is downloaded at all.
  if (!verify(info)) {
    fail(*promise, std::make_exception_ptr(UpdateException(kNotVerified)));
    return future;
  }

  // A fresh folder that only this user can enter, so that no one else can
  // put another file in the installer's place between its check and its
  // start.
  QTemporaryDir made(QDir::tempPath() + "/pellumar-update-XXXXXX");
  if (!made.isValid()) {
    fail(*promise, std::make_exception_ptr(std::runtime_error(
                       "Couldn't make a folder for the update (" + made.errorString().toStdString() + ").")));
    return future;
  }
  made.setAutoRemove(false);
  const fs::path dir = platform::pathFromQString(made.path());
  const fs::path installer = dir / platform::pathFromUtf8(info.file);
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto out = std::make_shared<QFile>(platform::qStringOf(installer));
  if (ec || !out->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
    const std::string why = ec ? ec.message() : out->errorString().toStdString();
    removeFolder(dir);
    fail(*promise, std::make_exception_ptr(std::runtime_error("Couldn't save the update (" + why + ").")));
    return future;
  }

  struct Download {
    // The digest of the bytes as they are written to the file: the file
    // lies in a folder only this user can enter, so what is on the disk is
    // what was hashed.
    Sha256 digest;
    std::vector<char> buffer = std::vector<char>(1 << 20);
    qint64 received = 0;
    bool stalled = false;
    std::optional<int> refused;  // a status other than 200
    std::optional<std::string> writeError;
  };
  auto st = std::make_shared<Download>();
  auto* manager = new QNetworkAccessManager();
  QNetworkReply* reply = manager->get(QNetworkRequest(urlOf(info.url)));
  // Qt stops reading from the socket while this much waits for the file.
  reply->setReadBufferSize(8 << 20);
  auto* stall = new QTimer(reply);
  stall->setSingleShot(true);
  QObject::connect(stall, &QTimer::timeout, reply, [reply, st] {
    st->stalled = true;
    reply->abort();
  });
  stall->start(s_.downloadStallTimeout);

  // Writes what has arrived of the installer, drops anything else.
  auto take = [reply, out, st, onProgress] {
    const auto status = statusOf(reply);
    if (status && redirect(*status)) {
      reply->readAll();  // the body of a redirect that is being followed
      return;
    }
    if (status != 200) {
      // An error page: dropped as it comes (stopping the reply midway
      // leaves Qt's own error report for it to clash with ours).
      st->refused = status;
      reply->readAll();
      return;
    }
    // Through one buffer of our own: no new block of memory for each piece.
    const qint64 before = st->received;
    for (;;) {
      const qint64 n = reply->read(st->buffer.data(), qint64(st->buffer.size()));
      if (n <= 0) break;
      if (out->write(st->buffer.data(), n) != n) {
        st->writeError = out->errorString().toStdString();
        reply->abort();
        return;
      }
      st->digest.add(st->buffer.data(), size_t(n));
      st->received += n;
    }
    if (st->received == before) return;
    if (onProgress) {
      const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
      onProgress(length > 0 ? std::optional(double(st->received) / double(length)) : std::nullopt);
    }
  };
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [stall, take] {
    stall->start();
    take();
  });

  QObject::connect(reply, &QNetworkReply::finished, manager,
                   [promise, manager, reply, stall, out, st, take, dir, installer, sha256 = info.sha256] {
    stall->stop();
    if (!st->stalled && !st->refused && !st->writeError) {
      // An answer without a body has had no piece to look at yet.
      const auto status = statusOf(reply);
      if (status && *status != 200) {
        st->refused = status;
      } else if (reply->error() == QNetworkReply::NoError) {
        take();
      }
    }
    const bool flushed = out->flush();
    out->close();
    std::exception_ptr failure;
    if (st->stalled) {
      failure = std::make_exception_ptr(UpdateException(kStalled));
    } else if (st->refused) {
      failure = std::make_exception_ptr(UpdateException("The download failed (" + std::to_string(*st->refused) + ")."));
    } else if (st->writeError || !flushed) {
      failure = std::make_exception_ptr(std::runtime_error(
          "Couldn't save the update (" + st->writeError.value_or(out->errorString().toStdString()) + ")."));
    } else if (reply->error() != QNetworkReply::NoError) {
      failure = std::make_exception_ptr(std::runtime_error(reply->errorString().toStdString()));
    }
    manager->deleteLater();
    if (failure) {
      removeFolder(dir);
      fail(*promise, failure);
      return;
    }
    // The digest of the whole file, then the start of that same file.
    try {
      if (st->digest.hex() != sha256) throw UpdateException(kDigestDiffers);
      platform::startDetached(installer, installerArgs());
    } catch (...) {
      removeFolder(dir);  // never started: nothing of it stays
      fail(*promise, std::current_exception());
      return;
    }
    promise->finish();
  });
  return future;
}

}  // namespace pellumar
