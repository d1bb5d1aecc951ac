/*
 * Installs and updates the web GUI in a cache folder from the latest release that an endpoint
 * reports. CheckAndDownloadWebGUIRelease drives the work: GetLatestReleaseURL turns the record
 * into a Release, whose addresses, tag and asset name feed DownloadFile and VerifyArchive, and
 * Unzip then fills the "current" folder. The order matters: the tag is checked before it names a
 * file, the archive is verified before the installed copy is removed, and the tag file is written
 * last. The requests share one client, and GetSettings supplies the signing key.
 */
#include "fs/rc/webgui/webgui.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/encoding/base64.h"
#include "base/path/path.h"
#include "base/platform/files.h"
#include "base/strfmt/format.h"
#include "fs/fshttp/http.h"
#include "fs/fshttp/transport.h"
#include "fs/log.h"
#include "fs/rc/webgui/webgui_settings.h"
#include "lib/file/file.h"

namespace ferrow::fs::rc::webgui {

namespace {

using json = nlohmann::ordered_json;

// A transfer that receives nothing for this long ends with an error.
constexpr time::Duration kStallTimeout = 60 * time::Second;

// The message a release's signature is made over.
constexpr std::string_view kSignedPrefix = "ferrow-webgui-v1|";

// Built once, on the first call, and then shared. ResponseHeaderTimeout bounds the wait for an
// answer to begin, while the dialer's limits cover connecting and a connection that falls silent
// later, such as a body that stops halfway.
std::shared_ptr<fshttp::Client> DownloadClient() {
  static std::shared_ptr<fshttp::Client> client = [] {
    auto t = std::make_shared<fshttp::HTTPTransport>();
    t->ResponseHeaderTimeout = kStallTimeout;
    // A few downloads at start: no connection is kept for later.
    t->DisableKeepAlives = true;
    t->DialContext = [](const Context&) {
      fshttp::Dialer d;
      d.ConnectTimeout = kStallTimeout;
      d.timeout = kStallTimeout;
      return d;
    };
    return std::make_shared<fshttp::Client>(t);
  }();
  return client;
}

Result<fshttp::ResponsePtr> Get(const Context& ctx, const std::string& url) {
  return DownloadClient()->Do(ctx, fshttp::Request("GET", url));
}

std::string StatusText(const fshttp::Response& resp) {
  const std::string& s = resp.Status;
  const std::size_t space = s.find(' ');
  return space == std::string::npos ? s : s.substr(space + 1);
}

Error BadStatus(const fshttp::Response& resp, std::string_view url) {
  return errors::New("bad HTTP status %d (%s) when fetching %s", resp.StatusCode, StatusText(resp), url);
}

// The typed readers of a release record.
Error WrongType(std::string_view key, std::string_view want) {
  return errors::New("json: cannot unmarshal into field %s of type %s", key, want);
}

// A missing key and a JSON null both pass and leave out as it was, so the caller sets the default
// beforehand. With a null out only the type is checked, which is how DecodeRelease rejects a
// record over fields it does not keep.
Error CheckString(const json& o, std::string_view key, std::string* out = nullptr) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return WrongType(key, "string");
  if (out != nullptr) *out = it->get<std::string>();
  return nullptr;
}

Error CheckTime(const json& o, std::string_view key) {
  std::string text;
  if (Error err = CheckString(o, key, &text)) return WrongType(key, "time.Time");
  if (o.contains(key) && !o.at(std::string(key)).is_null()) {
    if (auto t = time::Parse(time::kRFC3339, text); !t) return t.error();
  }
  return nullptr;
}

Error CheckInt(const json& o, std::string_view key, int64_t* out = nullptr) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_number_integer()) return WrongType(key, "int");
  if (out != nullptr) *out = it->get<int64_t>();
  return nullptr;
}

Error CheckBool(const json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_boolean()) return WrongType(key, "bool");
  return nullptr;
}

std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += strfmt::Sprintf("%02x", p[i]);
  return out;
}

