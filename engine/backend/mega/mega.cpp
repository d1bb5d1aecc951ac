// Registration, construction, the shared client cache, paths, folders,
// moves, merging, clean-up, quota and links of the mega remote.
#include "backend/mega/mega.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <limits>
#include <map>

#include "base/path/path.h"
#include "base/strfmt/strings.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/transport.h"
#include "fs/log.h"
#include "fs/newfs.h"
#include "fs/pacer.h"
#include "fs/registry.h"

namespace ferrow::backend::mega {

namespace {

using fs::config::configstruct::AnyValue;

// How long a change waits for the service's events that confirm it.
constexpr time::Duration kEventWait = 500 * time::Millisecond;

// The subject of the client's own log lines.
constexpr std::string_view kClientSubject = "mega client";

// NewClient gives this when no factory is installed; NewFs then reports it behind "couldn't
// login".
const Error ErrNoClient = errors::Sentinel("no Mega client in this build");

}  // namespace

const Error ErrUnknownLength = errors::Sentinel("mega backend can't upload a file of unknown length");

namespace {

// A local static is built on first use, so a factory can be installed even while other files'
// globals are still being initialised.
std::mutex& factoryMu() {
  static std::mutex mu;
  return mu;
}
// Empty until SetClientFactory is called. Hold factoryMu for every access to the returned
// reference.
ClientFactory& installedFactory() {
  static ClientFactory factory;
  return factory;
}

// The logged-in clients, keyed by credentialsKey, guarded by clientCacheMu.
std::mutex clientCacheMu;
// Nothing takes an entry out again, so a logged-in client lives until the process ends, even after
// the last remote using it is gone.
std::map<std::string, ClientPtr>& clientCache() {
  static std::map<std::string, ClientPtr> cache;
  return cache;
}

// credentialsKey is the SHA-256 of the user name, a NUL byte and the
// password: the cache finds a client by both without keeping the password
// as a key for the life of the process.
std::string credentialsKey(std::string_view user, std::string_view pass) {
  // Reserving the full length keeps the appends from reallocating, which would leave a copy of the
  // password in freed memory that the cleanse below does not reach. The NUL keeps "ab" + "c" and
  // "a" + "bc" from giving the same key.
  std::string text;
  text.reserve(user.size() + 1 + pass.size());
  text.append(user).push_back('\0');
  text.append(pass);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), sum, &len, EVP_sha256(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  // The key is the raw digest, which may hold zero bytes, so it is built with its length and is
  // not fit for printing.
  return std::string(reinterpret_cast<const char*>(sum), len);
}

fs::Options MegaOptions() {
  fs::Options o;
  o.push_back({.Name = "user", .Help = "User name.", .Required = true, .Sensitive = true});
  o.push_back({.Name = "pass", .Help = "Password.", .Required = true, .IsPassword = true});
  o.push_back({.Name = "debug",
               .Help = "Output more debug from Mega.\n\n"
                       "If this flag is set (along with -vv) it will print further debugging\n"
                       "information from the mega backend.",
               .Default = AnyValue::Of(false),
               .Advanced = true});
  o.push_back({.Name = "hard_delete",
               .Help = "Delete files permanently rather than putting them into the trash.\n\n"
                       "Normally the mega backend will put all deletions into the trash rather\n"
                       "than permanently deleting them.  If you specify this then ferrow will\n"
                       "permanently delete objects instead.",
               .Default = AnyValue::Of(false),
               .Advanced = true});
  o.push_back({.Name = "use_https",
               .Help = "Use HTTPS for transfers.\n\n"
                       "MEGA uses plain text HTTP connections by default.\n"
                       "Some ISPs throttle HTTP connections, this causes transfers to become very slow.\n"
                       "Enabling this will force MEGA to use HTTPS for all transfers.\n"
                       "HTTPS is normally not necessary since all data is already encrypted anyway.\n"
                       "Enabling it will increase CPU usage and add network overhead.",
               .Default = AnyValue::Of(false),
               .Advanced = true});
  o.push_back({.Name = "encoding",
               .Help = "The encoding for the backend.\n\n"
                       "See the [encoding section in the overview](/overview/#encoding) for more info.",
               .Default = AnyValue::Of(kDefaultEncoding),
               .Advanced = true});
  return o;
}

// splitLast splits p at its last "/": the part up to it (without the
// slash) and the part after; no slash gives "" and p.
std::pair<std::string, std::string> splitLast(std::string_view p) {
  // "a/b/c" gives "a/b" and "c"; "c" gives "" and "c". Callers rely on the empty first part, which
  // the lookups and mkdir take as the starting folder itself.
  std::size_t at = p.rfind('/');
  if (at == std::string_view::npos) return {std::string(), std::string(p)};
  return {std::string(p.substr(0, at)), std::string(p.substr(at + 1))};
}

// Two pointers match when they share one object or carry the same handle. Two nulls match as well;
// a null and a node do not.
bool sameNode(const NodePtr& a, const NodePtr& b) { return a == b || (a && b && a->ID() == b->ID()); }

// Clamps instead of casting: 2^63 would turn negative in an int64_t, and here it becomes the
// largest int64_t.
int64_t capped(uint64_t v) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

}  // namespace

void Register() {
  fs::RegInfo info;
  info.Name = "mega";
  info.Description = "Mega";
  info.NewFs = Fs::NewFs;
  *info.Options = MegaOptions();
  fs::Register(std::move(info));
}

// After the swap the parameter holds the previous factory, which goes back to the caller so that
// it can be installed again later. Clients already in the cache are not affected.
ClientFactory SetClientFactory(ClientFactory factory) {
  std::lock_guard lock(factoryMu());
  std::swap(installedFactory(), factory);
  return factory;
}

Result<ClientPtr> NewClient() {
  ClientFactory factory;
  {
    // The factory is copied under the lock but run outside it, so a slow factory, or one that
    // calls SetClientFactory itself, does not block on factoryMu.
    std::lock_guard lock(factoryMu());
    factory = installedFactory();
  }
  if (!factory) return Unexpected(ErrNoClient);
  return factory();
}

// Builds an OpenSSL cipher string from the library's own default list, keeping the AEAD suites
// with an ephemeral key exchange. If no context can be made, the result is just the one name added
// at the end.
std::string CipherList() {
  std::vector<std::string> names;
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (sctx != nullptr) {
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(sctx);
    for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
      // TLS 1.3 suites (key exchange "any") are chosen apart from this list.
      const int kx = SSL_CIPHER_get_kx_nid(c);
      if ((kx == NID_kx_ecdhe || kx == NID_kx_dhe) && SSL_CIPHER_is_aead(c) == 1) {
        names.emplace_back(SSL_CIPHER_get_name(c));
      }
    }
    SSL_CTX_free(sctx);
  }
  // This suite uses plain RSA key exchange, so the filter above drops it and it has to be added by
  // hand.
  names.emplace_back("AES128-GCM-SHA256");
  return strfmt::Join(names, ":");
}

