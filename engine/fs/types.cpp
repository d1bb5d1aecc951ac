/*
 * Sorts the entries of a listing and picks out those of one kind. The kind is found by dynamic
 * cast and given as a word; the comparison takes the remote first and that word on a tie, and Less
 * and Sort both rest on it. The walkers make the same casts on the shared pointers, so a callback
 * gets shared ownership of the entry.
 */
#include "fs/types.h"

#include <algorithm>

#include "base/strfmt/format.h"

namespace ferrow::fs {

std::string HTTPOption::String() const { return strfmt::Sprintf("HTTPOption(%q,%q)", Key, Value); }

std::string DirEntryType(const DirEntry& entry) {
  if (dynamic_cast<const Object*>(&entry) != nullptr) return "object";
  if (dynamic_cast<const Directory*>(&entry) != nullptr) return "directory";
  return "unknown type " + std::string(entry.TypeName());
}

int CompareDirEntries(const DirEntry& a, const DirEntry& b) {
  // std::string compares as unsigned bytes, a proper prefix first.
  if (int c = a.Remote().compare(b.Remote()); c != 0) return c < 0 ? -1 : 1;
  // On equal remotes the kind words themselves decide: "directory" sorts before "object", and both
  // before "unknown type", so rewording them can change the canonical order.
  int c = DirEntryType(a).compare(DirEntryType(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool DirEntries::Less(std::size_t i, std::size_t j) const { return CompareDirEntries(*(*this)[i], *(*this)[j]) < 0; }

void DirEntries::Sort() {
  // Both pointers are dereferenced, so the list must hold no null entry.
  std::sort(begin(), end(), [](const DirEntryPtr& a, const DirEntryPtr& b) { return CompareDirEntries(*a, *b) < 0; });
}

void DirEntries::ForObject(const std::function<void(const ObjectPtr&)>& fn) const {
  for (const DirEntryPtr& e : *this) {
    if (auto o = std::dynamic_pointer_cast<Object>(e)) fn(o);
  }
}

void DirEntries::ForDir(const std::function<void(const DirectoryPtr&)>& fn) const {
  for (const DirEntryPtr& e : *this) {
    if (auto d = std::dynamic_pointer_cast<Directory>(e)) fn(d);
  }
}

Error DirEntries::ForObjectError(const std::function<Error(const ObjectPtr&)>& fn) const {
  for (const DirEntryPtr& e : *this) {
    if (auto o = std::dynamic_pointer_cast<Object>(e)) {
      if (Error err = fn(o)) return err;
    }
  }
  return {};
}

Error DirEntries::ForDirError(const std::function<Error(const DirectoryPtr&)>& fn) const {
  for (const DirEntryPtr& e : *this) {
    if (auto d = std::dynamic_pointer_cast<Directory>(e)) {
      if (Error err = fn(d)) return err;
    }
  }
  return {};
}

}  // namespace ferrow::fs
