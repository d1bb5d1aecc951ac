// A Mega account as a remote: "mega".
//
//   backend::mega::Register();
//   backend::mega::SetClientFactory(factory);   // where a client comes from
//   auto f = fs::NewFs(ctx, ":mega,user=me,pass=<obscured>:photos");
//
// The remote stands on a Mega API client (backend/mega/client.h) that holds
// the account's node tree in memory: lookups and listings make no
// requests, changes, quota and transfers go through the remote's pacer
// with one attempt each (the client retries on its own). One logged-in
// client serves every remote of the same user name and password for the
// rest of the process.
//
// The program installs no client factory: making a client fails with "no
// Mega client in this build", so a configured remote fails with "couldn't
// login: no Mega client in this build". Tests install an in-memory one.
//
// Modification times and hashes are not stored; names may repeat in a
// folder (the first of a name is the one found), empty folders are kept.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/mega/client.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/features.h"
#include "fs/types.h"
#include "lib/encoder/encoder.h"
#include "lib/pacer/pacer.h"

namespace ferrow::backend::mega {

// Slash, InvalidUtf8, Dot.
inline const lib::encoder::MultiEncoder kDefaultEncoding =
    lib::encoder::Slash | lib::encoder::InvalidUtf8 | lib::encoder::Dot;

struct Options {
  std::string User;
  std::string Pass;
  bool Debug = false;
  bool HardDelete = false;
  bool UseHTTPS = false;
  lib::encoder::MultiEncoder Enc = kDefaultEncoding;

  static constexpr auto Fields() {
    using fs::config::configstruct::Field;
    return std::tuple{Field{"user", &Options::User, "User"},
                      Field{"pass", &Options::Pass, "Pass"},
                      Field{"debug", &Options::Debug, "Debug"},
                      Field{"hard_delete", &Options::HardDelete, "HardDelete"},
                      Field{"use_https", &Options::UseHTTPS, "UseHTTPS"},
                      Field{"encoding", &Options::Enc, "Enc"}};
  }
};

// The failure of an upload whose source does not tell its size.
extern const Error ErrUnknownLength;

// Register adds the "mega" backend to the registry.
void Register();

// SetClientFactory installs where clients come from (an empty factory
// removes it) and gives the one installed before.
ClientFactory SetClientFactory(ClientFactory factory);
// NewClient makes a client with the installed factory: "no Mega client in
// this build" when there is none.
Result<ClientPtr> NewClient();

// The TLS 1.2 cipher list of the client's HTTP connections: every suite of
// the TLS library's default list that has forward secrecy and
// authenticated encryption, in its order, then AES128-GCM-SHA256, which
// the service's transfer hosts need. TLS 1.3 suites are left as they are.
std::string CipherList();

// The number of logged-in clients kept; for tests.
std::size_t CachedClients();

class Object;
class openObject;

class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::PutUncheckeder,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::MergeDirser,
                 public fs::PublicLinker,
                 public fs::CleanUpper,
                 public fs::Abouter,
                 public fs::DirCacheFlusher,
                 public std::enable_shared_from_this<Fs> {
 public:
  static Result<fs::FsPtr> NewFs(const Context& ctx, std::string_view name, std::string_view root,
                                 fs::config::configmap::Mapper& m);

  // Info
  const fs::Features* Features() const override { return &features; }
  fs::hash::Set Hashes() const override { return {}; }
  std::string Name() const override { return name; }
  time::Duration Precision() const override;
  std::string Root() const override { return root; }
  std::string String() const override;
  std::string_view TypeName() const override { return "*mega.Fs"; }

  // Fs
  Result<fs::DirEntries> List(const Context& ctx, std::string_view dir) override;
  Error Mkdir(const Context& ctx, std::string_view dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, std::string_view remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Rmdir(const Context& ctx, std::string_view dir) override;

  // Optional operations.
  Error Purge(const Context& ctx, std::string_view dir) override;
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view srcRemote,
                std::string_view dstRemote) override;
  Error MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) override;
  Result<std::string> PublicLink(const Context& ctx, std::string_view remote, time::Duration expire,
                                 bool unlink) override;
  Error CleanUp(const Context& ctx) override;
  Result<std::shared_ptr<fs::Usage>> About(const Context& ctx) override;
  void DirCacheFlush() override {}

