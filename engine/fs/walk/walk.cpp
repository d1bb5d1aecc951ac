/*
 * Walks a remote's tree by one of several routes and hands it over per directory, in batches or as
 * a tree in memory. Walk, ListR and NewDirTree choose the route from the config, the filter, the
 * depth and the remote's features. walk lists directory by directory, with worker threads fed from
 * a shared job queue. walkRDirTree gathers a flat listing into a tree, which walkR then replays to
 * the callback. The private listR streams batches without a tree and relies on dirMap for
 * directories that only object paths reveal.
 */
#include "fs/walk/walk.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "base/errors/new.h"
#include "base/sync/jobqueue.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/filter/fs_filter.h"
#include "fs/fs.h"
#include "fs/list/list.h"
#include "fs/log.h"

namespace ferrow::fs::walk {

namespace {

// A null entry ends up here too, since dynamic_cast of a null pointer matches neither kind.
Error unknownType(const DirEntryPtr& entry) {
  return errors::New("unknown object type %s", entry ? std::string(entry->TypeName()) : "<nil>");
}

// The depth of remote below start: 0 for an entry directly inside it.
int depthBelow(std::string_view remote, std::string_view start) {
  // The '/' test keeps "ab/x" from counting as below "a". For "a/b/x" and start "a" the rest is
  // "b/x", so the depth is 1; a remote outside start is counted from the root.
  if (!start.empty() && remote.starts_with(start) && remote.size() > start.size() && remote[start.size()] == '/') {
    remote.remove_prefix(start.size() + 1);
  }
  return static_cast<int>(std::ranges::count(remote, '/'));
}

// The first n path components of path (relative to start, start kept).
std::string cutPath(const std::string& path, std::string_view start, int n) {
  std::size_t pos = 0;
  // With start "a" and n 2, "a/b/c/d" is searched from index 2, passes the slash at 3 and is cut
  // at the one at 5, giving "a/b/c". A path with fewer components comes back whole.
  if (!start.empty() && path.starts_with(start) && (path.size() == start.size() || path[start.size()] == '/')) {
    pos = start.size();
    if (n == 0) return path.substr(0, pos);
    pos++;
  } else if (n == 0) {
    return std::string();
  }
  for (int i = 0; i < n; i++) {
    const auto slash = path.find('/', pos);
    if (slash == std::string::npos) return path;
    if (i == n - 1) return path.substr(0, slash);
    pos = slash + 1;
  }
  return path;
}

filter::NewObjectFn newObjectOf(const FsPtr& f) {
  return [f](const Context& ctx, std::string_view remote) { return f->NewObject(ctx, remote); };
}

Error walkListR(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel,
                const Func& fn) {
  const auto& listR = f->Features()->ListR;
  if (!listR) return errors::New("recursive directory listing not available");
  return walkR(ctx, f, path, includeAll, maxLevel, fn, listR);
}

// A listing error is handed back to walk, which stops on it, and the tree gathered so far is
// dropped. The tree needs no lock, as walk serialises its callback.
Result<dirtree::DirTree> walkNDirTree(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll,
                                      int maxLevel, const listDirFunc& listDir) {
  dirtree::DirTree tree;
  Error err = walk(ctx, f, path, includeAll, maxLevel,
                   [&](const std::string& dir, DirEntries entries, Error listErr) -> Error {
                     if (!listErr) tree.Set(dir, std::move(entries));
                     return listErr;
                   },
                   listDir);
  if (err) return Unexpected(err);
  return tree;
}

Error listRwalk(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel,
                ListType listType, const ListRCallback& fn) {
  Error listErr;
  Error err = Walk(ctx, f, path, includeAll, maxLevel,
                   [&](const std::string& dir, DirEntries entries, Error err) -> Error {
                     // A start directory that does not exist is the caller's
                     // answer to give, as a remote's own ListR gives it:
                     // neither counted nor logged here.
                     if (dir == path && Is(err, ErrorDirectoryMissing)) {
                       listErr = err;
                       return nullptr;
                     }
                     if (err) {
                       // The walk goes on past a failed directory, so the others are still
                       // delivered. The last such failure is returned at the end, ahead of any
                       // error from Walk itself.
                       listErr = ErrorCountHook(ctx, err);
                       Errorf(dir, "error listing: %v", listErr);
                       return nullptr;
                     }
                     Filter(listType, entries);
                     return fn(std::move(entries));
                   });
  return listErr ? listErr : err;
}

Error listR(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, ListType listType,
            const ListRCallback& fn, const ListRFn& doListR, bool synthesizeDirs) {
  auto fi = filter::GetConfig(ctx);
  auto includeDirectory = fi->IncludeDirectory(ctx, filter::ExistsIn(f));
  const bool skipFilter = includeAll || fi->InActive();
  dirMap dm{std::string(path)};
  std::mutex mu;
  Error err = doListR(ctx, path, [&](DirEntries entries) -> Error {
    list::countListed(ctx, entries.size());
    if (synthesizeDirs) {
      // Noted before any filtering, as an object that is dropped below still implies its parent
      // directories.
      if (Error err = dm.addEntries(entries)) return err;
    }
    Filter(listType, entries);
    if (!skipFilter) {
      DirEntries kept;
      for (auto& entry : entries) {
        if (auto* o = dynamic_cast<Object*>(entry.get())) {
          if (filter::IncludeObject(*fi, ctx, *o)) kept.push_back(std::move(entry));
        } else if (dynamic_cast<Directory*>(entry.get())) {
          auto ok = includeDirectory(entry->Remote());
          if (!ok) return ok.error();
          if (*ok) kept.push_back(std::move(entry));
        } else {
          return unknownType(entry);
        }
      }
      entries = std::move(kept);
    }
    std::lock_guard lock(mu);
    return fn(std::move(entries));
  });
  if (err) return err;
  // Implied directories wait until the listing is over: before that, a later batch could still
  // list one of them itself.
  if (synthesizeDirs) return dm.sendEntries(ctx, fn);
  return nullptr;
}

}  // namespace

void Filter(ListType listType, DirEntries& entries) {
  if ((listType & All) == All) return;
  std::erase_if(entries, [&](const DirEntryPtr& entry) {
    if (dynamic_cast<Object*>(entry.get())) return (listType & Objects) == 0;
    if (dynamic_cast<Directory*>(entry.get())) return (listType & Dirs) == 0;
    Errorf(nullptr, "Unknown object type %s", entry ? std::string(entry->TypeName()) : "<nil>");
    return true;
  });
}

Error Walk(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel, const Func& fn) {
  auto ci = GetConfig(ctx);
  auto fi = filter::GetConfig(ctx);
  Context c = filter::SetUseFilter(ctx, f->Features()->FilterAware && !includeAll);
  // Tested first, so looking up the names wins over a recursive listing even when UseListR is set.
  if (ci->NoTraverse && fi->HaveFilesFrom()) {
    return walkR(c, f, path, includeAll, maxLevel, fn, filter::MakeListR(fi, newObjectOf(f)));
  }
  // At maxLevel 1 only the start directory is wanted, so a recursive listing would fetch entries
  // just to drop them.
  if ((maxLevel < 0 || maxLevel > 1) && ci->UseListR && f->Features()->ListR) {
    return walkListR(c, f, path, includeAll, maxLevel, fn);
  }
  return walk(c, f, path, includeAll, maxLevel, fn, list::DirSorted);
}

Error walk(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel, const Func& fn,
           const listDirFunc& listDir) {
  struct listJob {
    std::string remote;
    int depth;
  };
  const int checkers = std::max(GetConfig(ctx)->Checkers, 1);
  sync::JobQueue<listJob> jobs;
  std::mutex mu;  // serialises fn and guards firstErr
  Error firstErr;
  // The depth is the number of levels still to queue: maxLevel 1 starts at 0 and queues none, 2
  // starts at 1 and gives its children 0. A negative depth only moves further from 0 and so never
  // ends the descent; maxLevel 0 starts at -1 and is therefore unlimited too.
  jobs.Push(listJob{std::string(path), maxLevel - 1});
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < checkers; i++) {
      workers.emplace_back([&] {
        while (auto job = jobs.Next(ctx)) {
          auto entries = listDir(ctx, f, includeAll, job->remote);
          Error listErr = entries ? Error() : entries.error();
          DirEntries listed = entries ? std::move(*entries) : DirEntries{};
          // Subdirectories are picked out before fn runs, because listed is moved into it, but
          // they are queued only if fn agrees.
          std::vector<listJob> next;
          if (!listErr && job->depth != 0) {
            for (const auto& entry : listed) {
              if (dynamic_cast<Directory*>(entry.get())) next.push_back({entry->Remote(), job->depth - 1});
            }
          }
          std::unique_lock lock(mu);
          Error err = fn(job->remote, std::move(listed), listErr);
          if (err && !Is(err, ErrorSkipDir)) {
            Error counted = ErrorCountHook(ctx, err);
            Errorf(job->remote, "error listing: %v", counted);
            // Only the first error is kept: a worker already busy with a job may still call fn
            // after this one has failed.
            if (!firstErr) firstErr = counted;
            lock.unlock();
            jobs.Stop();
          } else {
            lock.unlock();
            // ErrorSkipDir drops the children here. Otherwise they are queued before Done is
            // called for their parent, so the queue is not told that a job is over while its
            // children are still to come.
            if (!err) jobs.Push(std::move(next));
          }
          jobs.Done();
        }
      });
    }
  }
  // The jthread destructors at the end of the block above have joined the workers, so firstErr can
  // be read without the mutex.
  if (firstErr) return firstErr;
  // A cancelled walk has not visited everything: it must not pass as done.
  if (ctx.Done()) return ctx.Err();
  return nullptr;
}

