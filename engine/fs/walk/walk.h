// Visiting a remote's tree below a path, to a maximum depth: one listing
// per directory with up to `checkers` in flight, one recursive listing
// (ListR), or, with no_traverse and a files-from set, a look-up of every
// listed name.
//
// Maximum depth: negative means no limit, 1 the start directory only, n the
// start directory and n - 1 levels below it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/dirtree/dirtree.h"
#include "fs/features.h"
#include "fs/types.h"

namespace ferrow::fs::walk {

// Called once per directory with its entries in DirEntries order and the
// error of listing it. ErrorSkipDir leaves the directories below out; any
// other error stops the walk.
using Func = std::function<Error(const std::string& path, DirEntries entries, Error err)>;

// The kinds of entry a recursive listing hands on.
enum ListType : uint8_t { Objects = 1, Dirs = 2, All = Objects | Dirs };

// Filter keeps, in order and in place, the entries of the kinds asked for.
void Filter(ListType listType, DirEntries& entries);

// Walk calls fn for every directory below path (path included).
Error Walk(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel, const Func& fn);

// ListR hands every entry below path of the kinds asked for to fn in
// batches; calls of fn never overlap.
Error ListR(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel,
            ListType listType, const ListRCallback& fn);

// NewDirTree lists the whole tree below path into memory.
Result<dirtree::DirTree> NewDirTree(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll,
                                    int maxLevel);

// The ways of walking, for tests and the matcher.
using listDirFunc = std::function<Result<DirEntries>(const Context& ctx, const FsPtr& f, bool includeAll,
                                                     std::string_view dir)>;
Error walk(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel, const Func& fn,
           const listDirFunc& listDir);
Error walkR(const Context& ctx, const FsPtr& f, std::string_view path, bool includeAll, int maxLevel, const Func& fn,
            const ListRFn& listR);
Result<dirtree::DirTree> walkRDirTree(const Context& ctx, const FsPtr& f, std::string_view startPath,
                                      bool includeAll, int maxLevel, const ListRFn& listR);

// The directories that object paths imply on a bucket-based remote.
class dirMap {
 public:
  explicit dirMap(std::string root) : root_(std::move(root)) {}
  void add(std::string dir, bool sent);
  Error addEntries(const DirEntries& entries);
  // sendEntries hands the implied directories not listed themselves to fn.
  Error sendEntries(const Context& ctx, const ListRCallback& fn);

 private:
  std::mutex mu_;
  std::map<std::string, bool> m_;
  std::string root_;
};

}  // namespace ferrow::fs::walk
