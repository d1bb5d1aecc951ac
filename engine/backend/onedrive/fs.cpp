// Making a OneDrive remote, addressing its items, reading their metadata,
// and the retry rule and error handler of every Graph call.
#include <nlohmann/json.hpp>

#include <mutex>

#include "backend/onedrive/onedrive.h"
#include "base/encoding/base64.h"
#include "base/strconv/strconv.h"
#include "base/strfmt/format.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/transport.h"
#include "fs/fshttp/url.h"
#include "fs/log.h"
#include "fs/log/options.h"
#include "fs/newfs.h"
#include "fs/open_options.h"
#include "fs/operations/operations.h"
#include "fs/pacer.h"

namespace ferrow::backend::onedrive {

namespace {

// "" stays ""; "a/" becomes "a:/"; any other text gains ":".
std::string withTrailingColon(std::string_view s) {
  if (s.empty()) return "";
  if (s.ends_with("/")) return std::string(s.substr(0, s.size() - 1)) + ":/";
  return std::string(s) + ":";
}

// In a quoted literal of a Graph address a single quote is written twice: "it's" becomes "it''s".
std::string doubleQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string Hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned; a negative char would give an index outside the digits.
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The longest wait a Retry-After answer is taken for: a day.
constexpr int64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

bool IsItemNotFound(const Error& err) {
  const api::Error* e = api::AsError(err);
  return e && e->ErrorInfo.Code == "itemNotFound";
}

}  // namespace

// ---- Checks ----

Error checkUploadChunkSize(fs::SizeSuffix cs) {
  // Zero and negative multiples pass this test, since their remainder is 0, and are caught by the
  // one after it.
  if (cs.Int64() % kChunkSizeMultiple != 0) {
    return errors::New("%s is not a multiple of %s", cs, fs::SizeSuffix(kChunkSizeMultiple));
  }
  if (cs.Int64() <= 0) return errors::New("%s is less than %s", cs, fs::SizeSuffix(1));
  return nullptr;
}

Error checkUploadCutoff(fs::SizeSuffix cs) {
  // Only the upper limit is checked, so a cutoff of zero is accepted.
  if (cs.Int64() > kMaxUploadCutoff) return errors::New("%v is greater than %v", cs, fs::SizeSuffix(kMaxUploadCutoff));
  return nullptr;
}

// ---- Errors and retries ----

Error errorHandler(fshttp::Response& resp) {
  api::Error e;
  nlohmann::json body;
  Error decodeErr = rest::DecodeJSON(resp, body);
  if (!decodeErr) decodeErr = api::FromJSON(body, e);
  // A response with a Location header is a redirect that was not followed, as in Object::Open. Its
  // body need not be JSON, so that case is not logged.
  if (decodeErr && !resp.Header.Has("Location")) fs::Debugf(nullptr, "Couldn't decode error response: %v", decodeErr);
  // Without a code from the body the status text stands in, and callers that compare codes, such
  // as IsItemNotFound, simply do not match.
  if (e.ErrorInfo.Code.empty()) e.ErrorInfo.Code = resp.Status;
  return errors::Make<api::Error>(std::move(e));
}

std::pair<bool, Error> Fs::shouldRetry(const Context& ctx, const fshttp::Response* resp, const Error& err) const {
  Error out = err;
  // A cancelled or expired context comes first, so that no status below can cause another attempt.
  if (fs::fserrors::ContextError(ctx, &out)) return {false, out};
  if (resp) {
    switch (resp->StatusCode) {
      case 400:
        // The same path would be refused each time, so the error is marked against retries at
        // higher levels too.
        if (const api::Error* e = api::AsError(err); e && e->ErrorInfo.InnerError.Code == "pathIsTooLong") {
          return {false, fs::fserrors::NoRetryError(err)};
        }
        break;
      case 401: {
        auto values = resp->Header.Values("Www-Authenticate");
        // Only a single header value naming an expired token is retried here. Any other 401 leaves
        // the switch for the general rule at the end, unless it carries the message tested below.
        if (values.size() == 1 && values[0].find("expired_token") != std::string::npos) {
          fs::Debugf(String(), "Should retry: %v", err);
          // The token source still holds the token the service refused:
          // marking it expired makes the retry refresh it first.
          if (ts) {
            if (Error e = ts->Expire()) fs::Debugf(String(), "Failed to expire token: %v", e);
          }
          return {true, err};
        }
        if (err && err.Message().find("Unable to initialize RPS") != std::string::npos) {
          fs::Debugf(String(), "HTTP 401: Unable to initialize RPS. Trying again.");
          return {true, err};
        }
        break;
      }
      case 429:
      case 503: {
        // A missing, repeated, empty, unparsable or out of range value is no failure: the general
        // rule at the end decides, with the pacer's own delay.
        auto values = resp->Header.Values("Retry-After");
        if (values.size() == 1 && !values[0].empty()) {
          const std::string& v = values[0];
          Result<int64_t> secs = strconv::ParseInt(v);
          if (!secs) {
            fs::Debugf(String(), "Failed to parse Retry-After: %q: %v", v, secs.error());
          } else if (*secs < 0 || *secs > kMaxRetryAfterSeconds) {
            // Beyond any throttling the service does (and beyond what a
            // duration holds): the pacer's own back-off.
            fs::Debugf(String(), "Ignoring Retry-After out of range: %q", v);
          } else {
            // The wait travels inside the error, where the pacer finds it. A value of "30" gives a
            // retry after 30 seconds, and the accepted range is 0 to 86400.
            Error marked = lib::pacer::RetryAfterError(err, *secs * time::Second);
            fs::Debugf(String(), "Too many requests. Trying again in %d seconds.", *secs);
            return {true, marked};
          }
        }
        break;
      }
      case 504: {
        static std::once_flag hint;
        // The hint appears once per process, however many calls or remotes meet a 504.
        std::call_once(hint, [&] {
          fs::Errorf(String(),
                     "%v: upload chunks may be taking too long - try reducing --onedrive-chunk-size or decreasing "
                     "--transfers",
                     err);
        });
        break;
      }
      case 507:
        // Marked fatal, so the whole run stops instead of trying the next file.
        return {false, fs::fserrors::FatalError(err)};
      default:
        break;
    }
  }
  // Stays empty when no response arrived; the decision then rests on the error alone.
  std::optional<int> status;
  if (resp) status = resp->StatusCode;
  bool retry = fs::fserrors::ShouldRetry(err) ||
               fs::fserrors::ShouldRetryHTTP(status, std::span<const int>(kRetryErrorCodes));
  return {retry, err};
}

// ---- Request builders ----

Fs::ParsedID Fs::parseNormalizedID(std::string_view id) const {
  auto hash = id.find('#');
  if (hash == std::string_view::npos) return ParsedID{std::string(id), "", ""};
  std::string_view item = id.substr(hash + 1);
  if (auto second = item.find('#'); second != std::string_view::npos) item = item.substr(0, second);
  return ParsedID{std::string(item), std::string(id.substr(0, hash)), graphURL(opt.Region) + "/drives"};
}

rest::Opts Fs::newOptsCall(std::string_view normalizedID, std::string_view method, std::string_view route) const {
  ParsedID p = parseNormalizedID(normalizedID);
  rest::Opts o;
  o.Method = std::string(method);
  if (!p.driveID.empty()) {
    // The client's root URL names the remote's own drive, so an item of another drive needs a root
    // of its own, with the drive put into the path.
    o.RootURL = p.rootURL;
    o.Path = "/" + p.driveID + "/items/" + p.itemID + std::string(route);
  } else {
    o.Path = "/items/" + std::string(normalizedID) + std::string(route);
  }
  return o;
}

// Addresses leaf below a folder identifier. isPath says whether leaf may hold several segments, in
// which case slashes separate them and are not encoded as part of a name. The flag returned is
// true when the identifier named a drive.
std::pair<rest::Opts, bool> Fs::newOptsCallWithIDPath(std::string_view normalizedID, std::string_view leaf,
                                                      bool isPath, std::string_view method,
                                                      std::string_view route) const {
  const bool cn = opt.Region == "cn";
  std::string name = cn ? doubleQuotes(leaf) : std::string(leaf);
  std::string encoded = isPath ? lib::encoder::FromStandardPath(opt.Enc, name)
                               : lib::encoder::FromStandardName(opt.Enc, name);
  ParsedID p = parseNormalizedID(normalizedID);
  const std::string base = p.driveID.empty() ? std::string(normalizedID) : p.itemID;
  std::string entity;
  if (!cn) {
    // Item "I", leaf "a" and route "/content" give "/items/I:/a:/content"; the second colon ends
    // the path so that the route can follow.
    entity = "/items/" + base + ":/" + withTrailingColon(fshttp::PathEscape(encoded)) + std::string(route);
  } else if (isPath) {
    // In this region a path goes into the query as the quoted parameter @a1, and the route stands
    // before the "?".
    entity = "/items/" + base + "/children('@a1')" + std::string(route) + "?@a1=" +
             fshttp::QueryEscape("'" + encoded + "'");
  } else {
    entity = "/items/" + base + "/children('" + fshttp::PathEscape(encoded) + "')" + std::string(route);
  }
  rest::Opts o;
  o.Method = std::string(method);
  if (!p.driveID.empty()) {
    o.RootURL = p.rootURL;
    o.Path = "/" + p.driveID + entity;
    return {std::move(o), true};
  }
  o.Path = std::move(entity);
  return {std::move(o), false};
}

rest::Opts Fs::newOptsCallWithRootPath(std::string_view path, std::string_view method, std::string_view route) const {
  // One slash at the end is removed here; withTrailingColon would otherwise turn it into ":/".
  if (path.ends_with("/")) path.remove_suffix(1);
  std::string encoded = lib::encoder::FromStandardPath(opt.Enc, std::string(path));
  rest::Opts o;
  o.Method = std::string(method);
  if (opt.Region == "cn") {
    o.Path = "/root/children('@a1')" + std::string(route) + "?@a1=" +
             fshttp::QueryEscape("'" + doubleQuotes(encoded) + "'");
  } else {
    o.Path = "/root:/" + withTrailingColon(fshttp::PathEscape(encoded)) + std::string(route);
  }
  return o;
}

// Picks the way to address a path relative to the remote's root. With a root folder identifier the
// address starts at that folder. Otherwise the path from the drive's root is used, except when the
// parent is on another drive, which only an identifier can reach.
rest::Opts Fs::newOptsCallWithPath(const Context& ctx, std::string_view path, std::string_view method,
                                   std::string_view route) const {
  // A remote rooted at a folder identifier resolves its paths from that
  // folder: a path from the drive's root would name another item.
  if (!opt.RootFolderID.empty()) {
    if (path.empty() && root.empty()) return newOptsCall(opt.RootFolderID, method, route);
    // The parent is looked up without being created. If that fails, the address is built from the
    // root folder and the full path below it instead.
    if (!path.empty() && dirCache) {
      if (auto found = dirCache->FindPath(ctx, path, false)) {
        return newOptsCallWithIDPath(found->directoryID, found->leaf, false, method, route).first;
      }
    }
    // For root "r", an empty path gives "r" and "p" gives "r/p"; with an empty root it is the path
    // alone.
    std::string below = root.empty() ? std::string(path) : path.empty() ? root : root + "/" + std::string(path);
    return newOptsCallWithIDPath(opt.RootFolderID, below, true, method, route).first;
  }
  if (path.empty()) {
    if (root.empty()) {
      rest::Opts o;
      o.Method = std::string(method);
      o.Path = "/root" + std::string(route);
      return o;
    }
    return newOptsCallWithRootPath(root, method, route);
  }
  if (dirCache) {
    if (auto found = dirCache->FindPath(ctx, path, false)) {
      auto [o, named] = newOptsCallWithIDPath(found->directoryID, found->leaf, false, method, route);
      // The identifier form is kept only if the parent names a drive. For a parent on the remote's
      // own drive the path form below is used.
      if (named) return o;
    }
  }
  return newOptsCallWithRootPath(root.empty() ? std::string(path) : root + "/" + std::string(path), method, route);
}

// ---- Reading items ----

Fs::ItemResult Fs::getItem(const Context& ctx, const rest::Opts& opts) {
  ItemResult out;
  nlohmann::json body;
  out.err = pacer->Call(ctx, [&] {
    body = nlohmann::json();
    auto r = srv->CallJSON(ctx, &opts, nullptr, &body);
    // The last response is kept even when the call fails: FindLeaf reads the status from it to
    // recognise a 404.
    out.resp = std::move(r.resp);
    auto [retry, err] = shouldRetry(ctx, out.resp.get(), r.err);
    return lib::pacer::Attempt{retry, err};
  });
  if (!out.err) out.err = api::FromJSON(body, out.info);
  return out;
}

// Sends a request under the pacer and the retry rule, by default with the signed-in client. Both
// request and response may be null. The response body is cleared before each attempt, so a failed
// one leaves nothing behind for the next.
rest::CallResult Fs::callJSON(const Context& ctx, const rest::Opts& opts, const nlohmann::json* request,
                              nlohmann::json* response, rest::Client* client) {
  rest::Client& c = client ? *client : *srv;
  rest::CallResult out;
  Error err = pacer->Call(ctx, [&] {
    if (response) *response = nlohmann::json();
    out = c.CallJSON(ctx, &opts, request, response);
    auto [retry, e] = shouldRetry(ctx, out.resp.get(), out.err);
    return lib::pacer::Attempt{retry, e};
  });
  // The error of the pacer replaces that of the last attempt, because it carries the marks
  // shouldRetry added.
  out.err = err;
  return out;
}

// Takes a path from the drive's root, not from the remote's. Most reads need one request by path;
// a nested path on a personal drive is resolved from the identifier of a folder above it.
Fs::ItemResult Fs::readMetaDataForPath(const Context& ctx, std::string_view path) {
  // Inside the remote's root: the root itself or below it.
  bool inside = true;
  std::string rel(path);
  if (!root.empty()) {
    // The added slashes make the comparison work on whole segments. For root "a/b", "a/b/c" is
    // inside with rel "c", "a/b" is inside with an empty rel, and "a/bc" is outside.
    const std::string p = std::string(path) + "/";
    const std::string r = root + "/";
    inside = p.starts_with(r);
    rel = inside ? (path.size() > root.size() ? std::string(path.substr(root.size() + 1)) : std::string()) : "";
  }

  if (driveType != "personal" || path.find('/') == std::string_view::npos) {
    rest::Opts opts;
    if (path.empty()) {
      opts.Method = "GET";
      opts.Path = "/root";
    } else if (inside) {
      opts = newOptsCallWithPath(ctx, rel, "GET", "");
    } else {
      opts = newOptsCallWithRootPath(path, "GET", "");
    }
    // With no route after the path the closing colon has nothing to separate and is removed.
    if (opts.Path.ends_with(":")) opts.Path.pop_back();
    return getItem(ctx, opts);
  }

  // A nested path of a personal drive: items of folders shared with the
  // user are reached only relative to the sharer's folder.
  bool rootFound = false;
  std::string rootID;
  // newFs reads the root before it makes the cache, so the pointer can still be null here.
  if (dirCache) {
    if (auto id = dirCache->RootID(ctx, false)) {
      rootID = *id;
      // With a root set, both the root and its parent must be known; an empty root needs only its
      // own identifier. Nothing is created by these lookups.
      rootFound = root.empty() || dirCache->RootParentID(ctx, false).has_value();
    }
  }
  const auto slash = path.find('/');
  const std::string first(path.substr(0, slash));
  const std::string restOfPath(path.substr(slash + 1));
  std::string base, relPath;
  if (!inside || !rootFound) {
    // Outside the root, or with the root unknown, the first segment is read by itself. It holds no
    // slash, so this call takes the branch above and the recursion ends after one step.
    ItemResult r = readMetaDataForPath(ctx, first);
    if (r.err) return r;
    base = r.info.GetID();
    relPath = restOfPath;
  } else if (!root.empty()) {
    // Inside a known root, the root's identifier and the rest below it are enough, however deep
    // the root lies.
    base = rootID;
    relPath = rel;
  } else {
    // With an empty root, the first segment goes through the directory cache, which can save a
    // request.
    auto id = dirCache->FindDir(ctx, first, false);
    if (!id) return ItemResult{{}, nullptr, id.error()};
    base = *id;
    relPath = restOfPath;
  }
  return readMetaDataForPathRelativeToID(ctx, base, relPath);
}

Fs::ItemResult Fs::readMetaDataForPathRelativeToID(const Context& ctx, std::string_view normalizedID,
                                                   std::string_view relPath) {
  auto [opts, named] = newOptsCallWithIDPath(normalizedID, relPath, true, "GET", "");
  (void)named;
  return getItem(ctx, opts);
}

// ---- The remote ----

std::string Fs::String() const { return strfmt::Sprintf("OneDrive root '%s'", root); }

fs::hash::Set Fs::Hashes() const {
  // A remote set to no hash reports an empty set.
  if (hashType.Int64() == fs::hash::None.Int64()) return fs::hash::Set();
  return fs::hash::Set(hashType.Int64());
}

Error Fs::Shutdown(const Context&) {
  lib::oauthutil::Shutdown(tokenRenewer);
  return nullptr;
}

Result<std::shared_ptr<Object>> Fs::newObjectWithInfo(const Context& ctx, std::string_view remote,
                                                      const api::Item* info) {
  auto o = std::make_shared<Object>(shared_from_this(), std::string(remote));
  // With an item at hand no request is made; without one the metadata is read, and a missing
  // object is an error.
  Error err = info ? o->setMetaData(*info) : o->readMetaData(ctx);
  if (err) return Unexpected(err);
  return o;
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, std::string_view remote) {
  auto o = newObjectWithInfo(ctx, remote, nullptr);
  if (!o) return Unexpected(o.error());
  return fs::ObjectPtr(*o);
}

Result<Fs::Created> Fs::createObject(const Context& ctx, std::string_view remote, time::Time, int64_t) {
  // The parent folders are created if missing. The object returned has neither identifier nor
  // metadata until its content is uploaded, and the time and size given are not used.
  auto found = dirCache->FindPath(ctx, remote, true);
  if (!found) return Unexpected(found.error());
  return Created{std::make_shared<Object>(shared_from_this(), std::string(remote)), found->leaf, found->directoryID};
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  auto created = createObject(ctx, src->Remote(), src->ModTime(ctx), src->Size());
  if (!created) return Unexpected(created.error());
  // The upload is done by Update. If it fails, parent folders made just before remain.
  if (Error err = created->o->Update(ctx, in, src, options)) return Unexpected(err);
  return fs::ObjectPtr(created->o);
}

Result<std::shared_ptr<Fs>> newFs(const Context& ctx, std::string_view name, std::string_view root,
                                  fs::config::configmap::Mapper& m, time::Clock& clock) {
  // 1-4. Options and their checks.
  Options opt;
  if (Error err = fs::config::configstruct::Set(m, opt)) return Unexpected(err);
  if (Error err = checkUploadChunkSize(opt.ChunkSize)) return Unexpected(errors::New("onedrive: chunk size: %w", err));
  if (Error err = checkUploadCutoff(opt.UploadCutoff)) {
    return Unexpected(errors::New("onedrive: upload cutoff: %w", err));
  }
  if (opt.DriveID.empty() || opt.DriveType.empty()) {
    return Unexpected(errors::New(
        "unable to get drive_id and drive_type - if you are upgrading from older versions of ferrow, please run "
        "`ferrow config` and re-configure this backend"));
  }
  // 5-8. The clients.
  const std::string rootURL = graphURL(opt.Region) + "/drives/" + opt.DriveID;
  auto oauthConfig = makeOauthConfig(ctx, opt);
  if (!oauthConfig) return Unexpected(oauthConfig.error());
  auto base = fshttp::NewClientCustom(ctx, [](fshttp::HTTPTransport&) {});
  while (root.starts_with("/")) root.remove_prefix(1);
  while (root.ends_with("/")) root.remove_suffix(1);
  auto f = std::make_shared<Fs>();
  f->m = fs::config::configmap::Keep(m);
  auto oauth = lib::oauthutil::NewClientWithBaseClient(ctx, name, *f->m, *oauthConfig, base);
  if (!oauth) return Unexpected(errors::New("failed to configure OneDrive: %w", oauth.error()));

  // 9. The record.
  f->name = std::string(name);
  f->root = std::string(root);
  f->ci = fs::GetConfig(ctx);
  f->ts = oauth->ts;
  f->srv = std::make_shared<rest::Client>(oauth->client);
  f->srv->SetRoot(rootURL);
  // This client shares the base transport but has no token source. Object::Open uses it for
  // download addresses, which must not receive the remote's credentials.
  f->unAuth = std::make_shared<rest::Client>(base);
  f->unAuth->SetRoot(rootURL);
  f->pacer = fs::NewPacer(ctx,
                          lib::pacer::NewDefault(lib::pacer::MinSleep{kMinSleep}, lib::pacer::MaxSleep{kMaxSleep},
                                                 lib::pacer::DecayConstant{kDecayConstant}),
                          clock);
  f->clock = &clock;
  f->driveID = opt.DriveID;
  f->driveType = opt.DriveType;
  f->hashType = QuickXorHashType();
  // From here opt is moved from; the code below has to read f->opt. The drive fields were copied
  // before.
  f->opt = std::move(opt);

  // 10-11. Features and the error handler.
  fs::Features& ft = f->features;
  ft.CaseInsensitive = true;
  ft.ReadMimeType = true;
  ft.CanHaveEmptyDirectories = true;
  ft.ReadMetadata = true;
  ft.WriteMetadata = true;
  ft.ReadDirMetadata = true;
  ft.WriteDirMetadata = true;
  ft.WriteDirSetModTime = true;
  ft.ServerSideAcrossConfigs = f->opt.ServerSideAcrossConfigs;
  // Fill comes after the flags above and before the Disable calls, which take back what the
  // options or the region rule out.
  ft.Fill(ctx, f);
  // Set before the first request, the read of the root below, so that its failure already arrives
  // as a decoded error.
  f->srv->SetErrorHandler(errorHandler);

  // 12-13. The hash kind; no change notification in the China region.
  std::string hashName = f->opt.HashType;
  // An empty value and "auto" both choose QuickXorHash; an unknown name fails here.
  if (hashName.empty() || hashName == "auto") hashName = QuickXorHashType().String();
  if (Error err = f->hashType.Set(hashName)) return Unexpected(err);
  if (f->opt.Region == "cn") ft.Disable("ChangeNotify");

  // 14. The token renewer: a request refreshes the token.
  std::weak_ptr<Fs> weak = f;
  Context renewCtx = ctx;
  f->tokenRenewer = lib::oauthutil::NewRenew(f->String(), f->ts, [weak, renewCtx]() -> Error {
    auto self = weak.lock();
    if (!self) return nullptr;
    return self->readMetaDataForPath(renewCtx, "").err;
  });
  // Nothing is kept of a remote that fails below.
  struct ShutdownOnFailure {
    // Runs on each early return below and stops the renewer. A path that hands the remote to the
    // caller must clear the pointer first.
    std::shared_ptr<Fs> f;
    ~ShutdownOnFailure() {
      if (f) lib::oauthutil::Shutdown(f->tokenRenewer);
    }
  } guard{f};

  // 15. The root identifier.
  std::string rootID = f->opt.RootFolderID;
  // A configured root folder saves the request for the drive's root and is taken as given.
  if (rootID.empty()) {
    Fs::ItemResult r = f->readMetaDataForPath(ctx, "");
    if (r.err) return Unexpected(errors::New("failed to get root: %w", r.err));
    rootID = r.info.GetID();
    if (rootID.empty()) return Unexpected(errors::New("failed to get root: ID was empty"));
  }

  // 16. The directory cache.
  f->dirCache = std::make_shared<lib::dircache::DirCache>(f->root, rootID, *f);
  if (!f->opt.Delta) ft.Disable("ListR");

  // 17. The root as a directory, else as a file.
  if (Error err = f->dirCache->FindRoot(ctx, false)) {
    auto [parent, leaf] = lib::dircache::SplitPath(f->root);
    auto tempF = std::make_shared<Fs>(*f);
    tempF->root = parent;
    // The cache is given f and not the copy, because it may be handed over to f below while the
    // copy goes away at the end of this block.
    tempF->dirCache = std::make_shared<lib::dircache::DirCache>(parent, rootID, *f);
    // The parent does not exist either. That is no error: the remote is returned with its root as
    // given, so that the folder can be made later.
    if (tempF->dirCache->FindRoot(ctx, false)) {
      guard.f = nullptr;
      return f;
    }
    auto obj = tempF->newObjectWithInfo(ctx, leaf, nullptr);
    if (!obj) {
      // Parent present but nothing of that name: likewise a remote whose root is still to be made.
      // Other errors end the call.
      if (Is(obj.error(), fs::ErrorObjectMissing)) {
        guard.f = nullptr;
        return f;
      }
      return Unexpected(obj.error());
    }
    // The root is a file, so f moves to the parent folder together with the cache that matches it.
    // The error returned carries the usable remote, which is why the guard is cleared before.
    f->dirCache = tempF->dirCache;
    f->root = tempF->root;
    guard.f = nullptr;
    return Unexpected(fs::PathIsFile(f));
  }
  guard.f = nullptr;
  return f;
}

Result<fs::FsPtr> NewFs(const Context& ctx, std::string_view name, std::string_view root,
                        fs::config::configmap::Mapper& m) {
  auto f = newFs(ctx, name, root, m);
  if (!f) return Unexpected(f.error());
  return fs::FsPtr(*f);
}

// ---- Objects ----

Error Object::setMetaData(const api::Item& info) {
  // Refused before any field changes, so an object does not take on the values of a folder.
  if (info.GetFolder()) {
    fs::log::Stack(remote_, "setMetaData called on dir instead of obj");
    return fs::ErrorPathIsDirectory;
  }
  hasMetaData_ = true;
  size_ = info.GetSize();
  isOneNoteFile_ = info.GetPackageType() == "oneNote";
  if (const api::FileFacet* file = info.GetFile()) {
    mimeType_ = file->MimeType;
    // Cleared first, so that a hash from an earlier state does not survive an answer without one.
    hash_.clear();
    const std::string kind = fs_->hashType.String();
    if (fs_->hashType.Int64() == QuickXorHashType().Int64() && fs_->hashType.Int64() != 0) {
      if (!file->Hashes.QuickXorHash.empty()) {
        // The service sends this hash in base64 while the program compares lowercase hex: "q80="
        // is the bytes AB CD and becomes "abcd". If decoding fails the hash stays empty and the
        // object is still usable.
        auto raw = base64::Decode(base64::StdEncoding, file->Hashes.QuickXorHash);
        if (raw) {
          hash_ = Hex(*raw);
        } else {
          fs::Errorf(remote_, "Failed to decode QuickXorHash %q: %v", file->Hashes.QuickXorHash, raw.error());
        }
      }
    } else if (kind == "sha1") {
      hash_ = Lower(file->Hashes.Sha1Hash);
    } else if (kind == "sha256") {
      hash_ = Lower(file->Hashes.Sha256Hash);
    } else if (kind == "crc32") {
      hash_ = Lower(file->Hashes.Crc32Hash);
    }
  }
  const api::FileSystemInfoFacet* fsi = info.GetFileSystemInfo();
  // The time in the file system facet is preferred, as that is the one clients set; the item's own
  // time says when the service last changed it.
  modTime_ = fsi ? fsi->LastModifiedDateTime.T : info.GetLastModifiedDateTime();
  id_ = info.GetID();
  // Must come before the next line, which dereferences meta_.
  ensureMeta();
  fs_->setSystemMetadata(&info, *meta_, remote_, mimeType_);
  return nullptr;
}

Error Object::readMetaData(const Context& ctx) {
  // Read once: later calls return at once and do not notice changes made on the service.
  if (hasMetaData_) return nullptr;
  const std::string path = fs_->root.empty() ? remote_ : fs_->root + "/" + remote_;
  Fs::ItemResult r = fs_->readMetaDataForPath(ctx, path);
  if (r.err) {
    // A missing folder on the way is a missing object too.
    if (IsItemNotFound(r.err) || Is(r.err, fs::ErrorDirectoryMissing)) return fs::ErrorObjectMissing;
    return r.err;
  }
  return setMetaData(r.info);
}

Result<std::string> Object::Hash(const Context&, fs::hash::Type t) const {
  // Only the one kind chosen for the remote is offered. An empty string without an error means
  // that no hash is held.
  if (t.Int64() == fs_->hashType.Int64()) return hash_;
  return Unexpected(fs::hash::ErrUnsupported);
}

int64_t Object::Size() const {
  // Reads the metadata on first use, hence the const_cast. The signature leaves no way to return
  // an error, so a failure is logged and the size given as 0.
  if (Error err = const_cast<Object*>(this)->readMetaData(context::Background())) {
    fs::Logf(this, "Failed to read metadata: %v", err);
    return 0;
  }
  return size_;
}

time::Time Object::ModTime(const Context& ctx) const {
  if (Error err = const_cast<Object*>(this)->readMetaData(ctx)) {
    fs::Logf(this, "Failed to read metadata: %v", err);
    // The current time stands in when the metadata cannot be read.
    return ctx.Clock().Now();
  }
  return modTime_;
}

Result<std::unique_ptr<io::ReadCloser>> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  if (id_.empty()) return Unexpected(errors::New("can't download - no id"));
  if (isOneNoteFile_) return Unexpected(errors::New("can't open a OneNote file"));
  fs::OpenOptions fitted = options;
  // Ranges are adjusted to the known size on a copy, as the caller's options are const.
  fs::FixRangeOption(fitted, size_);
  rest::Opts opts = fs_->newOptsCall(id_, "GET", "/content");
  opts.Options = fitted;
  if (fs_->opt.AVOverride) opts.Parameters["AVOverride"] = {"1"};
  // The download address is fetched without the remote's credentials.
  std::shared_ptr<fshttp::Request> redirect;
  // Records the redirect target and stops the client from following it, so that the first call
  // ends with the redirect response itself. The local variable is captured by reference and
  // outlives the calls that use opts.
  opts.CheckRedirect = [&redirect](fshttp::Request& next,
                                   const std::vector<std::shared_ptr<const fshttp::Request>>&) -> Error {
    redirect = std::make_shared<fshttp::Request>(next);
    return fshttp::ErrUseLastResponse;
  };
  fshttp::ResponsePtr resp;
  Error err = fs_->pacer->Call(ctx, [&] {
    // Cleared for each attempt, or a target from an earlier attempt could be mistaken for the
    // answer of this one.
    redirect.reset();
    auto r = fs_->srv->Call(ctx, &opts);
    resp = std::move(r.resp);
    // A redirect is not a success status and arrives as an error; with a target recorded it is the
    // expected outcome and the error is dropped.
    Error e = redirect ? Error() : r.err;
    auto [retry, out] = fs_->shouldRetry(ctx, resp.get(), e);
    return lib::pacer::Attempt{retry, out};
  });
  if (!err && redirect) {
    // Reads off a small remainder and closes the body, so that the first response is finished with
    // before resp is used for the download.
    if (resp) (void)fshttp::DrainAndClose(*resp->Body, 2048);
    redirect->Header.Del("Authorization");
    err = fs_->pacer->Call(ctx, [&] {
      // Without this a failed attempt would leave the previous response in place, and its status
      // would decide about the retry.
      resp.reset();
      auto r = fs_->unAuth->Do(ctx, *redirect);
      Error e;
      if (!r) {
        e = r.error();
      } else {
        resp = std::move(*r);
        // A status outside 200 to 299 is turned into an error by hand here, so that the retry rule
        // and the virus check below see it like other failures.
        if (resp->StatusCode < 200 || resp->StatusCode > 299) e = errorHandler(*resp);
      }
      auto [retry, out] = fs_->shouldRetry(ctx, resp.get(), e);
      return lib::pacer::Attempt{retry, out};
    });
  }
  if (err) {
    if (resp) {
      const std::string virus = resp->Header.Get("X-Virus-Infected");
      if (!virus.empty()) {
        err = errors::New(
            "server reports this file is infected with a virus - use --onedrive-av-override to download anyway: %s: "
            "%w",
            virus, err);
      }
    }
    return Unexpected(err);
  }
  // A complete answer shows the true size, which may differ from the listed one. A partial answer
  // gives only the length of its range and must not change size_.
  if (resp->StatusCode == 200 && resp->ContentLength > 0 && resp->Header.Get("Content-Range").empty()) {
    size_ = resp->ContentLength;
  }
  return std::move(resp->Body);
}

