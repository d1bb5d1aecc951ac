// The encrypting remote "crypt": wraps the remote named by its "remote"
// setting and stores everything there encrypted. Names passing down are
// encrypted and names coming up decrypted with the remote's Cipher; file
// contents are encrypted block by block while the wrapped remote reads an
// upload, and decrypted (with seeks and ranges mapped onto the stored
// blocks) while a download is read.
//
//   crypt::Register();                          // once, after "local"
//   auto [f, err] = fs::cache::Get(ctx, "enc:photos");
//
// Every operation is the wrapped remote's, with names translated; an
// optional operation is offered only while the wrapped remote offers it.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/crypt/cipher.h"
#include "backend/crypt/options.h"
#include "fs/cache/cache.h"
#include "fs/features.h"
#include "fs/types.h"

namespace ferrow::backend::crypt {

// Register adds the backend "crypt" to the registry.
void Register();

// NewFs makes an encrypting remote; with fs::ErrorPathIsFile (carrying the
// remote) when its root names a stored file.
Result<fs::FsPtr> NewFs(const Context& ctx, std::string_view name, std::string_view root,
                        fs::config::configmap::Mapper& m);

class Object;

class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::MkdirMetadataer,
                 public fs::ChangeNotifier,
                 public fs::UnWrapper,
                 public fs::Wrapper,
                 public fs::DirCacheFlusher,
                 public fs::PublicLinker,
                 public fs::PutUncheckeder,
                 public fs::PutStreamer,
                 public fs::MergeDirser,
                 public fs::DirSetModTimer,
                 public fs::CleanUpper,
                 public fs::ListRer,
                 public fs::ListPer,
                 public fs::Abouter,
                 public fs::UserInfoer,
                 public fs::Disconnecter,
                 public fs::Commander,
                 public fs::Shutdowner,
                 public std::enable_shared_from_this<Fs> {
 public:
  // Info
  const fs::Features* Features() const override { return &features_; }
  fs::hash::Set Hashes() const override { return fs::hash::Set(); }
  std::string Name() const override { return name_; }
  time::Duration Precision() const override { return wrapped_->Precision(); }
  std::string Root() const override { return root_; }
  // "Encrypted drive 'name:root'"
  std::string String() const override;
  std::string_view TypeName() const override { return "*crypt.Fs"; }

  // Fs
  Result<fs::DirEntries> List(const Context& ctx, std::string_view dir) override;
  Error Mkdir(const Context& ctx, std::string_view dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, std::string_view remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Rmdir(const Context& ctx, std::string_view dir) override;

  // Listing in pages and recursively; every batch is translated in place.
  Error ListP(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) override;
  Error ListR(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) override;

  // Uploads.
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;

  // The wrapped remote's operations with the names translated.
  Error Purge(const Context& ctx, std::string_view dir) override;
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view src_remote,
                std::string_view dst_remote) override;
  Result<fs::DirectoryPtr> MkdirMetadata(const Context& ctx, std::string_view dir,
                                         const fs::Metadata& metadata) override;
  Error DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) override;
  Error MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) override;
  Result<std::string> PublicLink(const Context& ctx, std::string_view remote, time::Duration expire,
                                 bool unlink) override;
  Error CleanUp(const Context& ctx) override;
  Result<std::shared_ptr<fs::Usage>> About(const Context& ctx) override;
  Result<std::map<std::string, std::string>> UserInfo(const Context& ctx) override;
  Error Disconnect(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;
  void DirCacheFlush() override;
  // Notifications of the wrapped remote with their paths decrypted; paths
  // that do not decrypt are dropped.
  void ChangeNotify(const Context& ctx, const std::function<void(std::string_view, fs::EntryType)>& notify,
                    const std::shared_ptr<sync::Channel<time::Duration>>& intervals) override;
  // "encode" and "decode": the stored or plain names of the arguments, as
  // a std::vector<std::string>.
  Result<std::any> Command(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& opt) override;

  fs::FsPtr UnWrap() override { return wrapped_; }
  void SetWrapper(const fs::FsPtr& wrapper) override { wrapper_ = wrapper; }
  fs::FsPtr WrapFs() override { return wrapper_.lock(); }

  Result<std::string> EncryptFileName(std::string_view path) const { return cipher_->EncryptFileName(path); }
  Result<std::string> DecryptFileName(std::string_view path) const { return cipher_->DecryptFileName(path); }

  // ComputeHash gives the hash the stored object o must have when it holds
  // exactly src's contents, encrypted with o's own nonce.
  Result<std::string> ComputeHash(const Context& ctx, const std::shared_ptr<Object>& o, const fs::ObjectPtr& src,
                                  fs::hash::Type type);

  const CipherPtr& cipher() const { return cipher_; }
  const Options& opt() const { return opt_; }

 private:
  friend class Object;
  friend class ObjectInfo;
  friend Result<fs::FsPtr> NewFs(const Context&, std::string_view, std::string_view, fs::config::configmap::Mapper&);
  Fs() = default;

  using Uploader = std::function<Result<fs::ObjectPtr>(const Context&, io::Reader&, const fs::ObjectInfoPtr&,
                                                       const fs::OpenOptions&)>;
  Result<fs::ObjectPtr> put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options, const Uploader& upload);
  // The names of each stored folder a listing went through: how many there
  // were, how many decrypted, and how many of those decrypted to text.
  struct NameTally {
    struct Counts {
      int64_t names = 0;
      int64_t decrypted = 0;
      int64_t text = 0;
      // Count counts one name by what it decrypted to.
      void Count(const Result<std::string>& plain);
    };
    std::map<std::string, Counts, std::less<>> folders;
    // The error of a folder whose names read as a wrong password or salt
    // rather than as names of ours beside stray ones.
    Error WrongKey(std::string_view remote) const;
  };
  Result<fs::DirEntries> encryptEntries(const Context& ctx, fs::DirEntries entries, NameTally& tally) const;
  std::shared_ptr<Object> newObject(fs::ObjectPtr stored);
  Result<std::string> computeHashWithNonce(const Context& ctx, const nonce& n, const fs::ObjectInfo& src,
                                           fs::hash::Type type) const;

  fs::FsPtr wrapped_;
  std::weak_ptr<fs::Fs> wrapper_;
  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  CipherPtr cipher_;
  fs::cache::Pinned pin_;
};

