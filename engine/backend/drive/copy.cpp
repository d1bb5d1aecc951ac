// Copies and moves that stay inside Drive: a file copied by one files.copy,
// a file or a whole folder moved or renamed by one files.update of its name
// and parents, and the copy or move of a file given by its Drive id.
#include "backend/drive/drive.h"
#include "base/path/path.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/fspath/path.h"
#include "fs/log.h"
#include "fs/metadata.h"
#include "fs/newfs.h"
#include "fs/operations/copy.h"
#include "fs/operations/move.h"

namespace ferrow::backend::drive {

namespace {

// The pause before a copied document's modification time is set: Drive
// does not take the time with the copy.
constexpr time::Duration kDocumentModTimePause = 2 * time::Second;

// What the copy and move of one source object need to know of it: its
// record as one consistent copy, and its export extension.
struct sourceOf {
  baseObject base;
  std::string extension;  // of a document or link file, else empty
  bool isDocument = false;
};

std::string lastChars(const std::string& s, int n) {
  return s.substr(s.size() - std::min<std::size_t>(s.size(), static_cast<std::size_t>(std::max(n, 0))));
}

std::optional<sourceOf> driveSource(const fs::ObjectPtr& src) {
  if (auto o = std::dynamic_pointer_cast<Object>(src)) return sourceOf{o->base.copy(), "", false};
  if (auto d = std::dynamic_pointer_cast<documentObject>(src)) {
    baseObject b = d->base.copy();
    std::string ext = lastChars(b.remote, d->extLen);
    return sourceOf{std::move(b), std::move(ext), true};
  }
  if (auto l = std::dynamic_pointer_cast<linkObject>(src)) {
    baseObject b = l->base.copy();
    std::string ext = lastChars(b.remote, l->extLen);
    return sourceOf{std::move(b), std::move(ext), false};
  }
  return std::nullopt;
}


// The destination path of a document or link file without its export
// extension, which it must end with; nullopt when it does not.
std::optional<std::string> withoutExtension(const sourceOf& source, std::string_view remote) {
  if (!remote.ends_with(source.extension)) return std::nullopt;
  return std::string(remote.substr(0, remote.size() - source.extension.size()));
}

}  // namespace

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  auto source = driveSource(src);
  if (!source) {
    fs::Debugf(src, "Can't copy - not same remote type");
    return Unexpected(fs::ErrorCopyIncompatible);
  }
  const baseObject& from = source->base;

  // A lookup error only means there is nothing there.
  fs::ObjectPtr existing;
  if (auto found = NewObject(ctx, remote)) existing = *found;

  auto shortened = withoutExtension(*source, remote);
  if (!shortened) {
    fs::Debugf(src, "Can't copy - not same document type");
    return Unexpected(fs::ErrorCopyIncompatible);
  }
  const std::string& dst = *shortened;

  const time::Time modTime = src->ModTime(ctx);
  auto createInfo = createFileInfo(ctx, dst, modTime);
  if (!createInfo) return Unexpected(createInfo.error());

  if (source->isDocument) {
    auto described = getFile(ctx, splitID(from.id).first, "description");
    if (described) {
      createInfo->Description = described->Description;
    } else {
      fs::Errorf(src, "Failed to read description for Google Doc: %v", described.error());
    }
  }

  auto finish = fetchAndUpdateMetadata(ctx, *src, fs::MetadataAsOpenOptions(ctx), *createInfo, false);
  if (!finish) return Unexpected(finish.error());

  const std::string id = opt.CopyShortcutContent ? splitID(from.id).first : ownID(from.id);
  fshttp::Headers headers;
  from.addResourceKey(headers);
  auto info = paced(ctx, [&] {
    return svc()->FilesCopy(ctx, id, *createInfo,
                            {{"fields", {getFileFields(ctx)}},
                             {"supportsAllDrives", {"true"}},
                             {"keepRevisionForever", {opt.KeepRevisionForever ? "true" : "false"}}},
                            headers);
  });
  if (!info) return Unexpected(info.error());

  auto made = newObjectWithInfo(ctx, dst, *info);
  if (!made) return Unexpected(made.error());
  fs::ObjectPtr dstObj = *made;

  if (source->isDocument) {
    fs::Debugf(this, "Sleeping for %v before setting the modtime to work around drive bug - see #4517",
               kDocumentModTimePause);
    if (Error err = time::Sleep(ctx, kDocumentModTimePause)) return Unexpected(err);
    if (Error err = dstObj->SetModTime(ctx, modTime)) return Unexpected(err);
  }

  if (existing) {
    if (Error err = existing->Remove(ctx)) {
      // Two files of one name stay: the run must not pass as a success.
      fs::Errorf(existing, "Failed to remove existing object after copy: %v", err);
      fs::ErrorCountHook(ctx, err);
    }
  }

