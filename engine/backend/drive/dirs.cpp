// Folders, deletion and trash: making folders (the directory cache's
// creation among them), their times and metadata, removing folders and
// items, and merging folders of one name.
#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"

namespace ferrow::backend::drive {

// Decides whether a failed create may still have taken effect. An error that carries no API
// answer, as after a dropped connection, leaves that open, and so does a code of 500 or more: 503
// gives true, 403 gives false. No error gives false, as does a cancelled or expired context.
bool mayHaveMade(const Error& err) {
  if (!err || Is(err, context::Canceled) || Is(err, context::DeadlineExceeded)) return false;
  const api::APIError* gerr = api::AsAPIError(err);
  return !gerr || gerr->Code >= 500;
}

namespace {

// An empty side adds no slash, so "" with "a/b" gives "a/b". Two empty sides give "", which
// purgeCheck relies on to recognise the top of the drive.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

}  // namespace

// ---- folder shortcuts ----

Result<std::string> Fs::shortcutAbove(const Context& ctx, std::string_view remote, bool lookUp) {
  // Tests the folders above remote from the top down: for "a/b/c" first "a", then "a/b". The full
  // path is not tested, so a shortcut can itself be changed, and a name without a slash has
  // nothing above it.
  for (std::size_t slash = remote.find('/'); slash != std::string_view::npos; slash = remote.find('/', slash + 1)) {
    const std::string_view dir = remote.substr(0, slash);
    auto [id, cached] = dirCache->Get(dir);
    // Without lookUp the walk asks the cache alone and ends at the first folder it does not hold,
    // answering as if there were no shortcut.
    if (!cached && !lookUp) return std::string();
    if (!cached) {
      auto found = dirCache->FindDir(ctx, dir, false);
      // Nothing there: nothing below it can lie under a shortcut either.
      if (!found && Is(found.error(), fs::ErrorDirectoryMissing)) return std::string();
      // Other lookup failures are passed on, so checkChangeable refuses the change instead of
      // letting it through unchecked.
      if (!found) return Unexpected(found.error());
      id = *found;
    }
    // A second half in the identifier marks a shortcut. The outermost one on the path is returned.
    if (!splitID(id).second.empty()) return std::string(dir);
  }
  return std::string();
}

// Guards the operations that change a path: a null error means go ahead. A failed lookup also
// comes back as an error and so stops the caller.
Error Fs::checkChangeable(const Context& ctx, std::string_view remote, bool lookUp) {
  auto shortcut = shortcutAbove(ctx, remote, lookUp);
  if (!shortcut) return shortcut.error();
  if (shortcut->empty()) return nullptr;
  // The answer depends on the path alone, so repeating the operation would not help and the error
  // is marked against retries.
  return fs::fserrors::NoRetryError(errors::New(
      "%q lies below the folder shortcut %q: only the shortcut itself may be changed", remote, *shortcut));
}

// ---- removal ----

Error Fs::delete_(const Context& ctx, std::string_view id, bool useTrash) {
  // The identifier goes into the request as given, so a caller holding a combined one must split
  // it first and pass the half it means to remove.
  return pacer->Call(ctx, [&] {
    Error err;
    if (useTrash) {
      api::File trash;
      trash.Trashed = true;
      auto done = svc()->FilesUpdate(ctx, id, trash, {{"fields", {""}}, {"supportsAllDrives", {"true"}}});
      if (!done) err = done.error();
    } else {
      err = svc()->FilesDelete(ctx, id, {{"fields", {""}}, {"supportsAllDrives", {"true"}}});
    }
    // shouldRetry may put another error in place of the one it is given; the judged one is what
    // the pacer receives.
    auto [retry, judged] = shouldRetry(ctx, err);
    return lib::pacer::Attempt{retry, judged};
  });
}

Error baseObject::remove(const Context& ctx) const {
  const baseObject b = copy();
  // Both ways of deleting act on the item itself, not on its place in one folder, so an item with
  // several parents would vanish from all of them.
  if (b.parents.size() > 1) return errors::New("can't delete safely - has multiple parents");
  if (Error err = b.fs->checkChangeable(ctx, b.remote)) return err;
  auto [actual, shortcut] = splitID(b.id);
  // For a shortcut the identifier's second half is deleted, which leaves its target alone.
  return b.fs->delete_(ctx, shortcut.empty() ? actual : shortcut, b.fs->opt.UseTrash);
}

Error driveObject::Remove(const Context& ctx) { return base.remove(ctx); }

// ---- making folders ----

Result<api::File> Fs::createDir(const Context& ctx, std::string_view pathID, std::string_view leaf,
                                const fs::Metadata* metadata) {
  // When the parent was reached through a shortcut, the first half names the real folder, and that
  // is where the child has to go.
  const std::string parent = splitID(pathID).first;
  api::File record;
  record.Name = opt.Enc.FromStandardName(std::string(leaf));
  record.MimeType = std::string(kDriveFolderType);
  record.Parents = {parent};
  // updateMetadata fills the record before the create and hands back a step for afterwards, which
  // needs the finished folder. Without metadata this stays empty.
  updateMetadataFn finish;
  if (metadata && !metadata->empty()) {
    auto step = updateMetadata(ctx, record, *metadata, true, true);
    if (!step) return Unexpected(errors::New("create dir: failed to update metadata: %w", step.error()));
    finish = std::move(*step);
  }
  const api::Params params{{"fields", {getFileFields(ctx)}}, {"supportsAllDrives", {"true"}}};
  // A create is no safe repeat: after an attempt that may have made the
  // folder, look for it before sending the create again.
  std::optional<api::File> made;
  // Set by an attempt that may have made the folder and kept for the attempts after it. After a
  // 503, for instance, each repeat begins with a lookup.
  bool uncertain = false;
  Error err = pacer->Call(ctx, [&] {
    Error e;
    if (uncertain) {
      auto found = FindLeaf(ctx, parent, leaf);
      if (found && found->found) {
        auto info = getFile(ctx, splitID(found->id).first, getFileFields(ctx));
        if (info) {
          fs::Debugf(this, "Found folder %q made by an attempt whose answer was lost", std::string(leaf));
          made = std::move(*info);
          return lib::pacer::Attempt{false, nullptr};
        }
        // A failed lookup takes the place of this attempt's error and no create is sent. Creating
        // without knowing could leave two folders of one name, which Drive allows.
        e = info.error();
      } else if (!found) {
        e = found.error();
      }
    }
    // Reached without an error on a first attempt, or when the lookup answered that no such folder
    // exists; only then is a create sent.
    if (!e) {
      auto created = svc()->FilesCreate(ctx, record, params);
      if (created) {
        made = std::move(*created);
      } else {
        e = created.error();
        // A later clear refusal must not wipe out the doubt left by an earlier attempt, hence the
        // or.
        uncertain = uncertain || mayHaveMade(e);
      }
    }
    auto [retry, judged] = shouldRetry(ctx, e);
    return lib::pacer::Attempt{retry, judged};
  });
  if (err) return Unexpected(err);
  // The folder exists by now. If this step fails, the caller gets the error and the folder stays.
  if (finish) {
    if (Error ferr = finish(ctx, *made)) return Unexpected(ferr);
  }
  return std::move(*made);
}

// The directory cache's way of making one missing folder below a known parent; it takes the
// returned identifier for the new path. No metadata is set on this route.
Result<std::string> Fs::CreateDir(const Context& ctx, std::string_view pathID, std::string_view leaf) {
  // The cache has just resolved the parent, so its path and the folders
  // above it are in the cache. Folders on the way to the root are the
  // root's own: the remote was named through them.
  if (auto [parent, ok] = dirCache->GetInv(pathID); ok && dirCache->FoundRootHeld()) {
    // Parent "a/b" and leaf "c" give "a/b/c"; a parent at the remote's root has the path "", and
    // the result is just "c".
    const std::string dir = parent.empty() ? std::string(leaf) : parent + "/" + std::string(leaf);
    if (Error err = checkChangeable(ctx, dir, false)) return Unexpected(err);
  }
  auto info = createDir(ctx, pathID, leaf, nullptr);
  if (!info) return Unexpected(info.error());
  return info->Id;
}

Result<api::File> Fs::updateDir(const Context& ctx, std::string_view dirID, const fs::Metadata* metadata) {
  // With nothing to set, the folder's record is only read, so no change reaches the drive.
  if (!metadata || metadata->empty()) return getFile(ctx, dirID, getFileFields(ctx));
  api::File record;
  auto finish = updateMetadata(ctx, record, *metadata, true, true);
  if (!finish) {
    return Unexpected(errors::New("update dir: failed to update metadata from source object: %w", finish.error()));
  }
  // A folder shortcut's metadata is the shortcut's own, never its target's.
  const std::string own = ownID(dirID);
  auto info = paced(ctx, [&] {
    return svc()->FilesUpdate(ctx, own, record,
                              {{"fields", {getFileFields(ctx)}}, {"supportsAllDrives", {"true"}}});
  });
  if (!info) return Unexpected(info.error());
  // This runs before the shortcut is resolved, so it receives the record of the item that was
  // updated.
  if (Error err = (*finish)(ctx, *info)) return Unexpected(err);
  // The two differ for a shortcut. Its own record is then resolved, so that callers get a folder
  // entry again.
  if (own != splitID(dirID).first) return resolveShortcut(ctx, std::move(*info));
  return info;
}

// The true flag has the cache make each missing folder on the way, through CreateDir. A folder
// that already exists counts as success.
Error Fs::Mkdir(const Context& ctx, std::string_view dir) {
  auto id = dirCache->FindDir(ctx, dir, true);
  return id ? Error() : id.error();
}

Result<fs::DirectoryPtr> Fs::MkdirMetadata(const Context& ctx, std::string_view dir, const fs::Metadata& metadata) {
  auto info = [&]() -> Result<api::File> {
    auto id = dirCache->FindDir(ctx, dir, false);
    if (id) {
      if (Error err = checkChangeable(ctx, dir)) return Unexpected(err);
      return updateDir(ctx, *id, &metadata);
    }
    // Only a definite "missing" may lead to a create; after another failure the folder could well
    // exist.
    if (!Is(id.error(), fs::ErrorDirectoryMissing)) return Unexpected(id.error());
    // Makes the missing parents but not the last folder, which createDir makes below so that its
    // metadata goes with the create.
    auto where = dirCache->FindPath(ctx, dir, true);
    if (!where) return Unexpected(where.error());
    // Parents made just now passed the check in CreateDir. The last folder does not go that way,
    // so it is checked here.
    if (Error err = checkChangeable(ctx, dir)) return Unexpected(err);
    return createDir(ctx, where->directoryID, where->leaf, &metadata);
  }();
  if (!info) return Unexpected(info.error());
  auto entry = itemToDirEntry(ctx, dir, *info);
  if (!entry) return Unexpected(entry.error());
  auto d = std::dynamic_pointer_cast<Directory>(*entry);
  if (!d) return Unexpected(errors::New("internal error: expecting %T to be an fs.Directory", *entry));
  return fs::DirectoryPtr(d);
}

Error Fs::DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) {
  auto id = dirCache->FindDir(ctx, dir, false);
  if (!id) return id.error();
  // The entries' operation sets the time of the folder by its identifier;
  // a folder shortcut's time is the shortcut's own.
  baseObject folder;
  folder.fs = shared_from_this();
  folder.remote = std::string(dir);
  folder.id = ownID(*id);
  return folder.SetModTime(ctx, t);
}