std::size_t CachedClients() {
  // NewFs holds this mutex during a login, so the call may wait as long as that login takes.
  std::lock_guard lock(clientCacheMu);
  return clientCache().size();
}

// ---- Construction ----

Result<fs::FsPtr> Fs::NewFs(const Context& ctx, std::string_view name, std::string_view root,
                            fs::config::configmap::Mapper& m) {
  Options opt;
  if (Error err = fs::config::configstruct::Set(m, opt)) return Unexpected(err);
  // The configured password is stored obscured. It must be revealed before the cache key is
  // computed and before Login, as both work on the plain text.
  if (!opt.Pass.empty()) {
    Result<std::string> revealed = fs::config::obscure::Reveal(opt.Pass);
    if (!revealed) return Unexpected(errors::New("couldn't decrypt password: %w", revealed.error()));
    opt.Pass = std::move(*revealed);
  }

  // Held to the end: one login per set of credentials, however many
  // remotes are made at once.
  std::lock_guard cacheLock(clientCacheMu);
  // Computed before opt is moved into the new Fs further down.
  const std::string key = credentialsKey(opt.User, opt.Pass);
  ClientPtr srv;
  // A cached client is shared as it stands. Retries, HTTPS and loggers are set when a client is
  // made, so a later remote with the same credentials runs with the settings of the first.
  if (auto it = clientCache().find(key); it != clientCache().end()) {
    srv = it->second;
  } else {
    Result<ClientPtr> made = NewClient();
    if (!made) return Unexpected(errors::New("couldn't login: %w", made.error()));
    srv = std::move(*made);
    // These settings have to come before Login, as the client's contract asks.
    srv->SetHTTPClient(fs::fshttp::NewClientCustom(ctx, [](fs::fshttp::HTTPTransport& t) {
      t.TLSClientConfig->CipherList = CipherList();
    }));
    srv->SetRetries(fs::GetConfig(ctx)->LowLevelRetries);
    srv->SetHTTPS(opt.UseHTTPS);
    srv->SetLogger([](std::string_view message) { fs::Infof(kClientSubject, "%s", message); });
    if (opt.Debug) {
      srv->SetDebugger([](std::string_view message) { fs::Debugf(kClientSubject, "%s", message); });
    }
    // The client enters the cache only after a successful login, so a failed one leaves nothing
    // behind and the next NewFs starts afresh.
    if (Error err = srv->Login(ctx, opt.User, opt.Pass, "")) return Unexpected(errors::New("couldn't login: %w", err));
    clientCache().emplace(key, srv);
  }

  // "/photos/2024/" becomes "photos/2024", and "/" becomes "", which stands for the account's top
  // folder.
  std::string_view trimmed = root;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);

  // The Fs must be owned by a shared_ptr from here on, because List, NewObject, Put and Move call
  // shared_from_this.
  std::shared_ptr<Fs> f(new Fs());
  f->name = std::string(name);
  f->root = std::string(trimmed);
  f->opt = std::move(opt);
  f->srv = std::move(srv);
  f->pacer = fs::NewPacer(ctx, lib::pacer::NewDefault(lib::pacer::MinSleep{10 * time::Millisecond},
                                                      lib::pacer::MaxSleep{2 * time::Second},
                                                      lib::pacer::DecayConstant{2}));
  // The tree may hold several entries of one name in a folder. This is why Put looks for an
  // existing file first and why MergeDirs exists.
  f->features.DuplicateFiles = true;
  f->features.CanHaveEmptyDirectories = true;
  f->features.Fill(ctx, f);

  // A root that is missing now is looked for again by the next operation.
  Result<NodePtr> rootNode = f->findRoot(ctx, false);
  // The root names a file, so the remote steps up to its folder and is handed back inside the
  // error: "photos/a.jpg" becomes "photos", and "a.jpg" becomes "" by way of ".". findRoot stores
  // no node when it fails, so changing root here leaves no stale one.
  if (!rootNode && Is(rootNode.error(), fs::ErrorPathIsFile)) {
    std::string parent = path::Dir(f->root);
    f->root = parent == "." ? std::string() : parent;
    return Unexpected(fs::PathIsFile(f));
  }
  return fs::FsPtr(f);
}

