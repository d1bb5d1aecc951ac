// The directory-identifier cache of remotes that address directories by
// identifier: it turns slash-separated paths into identifiers one level at
// a time through the backend's DirCacher, remembers every resolved path in
// both directions, finds the remote's root once and prepares directory
// moves.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace ferrow::lib::dircache {

// DirCacher is what a backend gives its cache.
class DirCacher {
 public:
  virtual ~DirCacher() = default;
  // CreateDir creates one directory and gives its identifier.
  virtual Result<std::string> CreateDir(const Context& ctx, std::string_view pathID, std::string_view leaf) = 0;
  // FindLeaf looks one directory up; not found is no error.
  struct Found {
    std::string id;
    bool found = false;
  };
  virtual Result<Found> FindLeaf(const Context& ctx, std::string_view pathID, std::string_view leaf) = 0;
};

// SplitPath splits at the last "/": ("a/b", "c") for "a/b/c", ("", "c") for "c".
std::pair<std::string, std::string> SplitPath(std::string_view path);

class DirCache {
 public:
  DirCache(std::string_view root, std::string_view trueRootID, DirCacher& fs);

  // FindDir gives the identifier of the directory at path (relative to the
  // root), finding the root first; with create, missing levels are made.
  Result<std::string> FindDir(const Context& ctx, std::string_view path, bool create);
  struct PathResult {
    std::string leaf;
    std::string directoryID;
  };
  // FindPath gives the leaf of path and the identifier of its directory.
  Result<PathResult> FindPath(const Context& ctx, std::string_view path, bool create);
  Error FindRoot(const Context& ctx, bool create);
  bool FoundRoot();
  // FoundRootHeld is FoundRoot for the cacher's own calls, which the cache
  // makes while it holds its lock.
  bool FoundRootHeld() const { return foundRoot; }
  Result<std::string> RootID(const Context& ctx, bool create);
  Result<std::string> RootParentID(const Context& ctx, bool create);
  void ResetRoot();

  std::pair<std::string, bool> Get(std::string_view path) const;
  std::pair<std::string, bool> GetInv(std::string_view id) const;
  void Put(std::string_view path, std::string_view id);
  void Flush();
  void FlushDir(std::string_view path);
  void SetRootIDAlias(std::string_view id);

  struct MoveResult {
    std::string srcID, srcDirectoryID, srcLeaf, dstDirectoryID, dstLeaf;
  };
  // DirMove prepares a move of srcRoot/srcPath in srcDC to dstRoot/dstPath
  // in this cache.
  Result<MoveResult> DirMove(const Context& ctx, DirCache& srcDC, std::string_view srcRoot, std::string_view srcPath,
                             std::string_view dstRoot, std::string_view dstPath);

  std::string String() const;

 private:
  Result<std::string> _findDir(const Context& ctx, std::string_view path, bool create);
  Error _findRoot(const Context& ctx, bool create);
  void ResetRootLocked();

  mutable std::shared_mutex cacheMu;
  std::map<std::string, std::string> cache;
  std::map<std::string, std::string> invCache;
  std::mutex mu;
  DirCacher& fs;
  const std::string trueRootID;
  std::string root;
  std::string rootID;
  std::string rootParentID;
  bool foundRoot = false;
};

}  // namespace ferrow::lib::dircache
