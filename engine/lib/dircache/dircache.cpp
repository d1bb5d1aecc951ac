/*
 * Resolves a path by resolving its parent first and asking the backend for one leaf below it,
 * until a cached level or the empty path ends the climb. Before the root is found, paths count
 * from trueRootID; _findRoot then empties both maps and starts them afresh with paths relative to
 * the root. mu is held through whole lookups, backend calls included, while cacheMu is held just
 * for work on the maps and comes after mu when both are needed. Methods with a leading underscore
 * expect mu to be held.
 */
#include "lib/dircache/dircache.h"

#include "base/strfmt/format.h"
#include "fs/fs.h"

namespace ferrow::lib::dircache {

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

DirCache::DirCache(std::string_view root_path, std::string_view true_root_id, DirCacher& f)
    : fs(f), trueRootID(true_root_id), root(root_path) {
  Flush();
  ResetRoot();
}

// Returns a copy made under the lock, so a later Put or Flush can't change what the caller holds.
// The flag tells a miss from an identifier that is empty.
std::pair<std::string, bool> DirCache::Get(std::string_view path) const {
  std::shared_lock lock(cacheMu);
  auto it = cache.find(std::string(path));
  if (it == cache.end()) return {"", false};
  return {it->second, true};
}

std::pair<std::string, bool> DirCache::GetInv(std::string_view id) const {
  std::shared_lock lock(cacheMu);
  auto it = invCache.find(std::string(id));
  if (it == invCache.end()) return {"", false};
  return {it->second, true};
}

void DirCache::Put(std::string_view path, std::string_view id) {
  std::unique_lock lock(cacheMu);
  cache[std::string(path)] = std::string(id);
  invCache[std::string(id)] = std::string(path);
}

void DirCache::Flush() {
  std::unique_lock lock(cacheMu);
  cache.clear();
  invCache.clear();
}

void DirCache::FlushDir(std::string_view path) {
  // Must come before cacheMu is taken: ResetRoot reaches Flush and Put, which lock cacheMu
  // themselves.
  if (path.empty()) {
    ResetRoot();
    return;
  }
  std::unique_lock lock(cacheMu);
  auto drop = [&](const std::string& p) {
    auto it = cache.find(p);
    if (it == cache.end()) return;
    invCache.erase(it->second);
    cache.erase(it);
  };
  drop(std::string(path));
  const std::string prefix = std::string(path) + "/";
  // The keys are sorted, so everything below path is one contiguous run. It starts at the prefix,
  // not right after path: for "a", the key "a-b" sorts between "a" and "a/b" and has to stay, as
  // does "ab".
  for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);) {
    invCache.erase(it->second);
    it = cache.erase(it);
  }
}

// _findDir answers the empty path from rootID and Get answers it from the map, so both are changed
// together.
void DirCache::SetRootIDAlias(std::string_view id) {
  rootID = std::string(id);
  Put("", rootID);
}

// The caller holds mu but not cacheMu. The maps are emptied because their paths may count from the
// found root, while lookups now start at trueRootID again.
void DirCache::ResetRootLocked() {
  foundRoot = false;
  Flush();
  rootID = trueRootID;
  Put("", rootID);
}

void DirCache::ResetRoot() {
  std::lock_guard lock(mu);
  ResetRootLocked();
}

// For "a/b" with nothing cached, the calls go down to "", which gives rootID, then look up "a" in
// it and "b" in the result. Each resolved level is cached on the way back, so levels above a
// failure stay known. A missing directory is not cached and is asked for again next time.
Result<std::string> DirCache::_findDir(const Context& ctx, std::string_view path, bool create) {
  if (path.empty()) return rootID;
  if (auto [id, ok] = Get(path); ok) return id;
  auto [dir, leaf] = SplitPath(path);
  auto parent = _findDir(ctx, dir, create);
  if (!parent) return parent;
  auto found = fs.FindLeaf(ctx, *parent, leaf);
  if (!found) return Unexpected(found.error());
  std::string id = found->id;
  if (!found->found) {
    if (!create) return Unexpected(fs::ErrorDirectoryMissing);
    auto made = fs.CreateDir(ctx, *parent, leaf);
    if (!made) return Unexpected(errors::New("failed to make directory: %w", made.error()));
    id = *made;
  }
  Put(path, id);
  return id;
}

Error DirCache::_findRoot(const Context& ctx, bool create) {
  if (foundRoot) return {};
  auto id = _findDir(ctx, root, create);
  if (!id) return id.error();
  foundRoot = true;
  rootID = *id;
  auto [dir, leaf] = SplitPath(root);
  // Read before Flush, while the map still holds paths from the true root: for root "a/b" this is
  // the identifier of "a".
  rootParentID = Get(dir).first;
  Flush();
  Put("", rootID);
  return {};
}