  if (Error err = (*finish)(ctx, *info)) return Unexpected(err);
  return dstObj;
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  auto source = driveSource(src);
  if (!source) {
    fs::Debugf(src, "Can't move - not same remote type");
    return Unexpected(fs::ErrorMoveIncompatible);
  }
  const baseObject& from = source->base;

  auto shortened = withoutExtension(*source, remote);
  if (!shortened) {
    fs::Debugf(src, "Can't move - not same document type");
    return Unexpected(fs::ErrorMoveIncompatible);
  }
  const std::string& dst = *shortened;

  // The source's folder, through the cache of the remote it came from.
  auto srcParent = from.fs->dirCache->FindPath(ctx, from.remote, false);
  if (!srcParent) return Unexpected(srcParent.error());
  if (Error err = from.fs->checkChangeable(ctx, from.remote)) return Unexpected(err);
  const std::string srcParentID = splitID(srcParent->directoryID).first;

  auto createInfo = createFileInfo(ctx, dst, src->ModTime(ctx));
  if (!createInfo) return Unexpected(createInfo.error());
  const std::string dstParents = strfmt::Join(createInfo->Parents, ",");
  createInfo->Parents.clear();

  auto finish = fetchAndUpdateMetadata(ctx, *src, fs::MetadataAsOpenOptions(ctx), *createInfo, true);
  if (!finish) return Unexpected(finish.error());

  const std::string id = ownID(from.id);
  auto info = paced(ctx, [&] {
    return svc()->FilesUpdate(ctx, id, *createInfo,
                              {{"removeParents", {srcParentID}},
                               {"addParents", {dstParents}},
                               {"fields", {getFileFields(ctx)}},
                               {"supportsAllDrives", {"true"}}});
  });
  if (!info) return Unexpected(info.error());

  if (Error err = (*finish)(ctx, *info)) return Unexpected(err);
  return newObjectWithInfo(ctx, dst, *info);
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view srcRemote, std::string_view dstRemote) {
  auto srcFs = std::dynamic_pointer_cast<Fs>(src);
  if (!srcFs) {
    fs::Debugf(srcFs.get(), "Can't move directory - not same remote type");
    return fs::ErrorDirMoveIncompatible;
  }
  auto moved = dirCache->DirMove(ctx, *srcFs->dirCache, srcFs->root, srcRemote, root, dstRemote);
  if (!moved) return moved.error();
  if (Error err = srcFs->checkChangeable(ctx, srcRemote)) return err;
  if (Error err = checkChangeable(ctx, dstRemote)) return err;

  // The leaf goes as the cache gave it: it is in the remote's encoding
  // already.
  api::File patch;
  patch.Name = moved->dstLeaf;
  const std::string id = ownID(moved->srcID);
  auto info = paced(ctx, [&] {
    return svc()->FilesUpdate(ctx, id, patch,
                              {{"removeParents", {splitID(moved->srcDirectoryID).first}},
                               {"addParents", {splitID(moved->dstDirectoryID).first}},
                               {"fields", {""}},
                               {"supportsAllDrives", {"true"}}});
  });
  if (!info) return info.error();

  srcFs->dirCache->FlushDir(srcRemote);
  return nullptr;
}

Error Fs::copyOrMoveID(const Context& ctx, std::string_view method, std::string_view id, std::string_view dest) {
  auto info = getFile(ctx, id, getFileFields(ctx));
  if (!info) return errors::New("couldn't find id: %w", info.error());
  if (info->MimeType == kDriveFolderType) {
    return errors::New("can't %s directory use: ferrow %s --drive-root-folder-id %s %s:%s %s", method, method, id,
                       fs::BaseName(name), root, dest);
  }
  info->Name = opt.Enc.ToStandardName(info->Name);
  const std::string name = info->Name;
  auto o = newObjectWithInfo(ctx, name, *info);
  if (!o) return o.error();

  auto split = fs::fspath::Split(dest);
  if (!split) return split.error();
  std::string dstDir = split->parent, leaf = split->leaf;
  if (leaf.empty()) leaf = path::Base((*o)->Remote());
  if (dstDir.empty()) dstDir = ".";

  auto dstFs = fs::cache::Get(ctx, dstDir);
  if (dstFs.err) return dstFs.err;

  Result<fs::ObjectPtr> done = method == "moveid" ? fs::operations::Move(ctx, dstFs.f, nullptr, leaf, *o)
                                                  : fs::operations::Copy(ctx, dstFs.f, nullptr, leaf, *o);
  if (!done) return errors::New("%s failed: %w", method, done.error());
  return nullptr;
}

}  // namespace ferrow::backend::drive