Result<std::string> FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(errors::New("open %s: cannot read", path));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buf(64 * 1024, '\0');
  // The last read usually comes up short and ends the stream, but gcount still tells how many
  // bytes arrived, so they are hashed before the loop tests the stream again. A 100 KiB file goes
  // in as 64 KiB and then 36 KiB.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, digest, &n);
  EVP_MD_CTX_free(md);
  return Hex(digest, n);
}

// Whether the Ed25519 signature sig over message verifies with the
// build's key.
bool SignatureVerifies(const std::string& keyText, const std::string& message, const std::string& sig) {
  auto der = base64::Decode(base64::StdEncoding, keyText);
  if (!der) return false;
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a variable of its
  // own. The key it returns is owned here and freed below.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the message goes in whole with one
  // call. OpenSSL may report failure as 0 or as a negative number, so only exactly 1 counts.
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// The result has two levels: an error means the path could not be examined, false that it is not
// there. ENOTDIR counts as absent, since a parent that is no folder cannot contain the path. info
// is filled only on true.
Result<bool> Exists(const std::string& path, platform::FileInfo* info = nullptr) {
  auto st = platform::Stat(path);
  if (!st) {
    if (st.error() == ENOENT || st.error() == ENOTDIR) return false;
    return Unexpected(errors::New("stat %s: %s", path, std::strerror(st.error())));
  }
  if (info != nullptr) *info = *st;
  return true;
}

bool IsDir(const platform::FileInfo& info) { return (info.mode & platform::FileModeDir) != 0; }

// The entry name as a path inside the archive's folder, "\" taken as a
// separator; nullopt for an absolute name or one with a drive letter.
std::optional<std::string> EntryPath(std::string_view name) {
  std::string p(name);
  // Converting first lets the tests below see one kind of separator, so "\x" is refused as
  // absolute. Parts such as ".." pass through and are left to the prefix check in Unzip.
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.starts_with('/')) return std::nullopt;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return std::nullopt;
  return p;
}

// Streams one entry to target, which Unzip has already checked and whose folder it has made. The
// first error wins, so a failing Close is reported only when reading and writing succeeded.
Error WriteEntry(zip_t* z, zip_uint64_t index, const std::string& target) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) return errors::New("%s: %s", target, zip_strerror(z));
  // O_NOFOLLOW makes the open fail when target itself is a symbolic link, so the data cannot land
  // in the file it points to.
  auto out = lib::file::OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!out) {
    zip_fclose(f);
    return out.error();
  }
  Error err;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      err = errors::New("%s: %s", target, zip_file_strerror(f));
      break;
    }
    if (n == 0) break;
    if (Error werr = (*out)->Write(io::ConstBytes(buf.data(), static_cast<std::size_t>(n))).err) {
      err = werr;
      break;
    }
  }
  zip_fclose(f);
  if (Error cerr = (*out)->Close(); cerr && !err) err = cerr;
  return err;
}

}  // namespace

Settings& GetSettings() {
  static Settings s{std::string(kBuiltCodeHost), std::string(kBuiltRawURL), std::string(kBuiltAPIURL),
                    std::string(kBuiltSigningKey)};
  return s;
}

