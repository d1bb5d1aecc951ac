// Folders with their metadata: made with their times and description, the
// metadata of an existing folder updated, and a folder's times set by path.
#include <nlohmann/json.hpp>

#include "backend/onedrive/onedrive.h"
#include "fs/fs.h"
#include "fs/log.h"

namespace ferrow::backend::onedrive {

// ---- The folder entry ----

Result<fs::Metadata> Directory::Metadata(const Context& ctx) const {
  if (!meta_) return fs::Metadata{};
  return meta_->Get(ctx);
}

Error Directory::SetMetadata(const Context& ctx, const fs::Metadata& metadata) {
  // The metadata held here changes only when updateDir returns some. With no writable key it
  // returns none, and the old metadata stays; after a failed write the new metadata is kept along
  // with the error.
  Fs::DirResult r = fs_->updateDir(ctx, id_, remote_, metadata);
  if (r.meta) meta_ = r.meta;
  return r.err;
}

Error Directory::SetModTime(const Context& ctx, time::Time t) {
  // The creation time goes out together with the modification time. A known one is kept; without
  // it t serves for both.
  const time::Time btime = meta_ && !meta_->btime.IsZero() ? meta_->btime : t;
  // A fresh record is written, so nothing else held from an earlier read is sent with the times.
  meta_ = std::make_shared<onedrive::Metadata>(fs_, remote_);
  meta_->mimeType = "inode/directory";
  meta_->mtime = t;
  meta_->btime = btime;
  return meta_->Write(ctx, false).second;
}

// ---- Creating and updating ----

Result<fs::DirectoryPtr> Fs::MkdirMetadata(const Context& ctx, std::string_view dir, const fs::Metadata& metadata) {
  DirResult made;
  auto id = dirCache->FindDir(ctx, dir, false);
  // Only a missing folder leads to creation; any other lookup error is returned further down.
  // FindPath then makes the missing parents but not the leaf, which createDir makes so that the
  // metadata can go in the same request.
  if (!id && Is(id.error(), fs::ErrorDirectoryMissing)) {
    auto found = dirCache->FindPath(ctx, dir, true);
    if (!found) return Unexpected(found.error());
    made = createDir(ctx, found->directoryID, dir, found->leaf, metadata);
    if (made.err) return Unexpected(made.err);
    // Only a Personal drive takes the times with the creation.
    if (driveType != "personal") {
      if (made.accepted == 0) {
        fs::Debugf(dir, "no writeable metadata for directory %q", dir);
      } else {
        fs::Debugf(dir, "setting time %v", made.meta->mtime);
        auto [info, err] = made.meta->Write(ctx, false);
        if (err) return Unexpected(err);
        made.info = std::move(info);
      }
    }
  } else if (!id) {
    return Unexpected(id.error());
  } else {
    made = updateDir(ctx, *id, dir, metadata);
    if (made.err) return Unexpected(made.err);
    if (!made.info) {
      // Nothing was written: the folder as it stands.
      ItemResult r = getItem(ctx, newOptsCall(*id, "GET", ""));
      if (r.err) return Unexpected(r.err);
      made.info = std::move(r.info);
      // updateDir returned no metadata either in this case, and the code below dereferences
      // made.meta.
      made.meta = std::make_shared<onedrive::Metadata>(shared_from_this(), std::string(dir));
    }
  }

  auto [parent, leaf] = lib::dircache::SplitPath(dir);
  api::Item info = std::move(*made.info);
  // The service answered with the encoded name, while itemToDirEntry expects the standard form
  // that listPages gives it. The leaf of the requested path is that form.
  info.Name = leaf;
  if (info.RemoteItem && !info.RemoteItem->Name.empty()) info.RemoteItem->Name = leaf;
  auto entry = itemToDirEntry(ctx, parent, info);
  if (!entry) return Unexpected(entry.error());
  // The cast fails for an object and also for the null entry of a hidden OneNote item, so the
  // message has to allow for a null pointer.
  auto d = std::dynamic_pointer_cast<Directory>(*entry);
  if (!d) {
    return Unexpected(errors::New("internal error: expecting %s to be a *Directory",
                                  *entry ? std::string((*entry)->TypeName()) : std::string("<nil>")));
  }
  // The metadata that was set replaces the one itemToDirEntry made, and the system values of the
  // item are then filled into it again.
  d->meta_ = made.meta;
  setSystemMetadata(&info, *d->meta_, dir, "inode/directory");
  return fs::DirectoryPtr(d);
}

Fs::DirResult Fs::createDir(const Context& ctx, std::string_view parentID, std::string_view dirPath,
                            std::string_view leaf, const fs::Metadata& metadata) {
  DirResult out;
  rest::Opts opts = newOptsCall(parentID, "POST", "/children");
  api::CreateItemWithMetadataRequest request;
  request.Create.Name = lib::encoder::FromStandardName(opt.Enc, std::string(leaf));
  request.Create.ConflictBehavior = "fail";
  out.meta = std::make_shared<onedrive::Metadata>(shared_from_this(), std::string(dirPath));
  out.meta->mimeType = "inode/directory";
  if (!metadata.empty()) {
    auto [accepted, err] = out.meta->Set(ctx, metadata);
    out.accepted = accepted;
    if (err) {
      out.err = err;
      return out;
    }
    // Metadata is attached only if at least one key was accepted; otherwise the request is a plain
    // folder creation.
    if (accepted > 0) request.Metadata = out.meta->toAPIMetadata();
  }
  const nlohmann::json body = api::ToJSON(request);
  nlohmann::json answer;
  auto res = callJSON(ctx, opts, &body, &answer);
  api::Item info;
  Error err = res.err;
  if (!err) err = api::FromJSON(answer, info);
  if (err) {
    out.err = err;
    return out;
  }
  out.info = info;
  // Permissions need the identifier of an existing item, so they follow the creation: first the
  // identifier, then the present permissions, then the write. If either step fails the folder
  // already exists, and the result carries both its item and the error.
  if (metadata.contains("permissions") && opt.MetadataPermissions.IsSet(rwWrite) && out.accepted > 0) {
    out.meta->normalizedID = info.GetID();
    if (Error perr = out.meta->RefreshPermissions(ctx)) {
      out.err = perr;
      return out;
    }
    if (Error perr = out.meta->WritePermissions(ctx)) {
      fs::Errorf(dirPath, "error writing permissions: %v", perr);
      out.err = perr;
    }
  }
  return out;
}

// Of the possible results, no accepted key gives neither item nor metadata and no error.
// MkdirMetadata recognises that case by the missing item and reads the folder itself.
Fs::DirResult Fs::updateDir(const Context& ctx, std::string_view id, std::string_view dirPath,
                            const fs::Metadata& metadata) {
  DirResult out;
  auto meta = std::make_shared<onedrive::Metadata>(shared_from_this(), std::string(dirPath));
  meta->mimeType = "inode/directory";
  meta->normalizedID = std::string(id);
  auto [accepted, err] = meta->Set(ctx, metadata);
  out.accepted = accepted;
  if (err) {
    out.err = err;
    return out;
  }
  // A map of read-only keys changes nothing: no PATCH to be refused.
  if (accepted == 0) {
    fs::Debugf(dirPath, "no writeable metadata for directory %q", dirPath);
    return out;
  }
  // Permissions are written only if the caller gave that key and the option allows writing them.
  const bool perms = metadata.contains("permissions") && opt.MetadataPermissions.IsSet(rwWrite);
  auto [info, werr] = meta->Write(ctx, perms);
  out.info = std::move(info);
  out.meta = meta;
  out.err = werr;
  return out;
}

Error Fs::DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) {
  // The folder must exist, as it is not created here. Its identifier from the lookup is enough to
  // build the entry, so the folder's item is not read first.
  auto id = dirCache->FindDir(ctx, dir, false);
  if (!id) return id.error();
  auto d = std::make_shared<Directory>();
  d->fs_ = shared_from_this();
  d->remote_ = std::string(dir);
  d->id_ = *id;
  d->meta_ = std::make_shared<onedrive::Metadata>(d->fs_, std::string(dir));
  d->meta_->normalizedID = *id;
  return d->SetModTime(ctx, t);
}

}  // namespace ferrow::backend::onedrive