Error walkR(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel, const Func& fn,
            const ListRFn& listR) {
  auto tree = walkRDirTree(ctx, f, path, includeAll, maxLevel, listR);
  // A failed listing returns before fn is ever called, so here fn gets a null error on each call,
  // unlike in walk.
  if (!tree) return tree.error();
  std::vector<std::string> skipped;
  // Siblings can sort between a directory and its children: "a-x" comes after "a" but before
  // "a/b", as '-' is below '/'. So skipped directories are remembered in a list, and the '/' test
  // tells the two cases apart. A skipped root, the empty string, covers every other directory.
  auto below = [&](const std::string& dir) {
    return std::ranges::any_of(skipped, [&](const std::string& s) {
      return s.empty() ? !dir.empty() : dir.size() > s.size() && dir.starts_with(s) && dir[s.size()] == '/';
    });
  };
  for (const auto& dir : tree->Dirs()) {
    if (below(dir)) continue;
    Error err = fn(dir, *tree->Get(dir), nullptr);
    if (Is(err, ErrorSkipDir)) {
      skipped.push_back(dir);
    } else if (err) {
      return err;
    }
  }
  return nullptr;
}

Result<dirtree::DirTree> walkRDirTree(const Context& ctx, const FsPtr& f, std::string_view startPath,
                                      bool includeAll, int maxLevel, const ListRFn& listR) {
  auto fi = filter::GetConfig(ctx);
  auto includeDirectory = fi->IncludeDirectory(ctx, filter::ExistsIn(f));
  dirtree::DirTree tree;
  std::mutex mu;
  std::map<std::string, bool> prune;
  const std::string start(startPath);
  Error err = listR(ctx, startPath, [&](DirEntries entries) -> Error {
    list::countListed(ctx, entries.size());
    std::lock_guard lock(mu);
    for (auto& entry : entries) {
      const std::string remote = entry->Remote();
      // Depth counts from the start path, so a walk below the root keeps
      // the same levels as one from it.
      const int n = depthBelow(remote, start);
      // maxLevel 2 keeps depths 0 and 1; with maxLevel 0 no entry passes.
      const bool withinDepth = maxLevel < 0 || n <= maxLevel - 1;
      if (auto* o = dynamic_cast<Object*>(entry.get())) {
        const bool wanted = includeAll || filter::IncludeObject(*fi, ctx, *o);
        if (wanted && withinDepth) {
          tree.Add(entry);
        } else {
          // An object that is filtered out or too deep still shows that its directory exists, so
          // that directory is filed, cut to the maximum depth. With maxLevel 1 from the root,
          // "a/b/y" has the parent "a/b", which is cut to "a".
          std::string dir = dirtree::parentDir(remote);
          if (maxLevel >= 0) dir = cutPath(dir, start, maxLevel);
          bool include = includeAll;
          if (!include) {
            auto ok = includeDirectory(dir);
            if (!ok) return ok.error();
            include = *ok;
          }
          if (include && !tree.Find(dir).second) tree.AddDir(NewDir(dir, ctx.Clock().Now()));
        }
        // Only marked here and pruned after the listing, as other entries of the directory may
        // come before or after its marker file.
        if (!includeAll && fi->IsExcludeFile(remote)) prune[dirtree::parentDir(remote)] = true;
      } else if (dynamic_cast<Directory*>(entry.get())) {
        auto ok = includeDirectory(remote);
        if (!ok) return ok.error();
        if ((*ok || includeAll) && withinDepth) {
          if (tree.Find(remote).second) {
            // Already made for an object below it: file it only once.
            if (n != maxLevel - 1 && !tree.Get(remote)) tree.Set(remote, {});
          } else if (n == maxLevel - 1) {
            // On the deepest level a directory is just an entry of its parent, without a list of
            // its own. Above that level AddDir gives it a list as well, so it is visited even when
            // empty.
            tree.Add(entry);
          } else {
            tree.AddDir(entry);
          }
        }
      } else {
        return unknownType(entry);
      }
    }
    return nullptr;
  });
  if (err) return Unexpected(err);
  tree.CheckParents(startPath, ctx.Clock());
  // When nothing was listed, the start directory still gets an empty list, so walkR calls fn for
  // it.
  if (tree.Empty()) tree.Set(start, {});
  if (Error err = tree.Prune(std::move(prune))) return Unexpected(err);
  tree.Sort();
  return tree;
}