Result<Release> DecodeRelease(std::string_view text) {
  json o = json::parse(text, nullptr, false);
  auto fail = [](const Error& err) { return Unexpected(errors::New("could not decode results from http request: %w", err)); };
  if (o.is_discarded() || !o.is_object()) return fail(errors::New("invalid JSON object"));
  Release r;
  for (const char* key : {"url", "tarball_url", "zipball_url", "body"}) {
    if (Error err = CheckString(o, key)) return fail(err);
  }
  if (Error err = CheckBool(o, "prerelease")) return fail(err);
  for (const char* key : {"created_at", "published_at"}) {
    if (Error err = CheckTime(o, key)) return fail(err);
  }
  if (Error err = CheckString(o, "tag_name", &r.Tag)) return fail(err);
  std::vector<std::pair<std::string, std::string>> names;  // name, download address
  // Whatever asset is listed first is taken as the archive, so a publisher has to put "webgui.zip"
  // ahead of "webgui.zip.sig". The other assets are still type-checked, and one bad field fails
  // the record.
  if (auto it = o.find("assets"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return fail(WrongType("assets", "[]asset"));
    bool first = true;
    for (const json& a : *it) {
      if (!a.is_object()) return fail(WrongType("assets", "asset"));
      std::string name, url;
      int64_t size = 0;
      for (const char* key : {"url", "node_id", "label", "content_type", "state"}) {
        if (Error err = CheckString(a, key)) return fail(err);
      }
      for (const char* key : {"created_at", "updated_at"}) {
        if (Error err = CheckTime(a, key)) return fail(err);
      }
      if (Error err = CheckInt(a, "id")) return fail(err);
      if (Error err = CheckInt(a, "download_count")) return fail(err);
      if (Error err = CheckInt(a, "size", &size)) return fail(err);
      if (Error err = CheckString(a, "name", &name)) return fail(err);
      if (Error err = CheckString(a, "browser_download_url", &url)) return fail(err);
      if (first) {
        r.URL = url;
        r.Size = size;
        r.AssetName = name;
        first = false;
      }
      names.emplace_back(name, url);
    }
  }
  if (names.empty()) {
    return Unexpected(errors::New(
        "could not find an asset in the release. check if asset was successfully added in github release assets"));
  }
  // The signature is paired by name. A release without one is still returned, with SignatureURL
  // empty, and it is VerifyArchive that refuses it.
  for (const auto& [name, url] : names) {
    if (name == r.AssetName + ".sig") r.SignatureURL = url;
  }
  return r;
}

Result<Release> GetLatestReleaseURL(const Context& ctx, std::string_view endpoint) {
  auto resp = Get(ctx, std::string(endpoint));
  if (!resp) return Unexpected(errors::New("could not fetch the latest release of the web GUI: %w", resp.error()));
  // The body is read and closed before anything is judged, so the response is released whatever
  // the outcome. A bad status is reported first, then a read error, then a decoding error, and a
  // failed Close last.
  auto body = io::ReadAll(*(*resp)->Body);
  Error closed = (*resp)->Body->Close();
  if ((*resp)->StatusCode != 200) return Unexpected(BadStatus(**resp, endpoint));
  if (!body) return Unexpected(errors::New("could not decode results from http request: %w", body.error()));
  auto r = DecodeRelease(*body);
  if (!r) return r;
  if (closed) return Unexpected(closed);
  return r;
}

Error DownloadFile(const Context& ctx, const std::string& path, const std::string& url) {
  auto resp = Get(ctx, url);
  if (!resp) return resp.error();
  fshttp::Response& r = **resp;
  if (r.StatusCode != 200) {
    (void)r.Body->Close();
    return BadStatus(r, url);
  }
  auto out = lib::file::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) {
    (void)r.Body->Close();
    return out.error();
  }
  Error err;
  // The first error is kept. A transfer that breaks off leaves its partial file, which a later
  // download to the same path truncates.
  if (auto copied = io::Copy(**out, *r.Body); !copied) err = copied.error();
  if (Error cerr = (*out)->Close(); cerr && !err) err = cerr;
  if (Error berr = r.Body->Close(); berr && !err) err = berr;
  return err;
}