// ---- removing folders ----

Error Fs::purgeCheck(const Context& ctx, std::string_view dir, bool check) {
  // Serves the test for the top of the drive further down. A remote rooted at "x" with an empty
  // dir gives "x", which may be removed.
  const std::string root = joinPath(this->root, dir);
  auto id = dirCache->FindDir(ctx, dir, false);
  if (!id) return id.error();
  if (Error err = checkChangeable(ctx, dir)) return err;
  auto [actual, shortcut] = splitID(*id);
  // A shortcut to a folder: remove the shortcut, never what it points at.
  if (!shortcut.empty()) return delete_(ctx, shortcut, opt.UseTrash);
  bool trashedFiles = false;
  // The callback's true ends the listing and reports a live file, which refuses the removal; false
  // goes on to the next item. Trashed items do not block Rmdir, but they are remembered.
  if (check) {
    auto found = list(ctx, {actual}, "", false, false, false, true, [&](api::File& item) {
      if (item.Trashed) {
        fs::Debugf(std::string(dir), "Rmdir: contains trashed file: %q", item.Name);
        trashedFiles = true;
        return false;
      }
      fs::Debugf(std::string(dir), "Rmdir: contains file: %q", item.Name);
      return true;
    });
    if (!found) return found.error();
    if (*found) return errors::New("directory not empty");
  }
  // The top of the drive itself is never removed, by Rmdir or by Purge.
  if (root.empty()) return errors::New("can't purge root directory");
  // Deleting a folder for good takes its trashed contents with it. With use_trash off and one
  // trashed file inside, the folder therefore goes to the trash, where the file can still be
  // recovered.
  if (Error err = delete_(ctx, actual, trashedFiles || opt.UseTrash)) return err;
  // Drops the folder and the paths below it from the cache, and only after the delete succeeded;
  // on failure the entries still hold.
  dirCache->FlushDir(dir);
  return nullptr;
}