time::Duration Fs::Precision() const { return fs::ModTimeUnsupported; }

std::string Fs::String() const { return strfmt::Sprintf("mega root '%s'", root); }

// Runs one request under the pacer. The attempt is marked false whatever the error, so nothing
// here picks errors to try again; the retry count is given to the client itself in NewFs.
Error Fs::paced(const Context& ctx, const std::function<Error()>& request) {
  return pacer->Call(ctx, [&] {
    Error err = request();
    // Gets err by address, so it can put the context's error in its place before the attempt is
    // reported.
    fs::fserrors::ContextError(ctx, &err);
    return lib::pacer::Attempt{false, err};
  });
}

// ---- Paths ----

std::vector<std::string> Fs::splitNodePath(std::string_view p) const {
  // Cleaning comes before encoding, so "a//b/../c" is looked up as "a" and "c". An empty path
  // cleans to "." and gives no names, which callers read as the starting folder itself.
  std::string clean = path::Clean(p);
  if (clean == "." || clean == "/") return {};
  std::string encoded = opt.Enc.FromStandardPath(std::move(clean));
  std::vector<std::string> names;
  for (std::string_view part : strfmt::Split(encoded, "/")) names.emplace_back(part);
  return names;
}

// No names means start itself, returned without a lookup. Otherwise the last node of the chain is
// the wanted one; with duplicate names it is the first match at each level.
Result<NodePtr> Fs::findNode(const NodePtr& start, std::string_view p) {
  std::vector<std::string> names = splitNodePath(p);
  if (names.empty()) return start;
  Result<std::vector<NodePtr>> chain = srv->PathLookup(start, names);
  if (!chain) return Unexpected(chain.error());
  if (chain->empty()) return Unexpected(ErrNotFound());
  return chain->back();
}