Result<std::string> DirCache::FindDir(const Context& ctx, std::string_view path, bool create) {
  std::lock_guard lock(mu);
  if (Error err = _findRoot(ctx, create)) return Unexpected(err);
  return _findDir(ctx, path, create);
}

Result<DirCache::PathResult> DirCache::FindPath(const Context& ctx, std::string_view path, bool create) {
  // The root's own leaf lies outside the cache's tree, so its directory comes from RootParentID.
  // No lock is taken here, since both helpers lock mu, which is not recursive.
  if (path.empty()) {
    auto parent = RootParentID(ctx, create);
    if (!parent) return Unexpected(parent.error());
    return PathResult{SplitPath(root).second, *parent};
  }
  auto [dir, leaf] = SplitPath(path);
  auto id = FindDir(ctx, dir, create);
  if (!id) return Unexpected(id.error());
  return PathResult{leaf, *id};
}

Error DirCache::FindRoot(const Context& ctx, bool create) {
  std::lock_guard lock(mu);
  return _findRoot(ctx, create);
}

bool DirCache::FoundRoot() {
  std::lock_guard lock(mu);
  return foundRoot;
}

Result<std::string> DirCache::RootID(const Context& ctx, bool create) {
  std::lock_guard lock(mu);
  if (Error err = _findRoot(ctx, create)) return Unexpected(err);
  return rootID;
}

Result<std::string> DirCache::RootParentID(const Context& ctx, bool create) {
  std::lock_guard lock(mu);
  if (foundRoot) {
    if (rootID == trueRootID) return Unexpected(errors::New("is root directory"));
  } else {
    // Resolves just the parent and leaves foundRoot unset, so the root itself need not exist yet.
    if (root.empty()) return Unexpected(errors::New("is root directory"));
    auto [dir, leaf] = SplitPath(root);
    auto id = _findDir(ctx, dir, create);
    if (!id) return Unexpected(id.error());
    rootParentID = *id;
  }
  if (rootParentID.empty()) return Unexpected(errors::New("internal error: didn't find rootParentID"));
  return rootParentID;
}

Result<DirCache::MoveResult> DirCache::DirMove(const Context& ctx, DirCache& srcDC, std::string_view srcRoot,
                                               std::string_view srcPath, std::string_view dstRoot,
                                               std::string_view dstPath) {
  auto join = [](std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    return std::string(a) + "/" + std::string(b);
  };
  if (join(srcRoot, srcPath).empty() || join(dstRoot, dstPath).empty()) {
    return Unexpected(errors::New("can't move root directory"));
  }
  MoveResult r;
  // The destination's parents are made first, so the lookup below can fail as missing only for the
  // last level. That failure is the wanted outcome; success means the name is taken, and other
  // errors are passed on.
  auto dst = FindPath(ctx, dstPath, true);
  if (!dst) return Unexpected(dst.error());
  r.dstLeaf = dst->leaf;
  r.dstDirectoryID = dst->directoryID;
  auto exists = FindDir(ctx, dstPath, false);
  if (exists) return Unexpected(fs::ErrorDestinationDirExists);
  if (!Is(exists.error(), fs::ErrorDirectoryMissing)) return Unexpected(exists.error());
  auto src = srcDC.FindPath(ctx, srcPath, false);
  if (!src) return Unexpected(src.error());
  r.srcLeaf = src->leaf;
  r.srcDirectoryID = src->directoryID;
  auto id = srcDC.FindDir(ctx, srcPath, false);
  if (!id) return Unexpected(id.error());
  r.srcID = *id;
  return r;
}

// Both maps are printed in key order, so equal contents give equal text.
std::string DirCache::String() const {
  std::shared_lock lock(cacheMu);
  std::string out = "DirCache{\n";
  out += strfmt::Sprintf("\ttrueRootID: %q,\n", trueRootID);
  out += strfmt::Sprintf("\troot: %q,\n", root);
  out += strfmt::Sprintf("\trootID: %q,\n", rootID);
  out += strfmt::Sprintf("\trootParentID: %q,\n", rootParentID);
  out += strfmt::Sprintf("\tfoundRoot: %v,\n", foundRoot);
  out += "\tcache: {\n";
  for (const auto& [k, v] : cache) out += strfmt::Sprintf("\t\t%q: %q,\n", k, v);
  out += "\t},\n\tinvCache: {\n";
  for (const auto& [k, v] : invCache) out += strfmt::Sprintf("\t\t%q: %q,\n", k, v);
  out += "\t},\n}\n";
  return out;
}

}  // namespace ferrow::lib::dircache