Error Unzip(const std::string& archive, const std::string& dest) {
  // The trailing slash makes the check below compare whole folder names: with dest "/c/out", the
  // entry "../out2/x" becomes "/c/out2/x", which starts with "/c/out" but not with "/c/out/".
  const std::string prefix = path::Clean(dest) + "/";
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    Error err = errors::New("%s: %s", archive, zip_error_strerror(&e));
    zip_error_fini(&e);
    return err;
  }
  Error err = lib::file::MkdirAll(prefix, 0755);
  const zip_int64_t n = err ? 0 : zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n && !err; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    const std::string name = raw == nullptr ? "" : raw;
    auto inside = EntryPath(name);
    // Cleaning comes before the comparison, so ".." parts are resolved first: "a/../../x" ends up
    // beside dest and is refused, while "a/../x" is accepted as "x". A name that is empty or "."
    // cleans to dest itself, which lacks the final slash and is refused too.
    const std::string target = inside ? path::Clean(prefix + *inside) : prefix + name;
    if (!inside || !target.starts_with(prefix)) {
      err = errors::New("%s: illegal file path", target);
      break;
    }
    if (name.ends_with('/') || name.ends_with('\\')) {
      err = lib::file::MkdirAll(target, 0755);
      continue;
    }
    err = lib::file::MkdirAll(path::Dir(target), 0755);
    if (!err) err = WriteEntry(z, static_cast<zip_uint64_t>(i), target);
  }
  // A failed zip_close leaves the archive open, so the handle must be discarded, after its error
  // text has been read.
  if (zip_close(z) != 0) {
    if (!err) err = errors::New("%s: %s", archive, zip_strerror(z));
    zip_discard(z);
  }
  return err;
}

Error CreatePathIfNotExist(const std::string& p) {
  platform::FileInfo info;
  auto found = Exists(p, &info);
  if (!found || !*found) {
    if (lib::file::MkdirAll(p, 0755)) return errors::New("Error creating : %s", p);
    return nullptr;
  }
  if (!IsDir(info)) return errors::New("Path is a file instead of folder. Please check it %s", p);
  return nullptr;
}

