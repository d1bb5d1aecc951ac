#include "fs/operations/dirs.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/path/path.h"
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
  std::mutex errsMu;
  const int workers = std::max(1, ci->Checkers);
  for (auto& [level, dirs] : levels) {
    Debugf(nullptr, "removing %d level %d directories", dirs.size(), level);
    std::ranges::sort(dirs);
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    for (int i = 0; i < workers && static_cast<std::size_t>(i) < dirs.size(); ++i) {
      pool.emplace_back([&] {
        for (std::size_t j; !ctx.Done() && (j = next.fetch_add(1)) < dirs.size();) {
          if (Error rerr = TryRmdir(ctx, f, dirs[j])) {
            rerr = ErrorCountHook(ctx, rerr);
            Errorf(dirs[j], "Failed to rmdir: %v", rerr);
            std::lock_guard lock(errsMu);
            errs.Add(rerr);
          }
        }
      });
    }
  }
  return errs.Err("failed to remove directories");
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