Error ListR(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel,
            ListType listType, const ListRCallback& fn) {
  auto fi = filter::GetConfig(ctx);
  const auto& doListR = f->Features()->ListR;
  // The direct route below takes no depth limit and does not look for marker files, so such calls
  // go through Walk, as do those with a files-from set or directory filters.
  if (!doListR || fi->HaveFilesFrom() || maxLevel >= 0 || !fi->Opt.ExcludeFile.empty() ||
      fi->UsesDirectoryFilters()) {
    return listRwalk(ctx, f, path, includeAll, maxLevel, listType, fn);
  }
  Context c = filter::SetUseFilter(ctx, f->Features()->FilterAware && !includeAll);
  return listR(c, f, path, includeAll, listType, fn, doListR, (listType & Dirs) && f->Features()->BucketBased);
}

Result<dirtree::DirTree> NewDirTree(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll,
                                    int maxLevel) {
  auto ci = GetConfig(ctx);
  auto fi = filter::GetConfig(ctx);
  if (ci->NoTraverse && fi->HaveFilesFrom()) {
    return walkRDirTree(ctx, f, path, includeAll, maxLevel, filter::MakeListR(fi, newObjectOf(f)));
  }
  // UseListR is not consulted here, unlike in Walk: the tree ends up in memory by either route.
  if ((maxLevel < 0 || maxLevel > 1) && f->Features()->ListR && !fi->HaveFilesFrom()) {
    return walkRDirTree(ctx, f, path, includeAll, maxLevel, f->Features()->ListR);
  }
  return walkNDirTree(ctx, f, path, includeAll, maxLevel, list::DirSorted);
}