Error Fs::Rmdir(const Context& ctx, std::string_view dir) { return purgeCheck(ctx, dir, true); }

Error Fs::Purge(const Context& ctx, std::string_view dir) {
  // One delete takes the whole folder, live files included, which would go beyond a remote limited
  // to trashed files.
  if (opt.TrashedOnly) {
    return errors::New("can't purge with --drive-trashed-only, use delete if you want to selectively delete files");
  }
  return purgeCheck(ctx, dir, false);
}

// ---- merging ----

Error Fs::MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) {
  if (dirs.size() < 2) return nullptr;
  std::vector<fs::DirectoryPtr> kept;
  for (const auto& d : dirs) {
    // A shortcut can be neither source nor destination here: its contents belong to the folder it
    // points at.
    if (!splitID(d->ID()).second.empty()) {
      fs::Infof(d, "skipping shortcut directory");
      continue;
    }
    kept.push_back(d);
  }
  // Counted again, because one folder and one shortcut leave nothing to merge.
  if (kept.size() < 2) return nullptr;
  const std::string dstID = kept.front()->ID();
  for (std::size_t i = 1; i < kept.size(); i++) {
    const fs::DirectoryPtr& srcDir = kept[i];
    const std::string srcID = srcDir->ID();
    // The children are gathered before the first move, since moving them out would change the
    // listing while it is still being read.
    std::vector<api::File> children;
    auto found = list(ctx, {srcID}, "", false, false, false, true, [&](api::File& item) {
      children.push_back(item);
      return false;
    });
    if (!found) return errors::New("MergeDirs list failed on %v: %w", srcDir, found.error());
    for (const api::File& child : children) {
      fs::Infof(srcDir, "merging %q", child.Name);
      // A shortcut among them moves itself, not what it points at.
      auto [actual, shortcut] = splitID(child.Id);
      const std::string childID = shortcut.empty() ? actual : shortcut;
      auto moved = paced(ctx, [&] {
        // The record is empty, so only the parents change. Both go in one request, so the child is
        // not left without a folder in between.
        return svc()->FilesUpdate(ctx, childID, api::File{},
                                  {{"removeParents", {srcID}},
                                   {"addParents", {dstID}},
                                   {"fields", {""}},
                                   {"supportsAllDrives", {"true"}}});
      });
      // Stops with the source folder still in place. Children moved so far stay in the
      // destination, and merging again takes up the rest.
      if (!moved) return errors::New("MergeDirs move failed on %q in %v: %w", child.Name, srcDir, moved.error());
    }
    fs::Infof(srcDir, "removing empty directory");
    // Goes to the trash whatever UseTrash says, so something added to the folder after the listing
    // is still recoverable.
    if (Error err = delete_(ctx, srcID, true)) {
      return errors::New("MergeDirs move failed to rmdir %q: %w", srcDir, err);
    }
  }
  return nullptr;
}

// ---- folder metadata ----

Error Directory::SetMetadata(const Context& ctx, const fs::Metadata& metadata) {
  // The requests run on a copy, without holding the lock. Any failure returns before the swap
  // below and leaves the entry as it was.
  const baseObject b = base.copy();
  auto info = b.fs->updateDir(ctx, b.id, &metadata);
  if (!info) return errors::New("failed to update directory info: %w", info.error());
  auto fresh = newBaseObject(ctx, *b.fs, b.remote, *info);
  if (!fresh) return errors::New("failed to process directory info: %w", fresh.error());
  // Held just for the swap, not for the time the requests take.
  std::lock_guard lock(base.mu);
  base = std::move(*fresh);
  return nullptr;
}

}  // namespace ferrow::backend::drive
