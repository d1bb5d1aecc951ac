// The optional operations of the encrypting remote: each is the wrapped
// remote's, with the names it is given encrypted and the names it gives
// back decrypted.
#include "backend/crypt/crypt.h"
#include "fs/dir.h"
#include "fs/fs.h"
#include "fs/log.h"

namespace ferrow::backend::crypt {

namespace {

// These three sentinels have internal linkage, so code elsewhere cannot compare against them by
// name. The other refusals here return errors shared through fs.
const Error ErrorCantMergeDirs = errors::Sentinel("MergeDirs not supported");
const Error ErrorCantPublicLink = errors::Sentinel("PublicLink not supported");
const Error ErrorNotSupportedUnderlying = errors::Sentinel("not supported by underlying remote");

}  // namespace

Error Fs::Purge(const Context& ctx, std::string_view dir) {
  // An empty function in Features() means the wrapped remote lacks the operation. The test comes
  // before any encryption, so an unsupported call gives the same error whatever the name. The
  // other optional operations follow this pattern.
  const auto& purge = wrapped_->Features()->Purge;
  if (!purge) return fs::ErrorPurgeUnsupported;
  Result<std::string> stored = cipher_->EncryptDirName(dir);
  if (!stored) return stored.error();
  return purge(ctx, *stored);
}

Error Fs::DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) {
  const auto& set = wrapped_->Features()->DirSetModTime;
  if (!set) return fs::ErrorFeatureNotImplemented;
  // Directory names go through EncryptDirName and object names through EncryptFileName. The two
  // must not be swapped, because the wrapped remote finds an entry only under the name it was
  // stored with.
  Result<std::string> stored = cipher_->EncryptDirName(dir);
  if (!stored) return stored.error();
  return set(ctx, *stored, t);
}

Result<fs::DirectoryPtr> Fs::MkdirMetadata(const Context& ctx, std::string_view dir, const fs::Metadata& metadata) {
  const auto& mkdir = wrapped_->Features()->MkdirMetadata;
  if (!mkdir) return Unexpected(fs::ErrorFeatureNotImplemented);
  Result<std::string> stored = cipher_->EncryptDirName(dir);
  if (!stored) return Unexpected(stored.error());
  // Once this succeeds the directory exists in the wrapped remote. The failures below report a
  // problem with presenting it and do not remove it.
  Result<fs::DirectoryPtr> made = mkdir(ctx, *stored, metadata);
  if (!made) return Unexpected(made.error());
  NameTally tally;
  // The new directory is passed as a one-entry list so that encryptEntries, which works on
  // listings, can do the translation. The result therefore holds one entry or none, and front()
  // may be read only after the empty test.
  Result<fs::DirEntries> plain = encryptEntries(ctx, fs::DirEntries{*made}, tally);
  if (!plain) return Unexpected(plain.error());
  // Without strict_names a name that does not decrypt leaves no entry.
  if (plain->empty()) return Unexpected(errors::New("directory %q made with metadata has a name that doesn't decrypt", *stored));
  auto d = std::dynamic_pointer_cast<fs::Directory>(plain->front());
  if (!d) return Unexpected(errors::New("internal error: expecting %T to be fs.Directory", *plain->front()));
  return d;
}