Error Object::Remove(const Context& ctx) { return fs_->deleteObject(ctx, id_); }

Error Object::SetModTime(const Context& ctx, time::Time t) {
  // The item in the answer refreshes all the held metadata, so no second read is needed.
  auto [info, err] = setModTime(ctx, t);
  if (err) return err;
  if (!info) return nullptr;
  return setMetaData(*info);
}

std::pair<std::optional<api::Item>, Error> Object::setModTime(const Context& ctx, time::Time t) {
  api::SetFileSystemInfo update;
  // Both times are sent together. A known creation time is sent back unchanged; without one, t is
  // used for it.
  update.FileSystemInfo.CreatedDateTime.T = meta_ && !meta_->btime.IsZero() ? meta_->btime : t;
  update.FileSystemInfo.LastModifiedDateTime.T = t;
  rest::Opts opts = fs_->newOptsCallWithPath(ctx, remote_, "PATCH", "");
  const nlohmann::json request = api::ToJSON(update);
  nlohmann::json body;
  auto res = fs_->callJSON(ctx, opts, &request, &body);
  std::optional<api::Item> info;
  Error err = res.err;
  if (!err) {
    api::Item got;
    err = api::FromJSON(body, got);
    if (!err) info = std::move(got);
  }
  // Changing the time can add a version on the service. Removing it is a side task: its failure is
  // logged and the result of the update stays as it was.
  if (fs_->opt.NoVersions) {
    if (Error verr = deleteVersions(ctx)) fs::Errorf(this, "Failed to remove versions: %v", verr);
  }
  return {info, err};
}