// Turns the client's not-found error into ErrorDirectoryMissing, which findRoot and DirMove test
// for. Every kind other than kFile passes as a folder, the account's top folder included.
Result<NodePtr> Fs::findDir(const NodePtr& start, std::string_view p) {
  Result<NodePtr> n = findNode(start, p);
  if (!n) {
    if (Is(n.error(), ErrNotFound())) return Unexpected(fs::ErrorDirectoryMissing);
    return n;
  }
  if ((*n)->Kind() == kFile) return Unexpected(fs::ErrorPathIsFile);
  return n;
}

// The counterpart of findDir for files: a folder at the path is reported as ErrorPathIsDirectory,
// not as missing.
Result<NodePtr> Fs::findObject(const NodePtr& start, std::string_view p) {
  Result<NodePtr> n = findNode(start, p);
  if (!n) {
    if (Is(n.error(), ErrNotFound())) return Unexpected(fs::ErrorObjectMissing);
    return n;
  }
  if ((*n)->Kind() != kFile) return Unexpected(fs::ErrorPathIsDirectory);
  return n;
}

// Finds the root folder once and keeps its node. With create set it calls mkdir while holding
// rootNodeMu, which fixes the lock order: rootNodeMu first, then mkdirMu.
Result<NodePtr> Fs::findRoot(const Context& ctx, bool create) {
  std::lock_guard lock(rootNodeMu);
  if (_rootNode) return _rootNode;
  NodePtr top = srv->TopFolder();
  Result<NodePtr> found = findDir(top, root);
  if (found) {
    _rootNode = *found;
    return found;
  }
  // Only a missing folder is created. A file in the way or a failed lookup goes back to the
  // caller, and nothing is stored, so the next call searches again.
  if (!create || !Is(found.error(), fs::ErrorDirectoryMissing)) return found;
  Result<NodePtr> made = mkdir(ctx, top, root);
  _rootNode = made ? *made : nullptr;
  return made;
}

void Fs::clearRoot() {
  std::lock_guard lock(rootNodeMu);
  _rootNode = nullptr;
}

// Compares first, so that removing a subfolder keeps the stored root and only removing the root
// itself drops it.
void Fs::clearRootIf(const NodePtr& node) {
  std::lock_guard lock(rootNodeMu);
  if (_rootNode && sameNode(_rootNode, node)) _rootNode = nullptr;
}

// Does not create anything: a missing root gives the same ErrorDirectoryMissing as a missing dir.
Result<NodePtr> Fs::lookupDir(const Context& ctx, std::string_view dir) {
  Result<NodePtr> rootNode = findRoot(ctx, false);
  if (!rootNode) return rootNode;
  return findDir(*rootNode, dir);
}

// For "a/b.jpg" gives the node of "a" and the name "b.jpg". The name is not encoded yet, and
// whether it exists is not checked.
Result<std::pair<NodePtr, std::string>> Fs::lookupParentDir(const Context& ctx, std::string_view remote) {
  auto [parent, leaf] = splitLast(remote);
  Result<NodePtr> dirNode = lookupDir(ctx, parent);
  if (!dirNode) return Unexpected(dirNode.error());
  return std::pair{*dirNode, leaf};
}

// Like lookupParentDir, but makes the root and any missing folders on the way. The last part of
// remote is returned, not created.
Result<std::pair<NodePtr, std::string>> Fs::mkdirParent(const Context& ctx, std::string_view remote) {
  Result<NodePtr> rootNode = findRoot(ctx, true);
  if (!rootNode) return Unexpected(rootNode.error());
  auto [parent, leaf] = splitLast(remote);
  Result<NodePtr> dirNode = mkdir(ctx, *rootNode, parent);
  if (!dirNode) return Unexpected(dirNode.error());
  return std::pair{*dirNode, leaf};
}