namespace {

// The stored object of an object of any encrypting remote, or nullptr.
fs::ObjectPtr CryptStoredOf(const fs::ObjectPtr& src) {
  // The cast tests the object's type, not which remote it belongs to, so an object of another
  // encrypting remote passes too. A null src also fails the cast and yields nullptr.
  auto o = std::dynamic_pointer_cast<Object>(src);
  return o ? o->UnWrap() : nullptr;
}

}  // namespace

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  const auto& copy = wrapped_->Features()->Copy;
  fs::ObjectPtr stored = CryptStoredOf(src);
  // One test covers a missing feature and a source that is not an encrypted object. Both are
  // reported as incompatible before the wrapped remote is called.
  if (!copy || !stored) return Unexpected(fs::ErrorCopyIncompatible);
  Result<std::string> name = cipher_->EncryptFileName(remote);
  if (!name) return Unexpected(name.error());
  // The wrapped remote is given its own stored object, not the wrapper around it, together with
  // the encrypted destination name.
  Result<fs::ObjectPtr> o = copy(ctx, stored, *name);
  if (!o) return Unexpected(o.error());
  // The wrapped remote's result still carries the encrypted name, so it is wrapped again before it
  // reaches the caller.
  return fs::ObjectPtr(newObject(std::move(*o)));
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  const auto& move = wrapped_->Features()->Move;
  // The steps match Copy, with the wrapped Move and its own incompatibility error.
  fs::ObjectPtr stored = CryptStoredOf(src);
  if (!move || !stored) return Unexpected(fs::ErrorMoveIncompatible);
  Result<std::string> name = cipher_->EncryptFileName(remote);
  if (!name) return Unexpected(name.error());
  Result<fs::ObjectPtr> o = move(ctx, stored, *name);
  if (!o) return Unexpected(o.error());
  return fs::ObjectPtr(newObject(std::move(*o)));
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view src_remote, std::string_view dst_remote) {
  const auto& dirMove = wrapped_->Features()->DirMove;
  if (!dirMove) return fs::ErrorDirMoveIncompatible;
  // The cast is needed for access to the source's cipher_ and wrapped_. A source of another type
  // has neither, so it is refused.
  auto srcFs = std::dynamic_pointer_cast<Fs>(src);
  if (!srcFs) {
    fs::Debugf(this, "Can't move directory - not same remote type");
    return fs::ErrorDirMoveIncompatible;
  }
  // Each directory's stored name is made by the cipher of its own remote.
  Result<std::string> from = srcFs->cipher_->EncryptDirName(src_remote);
  if (!from) return from.error();
  Result<std::string> to = cipher_->EncryptDirName(dst_remote);
  if (!to) return to.error();
  // The source passed on is the wrapped remote inside src, since the encrypted source name means
  // something only there.
  return dirMove(ctx, srcFs->wrapped_, *from, *to);
}

Error Fs::MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) {
  const auto& merge = wrapped_->Features()->MergeDirs;
  if (!merge) return ErrorCantMergeDirs;
  std::vector<fs::DirectoryPtr> stored;
  stored.reserve(dirs.size());
  for (const fs::DirectoryPtr& d : dirs) {
    Result<std::string> name = cipher_->EncryptDirName(d->Remote());
    if (!name) return name.error();
    // Each directory is presented under its encrypted name by a wrapper around the original entry.
    // Order is kept, so stored[i] stands for dirs[i]. The merge starts after the whole list has
    // been translated, so a name that fails to encrypt leaves nothing merged.
    stored.push_back(fs::NewDirWrapper(std::move(*name), d));
  }
  return merge(ctx, stored);
}

Result<std::string> Fs::PublicLink(const Context& ctx, std::string_view remote, time::Duration expire, bool unlink) {
  const auto& link = wrapped_->Features()->PublicLink;
  if (!link) return Unexpected(ErrorCantPublicLink);
  if (Result<fs::ObjectPtr> o = NewObject(ctx, remote)) {
    // The stored object already knows its encrypted name, so that name is used directly and not
    // derived from remote again.
    return link(ctx, CryptStoredOf(*o)->Remote(), expire, unlink);
  }
  // Not an object: taken as a directory.
  Result<std::string> stored = cipher_->EncryptDirName(remote);
  if (!stored) return Unexpected(stored.error());
  return link(ctx, *stored, expire, unlink);
}

Error Fs::CleanUp(const Context& ctx) {
  const auto& clean = wrapped_->Features()->CleanUp;
  // No names pass in or out here, so the call is forwarded unchanged. The same holds for the
  // operations from here to DirCacheFlush.
  return clean ? clean(ctx) : ErrorNotSupportedUnderlying;
}

