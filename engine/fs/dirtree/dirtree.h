// A whole listed tree held in memory: each directory's path (relative to
// the remote's root, "" for the root) maps to that directory's entries.
//
// A directory may stand in two places: as an entry of its parent's list,
// and as a key with a list of its own. The root is never an entry. The tree
// has no lock: whoever fills it from several tasks serialises the calls.
// It is filled (Add, AddDir), completed (CheckParents), pruned and sorted,
// and only then read or taken apart.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/time/clock.h"
#include "fs/types.h"

namespace ferrow::fs::dirtree {

class DirTree {
 public:
  // Add files an entry in its parent's list.
  void Add(DirEntryPtr entry);
  // AddDir files a directory entry in its parent's list and gives it a list
  // of its own (an existing list is kept); an entry for the root is ignored.
  void AddDir(DirEntryPtr entry);
  // Find looks path up in its parent's list: the parent path and the first
  // entry of that remote, or no entry.
  std::pair<std::string, DirEntryPtr> Find(std::string_view path) const;
  // CheckParents makes every directory with a list, up to root, an entry of
  // its parent's list; the entries made carry the current time of clock.
  void CheckParents(std::string_view root, time::Clock& clock = time::SystemClock());
  // Prune removes each directory marked true, and everything below it.
  Error Prune(std::map<std::string, bool> dirNames);
  // Sort orders every list stably in DirEntries order.
  void Sort();
  // Dirs gives the paths that have a list, byte-wise sorted.
  std::vector<std::string> Dirs() const;

  // The list of dir, or null.
  const DirEntries* Get(std::string_view dir) const;
  // Take removes the list of dir and hands it to the caller.
  std::optional<DirEntries> Take(std::string_view dir);
  // Set gives dir the list entries.
  void Set(std::string dir, DirEntries entries) { tree_.insert_or_assign(std::move(dir), std::move(entries)); }
  bool Empty() const { return tree_.empty(); }
  std::size_t Len() const { return tree_.size(); }

  void checkParent(std::string_view root, std::string dirPath, std::set<std::string, std::less<>>* known,
                   time::Clock& clock = time::SystemClock());

 private:
  std::map<std::string, DirEntries, std::less<>> tree_;
};

DirTree New();

// parentDir gives the part of path before its last "/", "" without one.
std::string parentDir(std::string_view path);

}  // namespace ferrow::fs::dirtree