Error Object::deleteVersions(const Context& ctx) {
  rest::Opts opts = fs_->newOptsCall(id_, "GET", "/versions");
  nlohmann::json body;
  auto res = fs_->callJSON(ctx, opts, nullptr, &body);
  if (res.err) return res.err;
  api::VersionsResponse versions;
  if (Error err = api::FromJSON(body, versions)) return err;
  // Starts at 1 because entry 0 is the current version. With one entry or none there is nothing to
  // remove. The first failure ends the loop, with the versions before it already gone.
  for (std::size_t i = 1; i < versions.Versions.size(); ++i) {
    if (Error err = deleteVersion(ctx, versions.Versions[i].ID)) return err;
  }
  return nullptr;
}

Error Object::deleteVersion(const Context& ctx, std::string_view versionID) {
  // In a dry run the removal is skipped and counts as success, so the loop in deleteVersions goes
  // on to the next version.
  if (fs::operations::SkipDestructive(ctx, strfmt::Sprintf("%s of %s", versionID, remote_), "delete version")) {
    return nullptr;
  }
  fs::Infof(this, "removing version %q", versionID);
  rest::Opts opts = fs_->newOptsCall(id_, "DELETE", "/versions/" + std::string(versionID));
  opts.NoResponse = true;
  return fs_->callJSON(ctx, opts, nullptr, nullptr).err;
}

}  // namespace ferrow::backend::onedrive