Result<NodePtr> Fs::mkdir(const Context& ctx, const NodePtr& start, std::string_view dir) {
  // Lookup and creation share one lock. Otherwise two uploads into the same new folder could both
  // find it missing and make it twice, as names need not be unique.
  std::lock_guard lock(mkdirMu);
  const std::vector<std::string> names = splitNodePath(dir);
  if (names.empty()) return start;
  const std::size_t n = names.size();
  // The deepest folder of the path that exists already.
  NodePtr base = start;
  std::size_t have = 0;
  // Tries the whole path, then drops one name at a time from the end. For "a/b/c/d" with "a/b"
  // present, the tries with 4 and 3 names fail and the one with 2 succeeds, so have is 2 and the
  // loop below makes "c" and "d". If nothing matches, base stays start and have stays 0.
  for (std::size_t missing = 0; missing < n; ++missing) {
    const std::vector<std::string> head(names.begin(), names.end() - static_cast<std::ptrdiff_t>(missing));
    Result<std::vector<NodePtr>> chain = srv->PathLookup(start, head);
    if (chain) {
      if (!chain->empty()) base = chain->back();
      have = n - missing;
      break;
    }
    // Any other failure says nothing about whether the folder exists, and going on could create a
    // second one of the same name.
    if (!Is(chain.error(), ErrNotFound())) return Unexpected(errors::New("mkdir lookup failed: %w", chain.error()));
  }
  // Each new folder becomes the parent of the next, so the order matters. The names are already
  // encoded. When a request fails, the folders made before it stay.
  for (std::size_t i = have; i < n; ++i) {
    Result<NodePtr> made = pacedResult<NodePtr>(ctx, [&] { return srv->CreateDir(ctx, names[i], base); });
    if (!made) return Unexpected(errors::New("mkdir create node failed: %w", made.error()));
    base = std::move(*made);
  }
  return base;
}

// ---- Listing and single objects ----

Result<fs::DirEntries> Fs::List(const Context& ctx, std::string_view dir) {
  Result<NodePtr> dirNode = lookupDir(ctx, dir);
  if (!dirNode) return Unexpected(dirNode.error());
  // Served from the client's tree in memory, so listing sends no paced request and is as current
  // as the last events applied.
  Result<std::vector<NodePtr>> children = srv->Children(*dirNode);
  if (!children) return Unexpected(errors::New("list failed: %w", children.error()));
  fs::DirEntries entries;
  auto self = shared_from_this();
  for (const NodePtr& child : *children) {
    const std::string remote = path::Join({dir, opt.Enc.ToStandardName(child->Name())});
    const int kind = child->Kind();
    if (kind == kFile) {
      // The node is passed along because a lookup by path would give the first of two files with
      // the same name, not necessarily this one.
      Result<std::shared_ptr<Object>> o = Object::newObjectWithInfo(ctx, self, remote, child);
      if (!o) return Unexpected(o.error());
      entries.push_back(std::move(*o));
    } else if (kind >= kFolder && kind <= kTrash) {
      auto d = std::make_shared<fs::Dir>(self, remote, child->TimeStamp());
      // MergeDirs finds the folder again by this handle; by name it could not tell duplicates
      // apart.
      d->SetID(child->ID());
      entries.push_back(std::move(d));
    }
  }
  return entries;
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, std::string_view remote) {
  Result<std::shared_ptr<Object>> o = Object::newObjectWithInfo(ctx, shared_from_this(), std::string(remote), nullptr);
  if (!o) return Unexpected(o.error());
  return fs::ObjectPtr(std::move(*o));
}