bool ValidTag(std::string_view tag) {
  if (tag.empty() || tag == "." || tag == "..") return false;
  // With both kinds of slash refused, "<tag>.zip" stays a plain file name in the webgui folder.
  // The cast keeps bytes above 0x7f from reaching isalnum as negative values, which is undefined.
  for (char c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("._+-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Rebuilds the text the publisher signed and checks the release's signature over it. The tag and
// asset name are part of that text beside the digest, so a signature made for v1 does not pass
// when the same bytes are offered as v2. An empty reason means success, so each failing branch has
// to set one.
Error VerifyArchive(const Context& ctx, const std::string& archive, const Release& release) {
  std::string reason;
  const std::string& key = GetSettings().SigningKey;
  if (key.empty()) {
    // Nothing is wrong with the archive: this build cannot check any.
    (void)platform::Unlink(archive);
    return errors::New(
        "archive %q refused: this build has no web GUI signing key, so no web GUI or plugin archive can be verified "
        "(a release build sets FERROW_WEBGUI_SIGNING_KEY)",
        path::Base(archive));
  }
  if (release.SignatureURL.empty()) {
    reason = "no signature asset";
  } else {
    std::string sig;
    // A failed request, another status or an unreadable body leaves sig empty, which cannot decode
    // to 64 bytes, so these cases end in a refusal.
    auto resp = Get(ctx, release.SignatureURL);
    if (resp && (*resp)->StatusCode == 200) {
      auto body = io::ReadAll(*(*resp)->Body);
      if (body) sig = *body;
    }
    if (resp) (void)(*resp)->Body->Close();
    while (!sig.empty() && (sig.back() == '\n' || sig.back() == '\r' || sig.back() == ' ')) sig.pop_back();
    // Trailing line ends and spaces are gone by now, so a signature file may end in a newline. An
    // Ed25519 signature is 64 bytes long; other lengths are refused without asking OpenSSL.
    auto raw = base64::Decode(base64::StdEncoding, sig);
    auto digest = FileSHA256(archive);
    if (!raw || raw->size() != 64 || !digest) {
      reason = "a signature that does not verify";
    } else {
      const std::string message =
          std::string(kSignedPrefix) + release.Tag + "|" + release.AssetName + "|" + *digest;
      if (!SignatureVerifies(key, message, *raw)) reason = "a signature that does not verify";
    }
  }
  if (reason.empty()) return nullptr;
  (void)platform::Unlink(archive);
  return errors::New("archive %q refused: its digest does not match the signed digest (%s)", path::Base(archive),
                     reason);
}

// The flags matter only once the release is known. With "v1" installed and "v2" released, a call
// without flags logs the newer release and stops, while either flag installs it; with equal tags
// only forceUpdate downloads again. A null result therefore also covers calls that installed
// nothing.
Error CheckAndDownloadWebGUIRelease(const Context& ctx, bool checkUpdate, bool forceUpdate, std::string_view endpoint,
                                    const std::string& cacheDir) {
  const std::string webgui = path::Join({cacheDir, "webgui"});
  const std::string current = path::Join({webgui, "current"});
  platform::FileInfo info;
  auto currentExists = Exists(current, &info);
  if (!currentExists) return currentExists.error();
  if (*currentExists && !IsDir(info)) {
    return errors::New("Web GUI path exists, but is a file instead of folder. Please check the path %s", current);
  }

  auto release = GetLatestReleaseURL(ctx, endpoint);
  if (!release) return errors::New("error checking for web gui release update, skipping update: %w", release.error());
  if (!ValidTag(release->Tag)) {
    return errors::New("error checking for web gui release update, skipping update: %w",
                       errors::New("release tag %q refused: only letters, digits and ._+- are allowed", release->Tag));
  }

  const std::string tagFile = path::Join({webgui, "tag"});
  std::string tag;
  if (auto read = platform::ReadFile(tagFile)) {
    tag = *read;
  } else {
    // Without the tag the installed version is unknown, so the call goes on as if an update had
    // been requested. tag stays empty and cannot equal the release's, since ValidTag has already
    // refused an empty one.
    Errorf(nullptr, "Error reading tag file at %s ", tagFile);
    checkUpdate = true;
  }
  const bool sameTag = tag == release->Tag;
  Debugf(nullptr, "Current tag: %s, Release tag: %s", tag, release->Tag);
  if (!sameTag) {
    Infof(nullptr, "A release (%s) for gui is present at %s. Use --rc-web-gui-update to update. Your current version is (%s)",
          release->Tag, release->URL, tag);
  }
  if (*currentExists && !checkUpdate && !forceUpdate) {
    Logf(nullptr, "Web GUI exists. Update skipped.");
    return nullptr;
  }
  if (sameTag) {
    Logf(nullptr, "No update to Web GUI available.");
    if (!forceUpdate) return nullptr;
    Logf(nullptr, "Force update the Web GUI binary.");
  }

  const std::string archive = path::Join({webgui, release->Tag + ".zip"});
  platform::FileInfo webInfo;
  auto webExists = Exists(webgui, &webInfo);
  if (!webExists || !*webExists) {
    if (lib::file::MkdirAll(webgui, 0755)) return errors::New("Error creating cache directory: %s", webgui);
  } else if (!IsDir(webInfo)) {
    return errors::New("Web GUI path is a file instead of folder. Please check it %s", webgui);
  }
  Logf(nullptr, "A new release for gui (%s) is present at %s", release->Tag, release->URL);
  Logf(nullptr, "Downloading webgui binary. Please wait. [Size: %s, Path :  %s]\n", std::to_string(release->Size),
       archive);
  if (Error err = DownloadFile(ctx, archive, release->URL)) return err;
  if (Error err = VerifyArchive(ctx, archive, *release)) return err;

  // The old copy goes only after the new archive has passed, so a broken download or a refused
  // archive leaves it in place. Clearing it keeps files that the new release dropped from
  // lingering.
  std::error_code ec;
  std::filesystem::remove_all(current, ec);
  if (ec) Logf(nullptr, "No previous downloads to remove");
  Logf(nullptr, "Unzipping webgui binary");
  if (Error err = Unzip(archive, current)) return err;

  if (platform::Unlink(archive) != 0) Logf(nullptr, "Downloaded ZIP cannot be deleted");
  // Written last, so an update to another tag that fails in Unzip keeps the old tag, and a later
  // call with checkUpdate tries again. A failed write is only logged, as the GUI is already
  // unpacked.
  auto out = lib::file::OpenFile(tagFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out || (*out)->WriteString(release->Tag).err || (*out)->Close()) {
    Infof(nullptr, "Cannot write tag file. You may be required to redownload the binary next time.");
  }
  return nullptr;
}

}  // namespace ferrow::fs::rc::webgui