// ---- dirMap -------------------------------------------------------------------

void dirMap::add(std::string dir, bool sent) {
  // Climbs from dir towards the root, noting each parent as implied. A known directory has all its
  // parents known, so the climb can stop at the first one that needs no change. add("b/c", false)
  // notes b/c and b; a later add("b/c", true) marks b/c as sent and stops at b. A sent mark is
  // never taken back.
  for (;;) {
    if (dir == root_ || dir.empty()) return;
    auto it = m_.find(dir);
    if (it != m_.end() && (it->second || !sent)) return;
    m_[dir] = sent;
    dir = dirtree::parentDir(dir);
    sent = false;
  }
}

Error dirMap::addEntries(const DirEntries& entries) {
  std::lock_guard lock(mu_);
  for (const auto& entry : entries) {
    if (dynamic_cast<Object*>(entry.get())) {
      add(dirtree::parentDir(entry->Remote()), false);
    } else if (dynamic_cast<Directory*>(entry.get())) {
      add(entry->Remote(), true);
    } else {
      return unknownType(entry);
    }
  }
  return nullptr;
}

// Call this only after the listing has ended, as m_ is read without mu_. The new directories share
// one timestamp, since object paths supply none for them.
Error dirMap::sendEntries(const Context& ctx, const ListRCallback& fn) {
  std::vector<std::string> dirs;
  for (const auto& [dir, sent] : m_) {
    if (!sent) dirs.push_back(dir);  // std::map keeps them byte-wise sorted
  }
  if (dirs.empty()) return nullptr;
  const time::Time now = ctx.Clock().Now();
  list::Helper helper(fn);
  for (auto& dir : dirs) {
    if (Error err = helper.Add(NewDir(std::move(dir), now))) return err;
  }
  return helper.Flush();
}

}  // namespace ferrow::fs::walk