// A stored file seen in plain.
class Object final : public fs::Object,
                     public fs::ObjectUnWrapper,
                     public fs::IDer,
                     public fs::SetTierer,
                     public fs::GetTierer,
                     public fs::Metadataer,
                     public fs::SetMetadataer,
                     public fs::MimeTyper {
 public:
  Object(std::shared_ptr<crypt::Fs> f, fs::ObjectPtr stored) : stored_(std::move(stored)), f_(std::move(f)) {}

  fs::InfoPtr Fs() const override { return f_; }
  // Undecryptable hashes: "hash type not supported" for every kind.
  Result<std::string> Hash(const Context& ctx, fs::hash::Type type) const override;
  time::Time ModTime(const Context& ctx) const override { return stored_->ModTime(ctx); }
  // The plain name, or the stored one when it does not decrypt.
  std::string Remote() const override;
  // The plain size: -1 when the stored size is unknown, 0 when it is no
  // size of an encrypted file.
  int64_t Size() const override;
  bool Storable() const override { return stored_->Storable(); }
  std::string String() const override { return Remote(); }
  std::string_view TypeName() const override { return "*crypt.Object"; }

  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override { return stored_->Remove(ctx); }
  Error SetModTime(const Context& ctx, time::Time t) override { return stored_->SetModTime(ctx, t); }
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;

  fs::ObjectPtr UnWrap() const override { return stored_; }
  std::string ID() const override;
  Error SetTier(std::string_view tier) override;
  std::string GetTier() const override;
  Result<fs::Metadata> Metadata(const Context& ctx) const override;
  Error SetMetadata(const Context& ctx, const fs::Metadata& metadata) override;
  std::string MimeType(const Context&) const override { return ""; }

 private:
  fs::ObjectPtr stored_;
  std::shared_ptr<crypt::Fs> f_;
};

// A plain upload source as the wrapped remote sees it: the stored name and
// size, and a hash of the encrypted bytes where it can be had.
class ObjectInfo final : public fs::ObjectInfo,
                         public fs::IDer,
                         public fs::GetTierer,
                         public fs::Metadataer,
                         public fs::MimeTyper,
                         public fs::ObjectUnWrapper {
 public:
  ObjectInfo(std::shared_ptr<crypt::Fs> f, fs::ObjectInfoPtr src, std::string remote, const nonce& n)
      : src_(std::move(src)), f_(std::move(f)), remote_(std::move(remote)), nonce_(n) {}

  fs::InfoPtr Fs() const override { return f_; }
  Result<std::string> Hash(const Context& ctx, fs::hash::Type type) const override;
  time::Time ModTime(const Context& ctx) const override { return src_->ModTime(ctx); }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override;
  bool Storable() const override { return src_->Storable(); }
  std::string String() const override { return src_->String(); }
  std::string_view TypeName() const override { return "*crypt.ObjectInfo"; }

  std::string ID() const override;
  std::string GetTier() const override;
  Result<fs::Metadata> Metadata(const Context& ctx) const override;
  std::string MimeType(const Context&) const override { return ""; }
  fs::ObjectPtr UnWrap() const override;

 private:
  fs::ObjectInfoPtr src_;
  std::shared_ptr<crypt::Fs> f_;
  std::string remote_;
  nonce nonce_;
};

}  // namespace ferrow::backend::crypt