Result<NodePtr> Fs::readMetaDataForPath(const Context& ctx, std::string_view remote) {
  Result<NodePtr> rootNode = findRoot(ctx, false);
  if (!rootNode) return rootNode;
  return findObject(*rootNode, remote);
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  // Looks for the file first, since creating blindly would leave a second one of the same name.
  // Only ErrorObjectMissing leads to a new file; other errors, such as a folder at that path, are
  // returned.
  Result<std::shared_ptr<Object>> existing =
      Object::newObjectWithInfo(ctx, shared_from_this(), src->Remote(), nullptr);
  if (existing) {
    if (Error err = (*existing)->Update(ctx, in, src, options)) return Unexpected(err);
    return fs::ObjectPtr(std::move(*existing));
  }
  if (Is(existing.error(), fs::ErrorObjectMissing)) return PutUnchecked(ctx, in, src, options);
  return Unexpected(existing.error());
}

Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions& options) {
  const std::string remote = src->Remote();
  // Before the parent folders are made: an upload of unknown length would
  // fail after making them.
  if (src->Size() < 0) return Unexpected(ErrUnknownLength);
  // Called for its effect of making the folders; the node and name it returns are not used.
  if (auto parent = mkdirParent(ctx, remote); !parent) return Unexpected(parent.error());
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  if (Error err = o->Update(ctx, in, src, options)) return Unexpected(err);
  return fs::ObjectPtr(std::move(o));
}

// ---- Folders ----

Error Fs::Mkdir(const Context& ctx, std::string_view dir) {
  // Creates the root too when it is missing. With dir empty that is all there is to do, as mkdir
  // then returns its start.
  Result<NodePtr> rootNode = findRoot(ctx, true);
  if (!rootNode) return rootNode.error();
  if (Result<NodePtr> made = mkdir(ctx, *rootNode, dir); !made) return errors::New("Mkdir failed: %w", made.error());
  return nullptr;
}

// With the check on, a folder that has entries is refused with ErrorDirectoryHasEntries. Purge
// skips the check and deletes the folder with its contents in one request.
Error Fs::Rmdir(const Context& ctx, std::string_view dir) { return purgeCheck(ctx, dir, true); }

Error Fs::Purge(const Context& ctx, std::string_view dir) { return purgeCheck(ctx, dir, false); }

Error Fs::purgeCheck(const Context& ctx, std::string_view dir, bool check) {
  // The root first, without mkdirMu: finding it may take mkdirMu inside
  // rootNodeMu, never the other way round.
  Result<NodePtr> rootNode = findRoot(ctx, false);
  if (!rootNode) return rootNode.error();
  NodePtr dirNode;
  EventWaiterPtr waiter;
  {
    // Lookup, emptiness check and deletion stay under one lock, so that mkdir cannot add a folder
    // between the check and the delete.
    std::lock_guard lock(mkdirMu);
    Result<NodePtr> found = findDir(*rootNode, dir);
    if (!found) return found.error();
    if (check) {
      Result<std::vector<NodePtr>> children = srv->Children(*found);
      if (!children) return errors::New("purgeCheck GetChildren failed: %w", children.error());
      if (!children->empty()) return fs::ErrorDirectoryHasEntries;
    }
    // Taken before the request: a batch of events that arrives before WaitEvents is called then
    // still counts, instead of costing the full 500 ms.
    waiter = srv->WaitEventsStart();
    if (Error err = deleteNode(ctx, *found)) return errors::New("delete directory node failed: %w", err);
    dirNode = std::move(*found);
  }
  // Outside mkdirMu, which must never be held while waiting for
  // rootNodeMu.
  clearRootIf(dirNode);
  // The result is dropped on purpose: the deletion has succeeded by now, and a late event is no
  // error.
  srv->WaitEvents(waiter, kEventWait);
  return nullptr;
}

// The hard_delete option decides here between removing the node for good and moving it to the
// trash.
Error Fs::deleteNode(const Context& ctx, const NodePtr& node) {
  return paced(ctx, [&] { return srv->Delete(ctx, node, opt.HardDelete); });
}

