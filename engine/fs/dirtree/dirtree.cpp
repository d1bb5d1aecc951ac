/*
 * Keeps a listed tree as a sorted map from directory path to entry list. A directory can be both a
 * key and an entry in its parent's list, and the methods work to keep the two in step: AddDir
 * makes both, CheckParents supplies missing entries, and Prune removes both. parentDir links the
 * levels by giving the key under which a path is filed. Prune can disturb the order of a list, so
 * Sort belongs after it.
 */
#include "fs/dirtree/dirtree.h"

#include <algorithm>

#include "base/errors/new.h"
#include "fs/dir.h"
#include "fs/log.h"

namespace ferrow::fs::dirtree {

DirTree New() { return DirTree(); }

std::string parentDir(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

void DirTree::Add(DirEntryPtr entry) {
  // Worked out before entry is moved into the list, as the pointer can't be used afterwards.
  std::string parent = parentDir(entry->Remote());
  tree_[std::move(parent)].push_back(std::move(entry));
}

void DirTree::AddDir(DirEntryPtr entry) {
  std::string remote = entry->Remote();
  if (remote.empty()) return;
  Add(std::move(entry));
  // try_emplace leaves an existing list alone, so entries filed earlier below this directory
  // survive.
  tree_.try_emplace(std::move(remote));
}

std::pair<std::string, DirEntryPtr> DirTree::Find(std::string_view path) const {
  std::string parent = parentDir(path);
  auto it = tree_.find(parent);
  if (it != tree_.end()) {
    for (const auto& entry : it->second) {
      if (entry->Remote() == path) return {std::move(parent), entry};
    }
  }
  return {std::move(parent), nullptr};
}

// Climbs from dirPath towards root, adding entries until it meets one already there. With root ""
// and an empty tree, "a/b" is filed under "a", then "a" under "". Without known, each step
// searches the parent's list through Find.
void DirTree::checkParent(std::string_view root, std::string dirPath, std::set<std::string, std::less<>>* known,
                          time::Clock& clock) {
  const time::Time now = clock.Now();
  while (dirPath != root) {
    std::string parent;
    if (known) {
      if (known->contains(dirPath)) return;
      parent = parentDir(dirPath);
    } else {
      auto [p, found] = Find(dirPath);
      if (found) return;
      parent = std::move(p);
    }
    tree_[parent].push_back(NewDir(dirPath, now));
    // Recorded so that a later climb from a sibling stops here and adds no second entry.
    if (known) known->insert(dirPath);
    dirPath = std::move(parent);
  }
}

void DirTree::CheckParents(std::string_view root, time::Clock& clock) {
  std::set<std::string, std::less<>> known;
  for (const auto& [dir, entries] : tree_) {
    for (const auto& entry : entries) {
      if (dynamic_cast<const Directory*>(entry.get())) known.insert(entry->Remote());
    }
  }
  // Dirs returns a copy of the keys, so the lists checkParent creates meanwhile are not visited.
  for (const auto& dir : Dirs()) checkParent(root, dir, &known, clock);
}

// Works in two passes: the first takes marked directories out of their parents' lists, the second
// deletes their own lists downwards. dirNames is a copy because it serves as the work list.
Error DirTree::Prune(std::map<std::string, bool> dirNames) {
  auto unknown = [](const DirEntryPtr& entry) {
    return errors::New("unknown object type %s", entry ? std::string(entry->TypeName()) : "<nil>");
  };
  for (const auto& [dir, prune] : dirNames) {
    if (!prune || dir.empty()) continue;
    auto it = tree_.find(parentDir(dir));
    if (it == tree_.end()) continue;
    DirEntries& list = it->second;
    for (std::size_t i = 0; i < list.size(); i++) {
      const DirEntryPtr& entry = list[i];
      const bool isDir = dynamic_cast<const Directory*>(entry.get()) != nullptr;
      if (!isDir && !dynamic_cast<const Object*>(entry.get())) return unknown(entry);
      if (isDir && entry->Remote() == dir) {
        // Fills the gap with the last entry, which avoids shifting the list but changes its order.
        list[i] = list.back();
        list.pop_back();
        break;
      }
    }
  }
  for (auto it = dirNames.begin(); it != dirNames.end(); it = dirNames.begin()) {
    // Each pass takes one marked path off and marks its subdirectories.
    auto [dir, prune] = *it;
    dirNames.erase(it);
    if (!prune) {
      Infof(dir, "Directory in the map for prune, but the value is false");
      continue;
    }
    auto found = tree_.find(dir);
    if (found == tree_.end()) continue;
    for (const auto& entry : found->second) {
      if (dynamic_cast<const Directory*>(entry.get())) {
        // Overrides a false from the caller: "a" sorts before "a/b", so the parent's mark arrives
        // before the child's turn.
        dirNames[entry->Remote()] = true;
      } else if (!dynamic_cast<const Object*>(entry.get())) {
        return unknown(entry);
      }
    }
    tree_.erase(found);
  }
  return nullptr;
}

void DirTree::Sort() {
  for (auto& [dir, entries] : tree_) {
    // Stable, so entries that compare equal keep the order in which they were filed.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DirEntryPtr& a, const DirEntryPtr& b) { return CompareDirEntries(*a, *b) < 0; });
  }
}

std::vector<std::string> DirTree::Dirs() const {
  std::vector<std::string> out;
  out.reserve(tree_.size());
  for (const auto& [dir, entries] : tree_) out.push_back(dir);
  return out;  // a std::map is already in byte order
}

// The pointer refers into the tree and dangles once Take or Prune removes that list.
const DirEntries* DirTree::Get(std::string_view dir) const {
  auto it = tree_.find(dir);
  return it == tree_.end() ? nullptr : &it->second;
}

std::optional<DirEntries> DirTree::Take(std::string_view dir) {
  auto it = tree_.find(dir);
  if (it == tree_.end()) return std::nullopt;
  // An empty list is returned as such, distinct from nullopt for a path without one. The entry in
  // the parent's list stays.
  DirEntries out = std::move(it->second);
  tree_.erase(it);
  return out;
}

}  // namespace ferrow::fs::dirtree
