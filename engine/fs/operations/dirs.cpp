#include "fs/operations/dirs.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/path/path.h"
#include "base/sync/channel.h"
#include "base/sync/errgroup.h"
#include "base/sync/foreach.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/operations/copy.h"
#include "fs/operations/move.h"
#include "fs/operations/operations.h"
#include "fs/metadata.h"
#include "fs/walk/walk.h"
#include "lib/errcount/errcount.h"
#include "lib/random/random.h"

namespace ferrow::fs::operations {

namespace {

// The subject of a directory step: its path, or the remote for its root.
template <class Fn>
auto WithSubject(const FsPtr& f, std::string_view dir, Fn&& fn) {
  if (dir.empty()) return fn(f);
  return fn(std::string(dir));
}

}  // namespace

Error Mkdir(const Context& ctx, const FsPtr& f, std::string_view dir) {
  return WithSubject(f, dir, [&](const auto& subject) -> Error {
    if (SkipDestructive(ctx, subject, "make directory")) return nullptr;
    Infof(subject, "Making directory");
    if (Error err = f->Mkdir(ctx, dir)) return ErrorCountHook(ctx, err);
    return nullptr;
  });
}

Result<DirectoryPtr> MkdirMetadata(const Context& ctx, const FsPtr& f, std::string_view dir,
                                   const Metadata& metadata) {
  const auto& mkdirMetadata = f->Features()->MkdirMetadata;
  if (!mkdirMetadata) {
    if (Error err = Mkdir(ctx, f, dir)) return Unexpected(err);
    return nullptr;
  }
  return WithSubject(f, dir, [&](const auto& subject) -> Result<DirectoryPtr> {
    if (SkipDestructive(ctx, subject, "make directory")) return nullptr;
    Debugf(subject, "Making directory with metadata");
    auto made = mkdirMetadata(ctx, dir, metadata);
    if (!made) return Unexpected(ErrorCountHook(ctx, made.error()));
    if (auto it = metadata.find("mtime"); it != metadata.end()) {
      Infof(subject, "Made directory with metadata (mtime=%s)", it->second);
    } else {
      Infof(subject, "Made directory with metadata");
    }
    return *made;
  });
}

Result<DirectoryPtr> MkdirModTime(const Context& ctx, const FsPtr& f, std::string_view dir, time::Time modTime) {
  return WithSubject(f, dir, [&](const auto& subject) -> Result<DirectoryPtr> {
    if (SkipDestructive(ctx, subject, "make directory")) return nullptr;
    const Metadata metadata{{"mtime", modTime.Format(time::kRFC3339Nano)}};
    auto made = MkdirMetadata(ctx, f, dir, metadata);
    if (!made) return made;
    if (*made) return made;
    Error err;
    if (const auto& setModTime = f->Features()->DirSetModTime) err = setModTime(ctx, dir, modTime);
    Infof(subject, "Made directory with modification time %v", modTime);
    if (err) return Unexpected(err);
    return nullptr;
  });
}

Error TryRmdir(const Context& ctx, const FsPtr& f, std::string_view dir) {
  accounting::Stats(ctx)->DeletedDirs(1);
  return WithSubject(f, dir, [&](const auto& subject) -> Error {
    if (SkipDestructive(ctx, subject, "remove directory")) return nullptr;
    Infof(subject, "Removing directory");
    return f->Rmdir(ctx, dir);
  });
}

Error Rmdir(const Context& ctx, const FsPtr& f, std::string_view dir) {
  if (Error err = TryRmdir(ctx, f, dir)) return ErrorCountHook(ctx, err);
  return nullptr;
}

Error Rmdirs(const Context& ctx, const FsPtr& f, std::string_view dirIn, bool leaveRoot) {
  auto ci = GetConfig(ctx);
  auto fi = filter::GetConfig(ctx);
  const std::string dir(dirIn);
  std::map<std::string, bool> dirEmpty;  // path to: holds no file
  dirEmpty[dir] = !leaveRoot;
  Error err = walk::Walk(ctx, f, dir, false, ci->MaxDepth, [&](const std::string& dirPath, DirEntries entries,
                                                                Error listErr) -> Error {
    if (listErr) {
      listErr = ErrorCountHook(ctx, listErr);
      Errorf(f, "Failed to list %q: %v", dirPath, listErr);
      return nullptr;
    }
    for (const auto& entry : entries) {
      if (auto d = std::dynamic_pointer_cast<Directory>(entry)) {
        dirEmpty.try_emplace(d->Remote(), true);
        continue;
      }
      // A file keeps its parents, up to one already known as kept.
      std::string parent = path::Dir(entry->Remote());
      for (;;) {
        if (parent == ".") parent.clear();
        auto [it, added] = dirEmpty.try_emplace(parent, false);
        if (!added && !it->second) break;
        it->second = false;
        if (parent.empty()) break;
        parent = path::Dir(parent);
      }
    }
    return nullptr;
  });
  if (err) return errors::New("failed to rmdirs: %w", err);

  std::map<int, std::vector<std::string>, std::greater<>> levels;
  for (const auto& [p, empty] : dirEmpty) {
    if (!empty || !fi->IncludeRemote(p + "/")) continue;
    const int level = p.empty() ? 0 : static_cast<int>(std::ranges::count(p, '/')) + 1;
    levels[level].push_back(p);
  }
  lib::errcount::ErrCount errs;
  for (auto& [level, dirs] : levels) {
    Debugf(nullptr, "removing %d level %d directories", dirs.size(), level);
    std::ranges::sort(dirs);
    // A level is done before its parents are started.
    ferrow::sync::ForEach(ctx, dirs.size(), ci->Checkers, [&](std::size_t i) {
      if (Error rerr = TryRmdir(ctx, f, dirs[i])) {
        rerr = ErrorCountHook(ctx, rerr);
        Errorf(dirs[i], "Failed to rmdir: %v", rerr);
        errs.Add(rerr);
      }
    });
  }
  return errs.Err("failed to remove directories");
}

namespace {

// One queued file move of the file-by-file directory move.
struct rename {
  ObjectPtr o;
  std::string newPath;  // below the new directory, from the root of the remote
};

// The path under dstRemote of a directory at or below srcRemote.
std::string MovedPath(std::string_view srcRemote, std::string_view dstRemote, std::string_view dir) {
  std::string_view rest = dir.substr(srcRemote.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (dstRemote.empty()) return std::string(rest);
  if (rest.empty()) return std::string(dstRemote);
  return std::string(dstRemote) + "/" + std::string(rest);
}

// moveFiles moves every file of the tree into its new directory with
// --checkers tasks, which run under ctx, so the caller's cancellation,
// options, stats group and report function apply to every move. The first
// failure ends its task and stops the others after their current move; the
// feed then stops too, leaving the files not yet moved where they are.
Error moveFiles(const Context& ctx, const FsPtr& f, const dirtree::DirTree& tree, std::string_view srcRemote,
                std::string_view dstRemote) {
  const int checkers = std::max(1, GetConfig(ctx)->Checkers);
  ferrow::sync::ErrGroup g(ctx);
  ferrow::sync::Channel<rename> renames(static_cast<std::size_t>(checkers));
  for (int i = 0; i < checkers; ++i) {
    g.Go([&]() -> Error {
      const Context& gCtx = g.Ctx();
      for (;;) {
        if (gCtx.Done()) return gCtx.Err();
        auto job = renames.Recv(gCtx);
        if (!job) return job.error() == ferrow::sync::ErrClosed ? nullptr : job.error();
        auto existing = f->NewObject(gCtx, job->newPath);
        auto moved = Move(gCtx, f, existing ? *existing : nullptr, job->newPath, job->o);
        if (!moved) return moved.error();
      }
    });
  }
  Error feedErr;
  for (const std::string& dir : tree.Dirs()) {
    const std::string newDir = MovedPath(srcRemote, dstRemote, dir);
    for (const auto& entry : *tree.Get(dir)) {
      auto o = std::dynamic_pointer_cast<Object>(entry);
      if (!o) continue;
      const std::string newPath = newDir.empty() ? path::Base(o->Remote()) : newDir + "/" + path::Base(o->Remote());
      // Once a task failed the group's context has ended and this fails
      // at once, rather than wait for room nobody makes.
      if ((feedErr = renames.Send(g.Ctx(), rename{o, newPath}))) break;
    }
    if (feedErr) break;
  }
  renames.Close();
  Error err = g.Wait();
  if (!err) err = feedErr;
  if (err) return errors::New("RenameDir renames: %w", err);
  return nullptr;
}

}  // namespace

Error DirMove(const Context& ctx, const FsPtr& f, std::string_view srcRemote, std::string_view dstRemote) {
  auto stats = accounting::Stats(ctx);
  if (SkipDestructive(ctx, std::string(srcRemote), "dirMove")) {
    stats->Renames(1);
    return nullptr;
  }
  if (const auto& dirMove = f->Features()->DirMove) {
    Error err = dirMove(ctx, f, srcRemote, dstRemote);
    if (!err) stats->Renames(1);
    if (err != ErrorDirMoveIncompatible && err != ErrorDestinationDirExists) return err;
    Infof(f, "Can't DirMove - falling back to file moves: %v", err);
  }

  auto tree = walk::NewDirTree(ctx, f, srcRemote, true, -1);
  if (!tree) return errors::New("RenameDir tree walk: %w", tree.error());
  // Sorted, so every parent is made before what lies in it and removed
  // after it.
  const std::vector<std::string> dirs = tree->Dirs();
  for (const std::string& dir : dirs) {
    if (Error err = f->Mkdir(ctx, MovedPath(srcRemote, dstRemote, dir))) {
      return errors::New("RenameDir mkdir: %w", err);
    }
  }
  if (Error err = moveFiles(ctx, f, *tree, srcRemote, dstRemote)) return err;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (Error err = f->Rmdir(ctx, *it)) return errors::New("RenameDir rmdir: %w", err);
  }
  return nullptr;
}

Error DirMoveCaseInsensitive(const Context& ctx, const FsPtr& f, std::string_view srcRemote,
                             std::string_view dstRemote) {
  const std::string tmpPath = moveTempName(dstRemote);
  if (Error err = DirMove(ctx, f, srcRemote, tmpPath)) return err;
  return DirMove(ctx, f, tmpPath, dstRemote);
}

Result<DirectoryPtr> CopyDirMetadata(const Context& ctx, const FsPtr& f, const DirectoryPtr& dst,
                                     std::string_view dir, const DirectoryPtr& src) {
  const DirSubject subject = dirName(f, dst, dir);
  if (SkipDestructive(ctx, subject, "update directory metadata")) return nullptr;
  auto metadata = GetMetadataOptions(ctx, *f, *src, MetadataAsOpenOptions(ctx));
  if (!metadata) return Unexpected(metadata.error());
  if (!metadata->contains("mtime")) (*metadata)["mtime"] = src->ModTime(ctx).Format(time::kRFC3339Nano);

  DirectoryPtr newDst = dst;
  if (dst) {
    auto* setter = dynamic_cast<SetMetadataer*>(dst.get());
    if (!setter) {
      return Unexpected(errors::New("internal error: expecting directory %s (%T) from %v to have SetMetadata method: %w",
                                    subject, dst, f, ErrorFeatureNotImplemented));
    }
    if (Error err = setter->SetMetadata(ctx, *metadata)) return Unexpected(err);
  } else {
    const auto& mkdirMetadata = f->Features()->MkdirMetadata;
    if (!mkdirMetadata) {
      return Unexpected(
          errors::New("internal error: expecting %v to have MkdirMetadata method: %w", f, ErrorFeatureNotImplemented));
    }
    auto made = mkdirMetadata(ctx, dir, *metadata);
    if (!made) return Unexpected(made.error());
    newDst = *made;
  }
  Infof(subject, "Updated directory metadata");
  return newDst;
}

Result<DirectoryPtr> SetDirModTime(const Context& ctx, const FsPtr& f, const DirectoryPtr& dst, std::string_view dir,
                                   time::Time modTime) {
  const DirSubject subject = dirName(f, dst, dir);
  if (GetConfig(ctx)->NoUpdateDirModTime) {
    Debugf(subject, "Skipping set directory modification time as --no-update-dir-modtime is set");
    return nullptr;
  }
  if (SkipDestructive(ctx, subject, "set directory modification time")) return nullptr;
  const std::string path = dst ? dst->Remote() : std::string(dir);
  if (auto* setter = dynamic_cast<SetModTimer*>(dst.get())) {
    Error err = setter->SetModTime(ctx, modTime);
    if (!err) {
      Infof(subject, "Set directory modification time (using SetModTime)");
      return dst;
    }
    if (!Is(err, ErrorFeatureNotImplemented)) return Unexpected(err);
  }
  if (const auto& dirSetModTime = f->Features()->DirSetModTime) {
    if (Error err = dirSetModTime(ctx, path, modTime)) return Unexpected(err);
    Infof(subject, "Set directory modification time (using DirSetModTime)");
    return dst;
  }
  return Unexpected(errors::New("no method to set directory modtime found for %v (%T): %w", f, dst,
                                ErrorFeatureNotImplemented));
}

Error Purge(const Context& ctx, const FsPtr& f, std::string_view dir) {
  if (const auto& purge = f->Features()->Purge) {
    accounting::Stats(ctx)->DeletedDirs(1);
    const bool skip =
        WithSubject(f, dir, [&](const auto& subject) { return SkipDestructive(ctx, subject, "purge directory"); });
    if (skip) return nullptr;
    Error err = purge(ctx, dir);
    if (!err) return nullptr;
    if (!Is(err, ErrorPurgeUnsupported)) return ErrorCountHook(ctx, err);
  }
  ObjectsFeed feed = listToChan(ctx, f, dir);
  Error err = DeleteFiles(ctx, feed.objects);
  feed.task.join();
  if (err) return err;
  if (Error rerr = Rmdirs(ctx, f, dir, false)) return ErrorCountHook(ctx, rerr);
  return nullptr;
}

ObjectsFeed listToChan(const Context& ctx, const FsPtr& f, std::string_view dirIn) {
  auto ci = GetConfig(ctx);
  ObjectsFeed feed;
  feed.objects = std::make_shared<ObjectsChan>(static_cast<std::size_t>(std::max(1, ci->Checkers)));
  feed.task = std::jthread([ctx, f, dir = std::string(dirIn), out = feed.objects, maxDepth = ci->MaxDepth] {
    // Once the queue is closed under it nobody takes objects any more: the
    // rest of the listing is passed over. (An error from here would be
    // counted as a listing failure.)
    bool closed = false;
    Error err = walk::ListR(ctx, f, dir, true, maxDepth, walk::Objects, [&](DirEntries entries) {
      return entries.ForObjectError([&](const ObjectPtr& o) -> Error {
        if (!closed && out->Send(ctx, o)) closed = true;
        return nullptr;
      });
    });
    if (err && !Is(err, ErrorDirectoryMissing)) {
      err = ErrorCountHook(ctx, errors::New("failed to list: %w", err));
      Errorf(nullptr, "%v", err);
    }
    out->Close();
  });
  return feed;
}

Error Delete(const Context& ctx, const FsPtr& f) {
  auto ci = GetConfig(ctx);
  auto queue = std::make_shared<ObjectsChan>(static_cast<std::size_t>(std::max(1, ci->Checkers)));
  Error deleteErr;
  std::jthread deleting([&] { deleteErr = DeleteFiles(ctx, queue); });
  bool closed = false;
  Error err = ListFn(ctx, f, [&](const ObjectPtr& o) {
    // A failed send: every deleter has stopped; the rest is not deleted.
    if (!closed && queue->Send(ctx, o)) closed = true;
  });
  queue->Close();
  deleting.join();
  return err ? err : deleteErr;
}

Error CleanUp(const Context& ctx, const FsPtr& f) {
  const auto& cleanUp = f->Features()->CleanUp;
  if (!cleanUp) return errors::New("%v doesn't support cleanup", f);
  if (SkipDestructive(ctx, f, "clean up old files")) return nullptr;
  return cleanUp(ctx);
}

Result<RestoreFn> RemoveExisting(const Context& ctx, const FsPtr& f, std::string_view remoteIn,
                                 std::string_view operationIn) {
  const std::string remote(remoteIn);
  const std::string operation(operationIn);
  auto existing = f->NewObject(ctx, remote);
  if (!existing) return RestoreFn([](Error&) {});
  const auto& mover = f->Features()->Move;
  if (!mover) return Unexpected(errors::New("%s: destination file exists already and can't rename", operation));

  const std::string suffix = "." + lib::random::String(8);
  std::string_view trimmed = remote;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string_view leaf = trimmed.substr(trimmed.rfind('/') == std::string_view::npos ? 0 : trimmed.rfind('/') + 1);
  std::string tmpName = leaf.size() <= 100 ? remote + suffix
                                           : TruncateString(remote, remote.size() - std::min(remote.size(), suffix.size())) +
                                                 suffix;
  Debugf(*existing, "%s: renaming existing object to %q before starting", operation, tmpName);
  auto moved = mover(ctx, *existing, tmpName);
  if (!moved) return Unexpected(errors::New("%s: failed to rename existing file: %w", operation, moved.error()));
  ObjectPtr aside = *moved;
  return RestoreFn([ctx, f, aside, remote, operation, mover](Error& err) {
    if (err) {
      Debugf(aside, "%s: renaming existing back after failed operation", operation);
      if (auto back = mover(ctx, aside, remote); !back) {
        Errorf(aside, "%s: failed to restore existing file after failed operation: %v", operation, back.error());
      }
      return;
    }
    Debugf(aside, "%s: removing renamed existing file after operation", operation);
    if (Error rerr = aside->Remove(ctx)) err = errors::New("%s: failed to remove renamed existing file: %w", operation, rerr);
  });
}

}  // namespace ferrow::fs::operations