// ---- Moves ----

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  auto srcObj = std::dynamic_pointer_cast<Object>(src);
  if (!srcObj) {
    fs::Debugf(src, "Can't move - not same remote type");
    return Unexpected(fs::ErrorMoveIncompatible);
  }
  // The node must be known before the move, as it is what the client moves and renames.
  if (!srcObj->Info()) {
    if (Error err = srcObj->readMetaData(ctx)) return Unexpected(err);
  }
  NodePtr node = srcObj->Info();
  if (Error err = move(ctx, remote, srcObj->fs_, srcObj->remote_, node)) return Unexpected(err);
  // The node keeps its identity through the move, so the new object reuses it under the new path
  // without another lookup.
  auto moved = std::make_shared<Object>(shared_from_this(), std::string(remote));
  if (Error err = moved->setMetaData(node)) return Unexpected(err);
  return fs::ObjectPtr(std::move(moved));
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view srcRemote, std::string_view dstRemote) {
  auto srcFs = std::dynamic_pointer_cast<Fs>(src);
  if (!srcFs) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorDirMoveIncompatible;
  }
  Result<NodePtr> srcDir = srcFs->lookupDir(ctx, srcRemote);
  if (!srcDir) return srcDir.error();
  Result<NodePtr> dstDir = lookupDir(ctx, dstRemote);
  // The test is inverted: a lookup that succeeds means the destination is taken. Only
  // ErrorDirectoryMissing lets the move go on.
  if (dstDir) return fs::ErrorDestinationDirExists;
  if (!Is(dstDir.error(), fs::ErrorDirectoryMissing)) {
    return errors::New("DirMove error while checking dest directory: %w", dstDir.error());
  }
  if (Error err = move(ctx, dstRemote, srcFs, srcRemote, *srcDir)) return err;
  // An empty srcRemote means the whole source root has moved, so its stored node no longer matches
  // the root path and must be looked up again.
  if (srcRemote.empty()) srcFs->clearRoot();
  return nullptr;
}

// Works in two steps, a change of parent and then a rename, each left out when not needed. Move
// and DirMove both end here with the node already found.
Error Fs::move(const Context& ctx, std::string_view dstRemote, const std::shared_ptr<Fs>& srcFs,
               std::string_view srcRemote, const NodePtr& node) {
  NodePtr dstParent;
  std::string dstLeaf;
  if (!dstRemote.empty()) {
    auto parent = mkdirParent(ctx, dstRemote);
    if (!parent) return errors::New("server-side move failed to make dst parent dir: %w", parent.error());
    std::tie(dstParent, dstLeaf) = std::move(*parent);
  } else {
    // An empty dstRemote stands for this remote's root itself. mkdirParent would create that very
    // folder, so just its parent is made, from the account's top: for "backup/photos" that is
    // "backup", and "photos" is the new name.
    auto [parentPath, leaf] = splitLast(root);
    Result<NodePtr> parent = mkdir(ctx, srv->TopFolder(), parentPath);
    if (!parent) return errors::New("server-side move failed to make dst parent dir: %w", parent.error());
    dstParent = std::move(*parent);
    dstLeaf = std::move(leaf);
  }

  NodePtr srcParent;
  std::string srcLeaf;
  // The source side is looked up and not created: its parent has to exist already.
  if (!srcRemote.empty()) {
    auto parent = srcFs->lookupParentDir(ctx, srcRemote);
    if (!parent) return errors::New("server-side move failed to lookup src parent dir: %w", parent.error());
    std::tie(srcParent, srcLeaf) = std::move(*parent);
  } else {
    auto [parentPath, leaf] = splitLast(srcFs->root);
    Result<NodePtr> parent = srcFs->findDir(srcFs->srv->TopFolder(), parentPath);
    if (!parent) return errors::New("server-side move failed to lookup src parent dir: %w", parent.error());
    srcParent = std::move(*parent);
    srcLeaf = std::move(leaf);
  }

  // With the same parent on both sides this is a plain rename and no move request is sent.
  if (!sameNode(srcParent, dstParent)) {
    if (Error err = paced(ctx, [&] { return srv->Move(ctx, node, dstParent); })) {
      return errors::New("server-side move failed: %w", err);
    }
  }
  // Started before the rename, so that events arriving while that request runs are not missed.
  EventWaiterPtr waiter = srv->WaitEventsStart();
  if (srcLeaf != dstLeaf) {
    // The names are compared in their standard form above; the account stores the encoded one.
    const std::string encoded = opt.Enc.FromStandardName(dstLeaf);
    if (Error err = paced(ctx, [&] { return srv->Rename(ctx, node, encoded); })) {
      return errors::New("server-side rename failed: %w", err);
    }
  }
  srv->WaitEvents(waiter, kEventWait);
  return nullptr;
}