  // The client this remote shares with every remote of its credentials.
  const ClientPtr& Client() const { return srv; }

 private:
  friend class Object;
  friend class openObject;
  Fs() = default;

  // Paths.
  std::vector<std::string> splitNodePath(std::string_view path) const;
  Result<NodePtr> findNode(const NodePtr& start, std::string_view path);
  Result<NodePtr> findDir(const NodePtr& start, std::string_view path);
  Result<NodePtr> findObject(const NodePtr& start, std::string_view path);
  Result<NodePtr> findRoot(const Context& ctx, bool create);
  void clearRoot();
  // clearRootIf forgets the root node when it is node.
  void clearRootIf(const NodePtr& node);
  Result<NodePtr> lookupDir(const Context& ctx, std::string_view dir);
  Result<std::pair<NodePtr, std::string>> lookupParentDir(const Context& ctx, std::string_view remote);
  Result<std::pair<NodePtr, std::string>> mkdirParent(const Context& ctx, std::string_view remote);
  Result<NodePtr> mkdir(const Context& ctx, const NodePtr& start, std::string_view dir);
  Error purgeCheck(const Context& ctx, std::string_view dir, bool check);
  Error deleteNode(const Context& ctx, const NodePtr& node);
  Error move(const Context& ctx, std::string_view dstRemote, const std::shared_ptr<Fs>& srcFs,
             std::string_view srcRemote, const NodePtr& node);
  Result<NodePtr> readMetaDataForPath(const Context& ctx, std::string_view remote);
  // paced runs one request of the client through the pacer: one attempt,
  // the context's error standing in for a missing one once it is done.
  Error paced(const Context& ctx, const std::function<Error()>& request);
  // pacedResult is paced for a request that gives a value.
  template <class T, class Request>
  Result<T> pacedResult(const Context& ctx, Request&& request) {
    std::optional<T> out;
    Error err = paced(ctx, [&]() -> Error {
      Result<T> r = request();
      if (!r) return r.error();
      out.emplace(std::move(*r));
      return nullptr;
    });
    if (err) return Unexpected(err);
    return std::move(*out);
  }

  std::string name;
  std::string root;
  Options opt;
  fs::Features features;
  ClientPtr srv;
  std::unique_ptr<lib::pacer::Pacer> pacer;
  std::mutex rootNodeMu;
  NodePtr _rootNode;
  std::mutex mkdirMu;
};

// One file of a Mega remote.
class Object final : public fs::Object, public fs::IDer, public std::enable_shared_from_this<Object> {
 public:
  Object(std::shared_ptr<mega::Fs> f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override { return fs_; }
  std::string String() const override { return remote_; }
  std::string Remote() const override { return remote_; }
  Result<std::string> Hash(const Context& ctx, fs::hash::Type type) const override;
  int64_t Size() const override;
  time::Time ModTime(const Context& ctx) const override;
  Error SetModTime(const Context& ctx, time::Time t) override;
  bool Storable() const override { return true; }
  std::string ID() const override;
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;
  std::string_view TypeName() const override { return "*mega.Object"; }

  // The node the object holds; null before it is read.
  NodePtr Info() const;

 private:
  friend class Fs;
  friend class openObject;
  Error setMetaData(const NodePtr& info);
  Error readMetaData(const Context& ctx);
  static Result<std::shared_ptr<Object>> newObjectWithInfo(const Context& ctx, const std::shared_ptr<mega::Fs>& f,
                                                           std::string remote, const NodePtr& info);

  std::shared_ptr<mega::Fs> fs_;
  std::string remote_;
  mutable std::mutex infoMu_;
  NodePtr info_;
};

// String of an object that may be null: "<nil>" for none.
std::string String(const Object* o);

}  // namespace ferrow::backend::mega