Result<std::shared_ptr<fs::Usage>> Fs::About(const Context& ctx) {
  const auto& about = wrapped_->Features()->About;
  if (!about) return Unexpected(ErrorNotSupportedUnderlying);
  return about(ctx);
}

Result<std::map<std::string, std::string>> Fs::UserInfo(const Context& ctx) {
  const auto& info = wrapped_->Features()->UserInfo;
  if (!info) return Unexpected(fs::ErrorFeatureNotImplemented);
  return info(ctx);
}

Error Fs::Disconnect(const Context& ctx) {
  const auto& disconnect = wrapped_->Features()->Disconnect;
  return disconnect ? disconnect(ctx) : fs::ErrorFeatureNotImplemented;
}

Error Fs::Shutdown(const Context& ctx) {
  const auto& shutdown = wrapped_->Features()->Shutdown;
  // A missing Shutdown counts as success, since there is nothing to stop, whereas a missing
  // Disconnect is an error.
  return shutdown ? shutdown(ctx) : Error();
}

void Fs::DirCacheFlush() {
  if (const auto& flush = wrapped_->Features()->DirCacheFlush) flush();
}

void Fs::ChangeNotify(const Context& ctx, const std::function<void(std::string_view, fs::EntryType)>& notify,
                      const std::shared_ptr<sync::Channel<time::Duration>>& intervals) {
  const auto& changeNotify = wrapped_->Features()->ChangeNotify;
  if (!changeNotify) return;
  // The wrapped remote may keep the callback; it holds this remote weakly.
  std::weak_ptr<Fs> weak = weak_from_this();
  // The callback keeps its own CipherPtr so that translating a name does not depend on this
  // remote, which is held weakly and may be gone by then.
  CipherPtr cipher = cipher_;
  auto translate = [weak, cipher, notify](std::string_view stored, fs::EntryType type) {
    Result<std::string> plain;
    // The entry type picks the decryption, mirroring the split between file and directory names
    // when encrypting. An unknown type has no matching method, so its notification is dropped.
    switch (type) {
      case fs::EntryDirectory:
        plain = cipher->DecryptDirName(stored);
        break;
      case fs::EntryObject:
        plain = cipher->DecryptFileName(stored);
        break;
      default:
        fs::Errorf(std::string(stored), "crypt ChangeNotify: ignoring unknown EntryType %d", static_cast<int>(type));
        return;
    }
    // A name that does not decrypt is logged and dropped, so notify receives plain names only.
    if (!plain) {
      fs::Logf(weak.lock(), "ChangeNotify was unable to decrypt %q: %s", stored, plain.error());
      return;
    }
    notify(*plain, type);
  };
  // The intervals channel goes straight to the wrapped remote, which reports changes through
  // translate.
  changeNotify(ctx, translate, intervals);
}

Result<std::any> Fs::Command(const Context&, std::string_view name, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>&) {
  std::vector<std::string> out;
  out.reserve(args.size());
  // Both commands treat each argument as a file name and return a std::any holding a vector of
  // strings in argument order. The first failure ends the command and discards the names already
  // converted. With no arguments the vector is empty.
  if (name == "encode") {
    for (const std::string& arg : args) {
      Result<std::string> stored = cipher_->EncryptFileName(arg);
      if (!stored) return Unexpected(stored.error());
      out.push_back(std::move(*stored));
    }
    return std::any(std::move(out));
  }
  if (name == "decode") {
    for (const std::string& arg : args) {
      Result<std::string> plain = cipher_->DecryptFileName(arg);
      // The failing argument is put in the message because one call may carry many names, and %w
      // keeps the cause.
      if (!plain) return Unexpected(errors::New("failed to decrypt: %s: %w", arg, plain.error()));
      out.push_back(std::move(*plain));
    }
    return std::any(std::move(out));
  }
  return Unexpected(fs::ErrorBackendCommandUnknown);
}

}  // namespace ferrow::backend::crypt