Error Fs::MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) {
  // The first directory is the target and the others are emptied into it, so fewer than two leave
  // nothing to do.
  if (dirs.size() < 2) return nullptr;
  const fs::DirectoryPtr& dstDir = dirs[0];
  NodePtr dstNode = srv->LookupByID(dstDir->ID());
  if (!dstNode) return errors::New("MergeDirs failed to find node for: %v", dstDir->String());
  for (std::size_t i = 1; i < dirs.size(); ++i) {
    const fs::DirectoryPtr& srcDir = dirs[i];
    NodePtr srcNode = srv->LookupByID(srcDir->ID());
    if (!srcNode) return errors::New("MergeDirs failed to find node for: %v", srcDir->String());
    Result<std::vector<NodePtr>> children = srv->Children(srcNode);
    if (!children) return errors::New("MergeDirs list failed on %v: %w", srcDir->String(), children.error());
    // The list is the call's own vector, so moving nodes out of the folder does not disturb the
    // loop. Children that share a name with one in the target are moved all the same.
    for (const NodePtr& child : *children) {
      const std::string childName = opt.Enc.ToStandardName(child->Name());
      fs::Infof(srcDir, "merging %q", childName);
      if (Error err = paced(ctx, [&] { return srv->Move(ctx, child, dstNode); })) {
        return errors::New("MergeDirs move failed on %q in %v: %w", childName, srcDir->String(), err);
      }
    }
    fs::Infof(srcDir, "removing empty directory");
    // Reached only when every child in the list has moved; an earlier failure returns and leaves
    // the folder in place.
    if (Error err = deleteNode(ctx, srcNode)) {
      return errors::New("MergeDirs move failed to rmdir %q: %w", srcDir->String(), err);
    }
  }
  return nullptr;
}

// ---- Account ----

Error Fs::CleanUp(const Context& ctx) {
  Result<std::vector<NodePtr>> items = srv->Children(srv->Trash());
  if (!items) return errors::New("CleanUp failed to list items in trash: %w", items.error());
  fs::Infof(this, "Deleting %d items from the trash", items->size());
  int failures = 0;
  Error last;
  // One failure does not stop the rest. The last error is returned, or none when all deletions
  // succeed. Items are deleted for good whatever hard_delete says, since they are in the trash
  // already.
  for (const NodePtr& item : *items) {
    fs::Debugf(this, "Deleting trash %q", opt.Enc.ToStandardName(item->Name()));
    if (Error err = paced(ctx, [&] { return srv->Delete(ctx, item, true); })) {
      ++failures;
      last = err;
    }
  }
  fs::Infof(this, "Deleted %d items from the trash with %d errors", items->size(), failures);
  return last;
}

// For a total of 50 and a use of 20, Free is 30. The comparison comes before the subtraction
// because the values are unsigned: 10 - 12 would wrap to a huge number.
Result<std::shared_ptr<fs::Usage>> Fs::About(const Context& ctx) {
  Result<Quota> quota = pacedResult<Quota>(ctx, [&] { return srv->GetQuota(ctx); });
  if (!quota) return Unexpected(errors::New("failed to get Mega Quota: %w", quota.error()));
  const Quota& q = *quota;
  auto usage = std::make_shared<fs::Usage>();
  usage->Total = capped(q.Total);
  usage->Used = capped(q.Used);
  // Over quota there is no room left, not less than none.
  usage->Free = q.Used >= q.Total ? 0 : capped(q.Total - q.Used);
  return usage;
}

Result<std::string> Fs::PublicLink(const Context& ctx, std::string_view remote, time::Duration /*expire*/,
                                   bool /*unlink*/) {
  Result<NodePtr> rootNode = findRoot(ctx, false);
  if (!rootNode) return Unexpected(errors::New("PublicLink failed to find root node: %w", rootNode.error()));
  // Uses findNode, not findObject, so a link can be made for a file, a folder or, with an empty
  // remote, the root.
  Result<NodePtr> node = findNode(*rootNode, remote);
  if (!node) return Unexpected(errors::New("PublicLink failed to find path: %w", node.error()));
  // The link carries the key, as the content is encrypted and could not be read from the link
  // without it.
  Result<std::string> link = srv->Link(ctx, *node, true);
  if (!link) return Unexpected(errors::New("PublicLink failed to create link: %w", link.error()));
  return link;
}

}  // namespace ferrow::backend::mega
