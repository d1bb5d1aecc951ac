// Listing one directory of a remote, filtered and in a fixed order.
//
//   auto entries = list::DirSorted(ctx, f, false, "dir");      // in memory
//   list::DirSortedFn(ctx, f, false, "dir", callback, keyFn);  // batches by key
//   auto [all, err] = list::WithListP(ctx, dir, lister);       // pages joined
//
// A listing callback receives a list that is valid only during the call:
// the batching helpers reuse its storage, so a callback copies what it keeps.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/channel.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/types.h"
#include "lib/errcount/errcount.h"

namespace ferrow::fs::list {

// Collects entries into batches of 100 for a recursive-listing callback.
class Helper {
 public:
  explicit Helper(ListRCallback callback) : callback_(std::move(callback)) {}
  // Add ignores a null entry; it hands on the batch once it holds 100.
  Error Add(DirEntryPtr entry);
  // Flush hands on a batch that is not empty.
  Error Flush();

 private:
  ListRCallback callback_;
  DirEntries entries_;
};
Helper NewHelper(ListRCallback callback);

// The sort key of an entry; it must hold no NUL byte.
using KeyFn = std::function<std::string(const DirEntry& entry)>;

// WithListP joins the pages of lister's ListP into one listing, counting
// each page as listed. On a failure the entries gathered before it come
// back together with the error.
std::pair<DirEntries, Error> WithListP(const Context& ctx, std::string_view dir, const ListRFn& listP);
std::pair<DirEntries, Error> WithListP(const Context& ctx, std::string_view dir, ListPer& lister);

// DirSorted lists dir of f, drops what the filter excludes (unless
// includeAll) and what does not belong in dir, and sorts the rest in
// DirEntries order. A directory holding an exclude_if_present file gives no
// entries and no error.
Result<DirEntries> DirSorted(const Context& ctx, const FsPtr& f, bool includeAll, std::string_view dir);

// DirSortedFn hands the same entries to callback, sorted by keyFn (by
// remote when keyFn is empty), held in memory up to list_cutoff entries and
// sorted on disk above it. A directory holding an exclude_if_present file
// gives one callback with no entries. Objects that keep accepts are handed
// on whatever the filter says.
using IncludeObjectFn = std::function<bool(const Context& ctx, const Object& o)>;
Error DirSortedFn(const Context& ctx, const FsPtr& f, bool includeAll, std::string_view dir,
                  const ListRCallback& callback, KeyFn keyFn, const IncludeObjectFn& keep = {});

// The steps of the listings above, for their users in this subsystem.

// listP lists dir through f's paged listing when it has one, else hands
// the whole List to callback in one call.
Error listP(const Context& ctx, const FsPtr& f, std::string_view dir, const ListRCallback& callback);

using IncludeDirectoryFn = std::function<Result<bool>(std::string_view remote)>;
// filterDir keeps, in order and in the same storage, the entries the
// filter functions accept (all of them with includeAll) that lie directly
// inside dir; misplaced entries are logged and dropped.
Result<DirEntries> filterDir(const Context& ctx, DirEntries entries, bool includeAll, std::string_view dir,
                             const IncludeObjectFn& includeObject, const IncludeDirectoryFn& includeDirectory);
// filterAndSortDir is filterDir followed by a stable sort in DirEntries order.
Result<DirEntries> filterAndSortDir(const Context& ctx, DirEntries entries, bool includeAll, std::string_view dir,
                                    const IncludeObjectFn& includeObject,
                                    const IncludeDirectoryFn& includeDirectory);

namespace extsort {
class Sorter;
}

// Sorter orders the entries of one directory by key: in memory up to the
// cut-off, on disk above it, where only the key (which carries the remote,
// and a directory's time) is kept and objects are looked up again on the
// way out. Use: NewSorter,
// Add from any task, one Send, and CleanUp on every way out.
class Sorter {
 public:
  Sorter(const Context& ctx, FsPtr f, ListRCallback callback, KeyFn keyFn);
  ~Sorter();
  Sorter(const Sorter&) = delete;
  Sorter& operator=(const Sorter&) = delete;

  Error Add(DirEntries entries);
  // Send hands everything over: one call with all entries in memory, or
  // batches of up to 100 in key order from disk.
  Error Send();
  // CleanUp stops the disk sort and the look-ups, and drops what is held.
  void CleanUp();

 private:
  std::string entryToKey(const DirEntry& entry) const;
  Result<DirEntryPtr> keyToEntry(const Context& ctx, std::string_view key) const;
  Error startExtSort();
  Error sendEntriesToExtSort(const DirEntries& entries);
  Error sendBatch(std::vector<std::string>& keys);

  Context ctx_;
  ConfigInfoPtr ci_;
  CancelFunc cancel_;
  std::mutex mu_;
  FsPtr f_;
  ListRCallback callback_;
  DirEntries entries_;
  KeyFn keyFn_;
  int cutoff_;
  bool extSort_ = false;
  std::shared_ptr<ferrow::sync::Channel<std::string>> inputChan_;
  std::unique_ptr<extsort::Sorter> sorter_;
  std::jthread sortTask_;
  lib::errcount::ErrCount errs_;
};
std::unique_ptr<Sorter> NewSorter(const Context& ctx, FsPtr f, ListRCallback callback, KeyFn keyFn);

// countListed adds n entries to the listed count of the context's stats.
void countListed(const Context& ctx, std::size_t n);

}  // namespace ferrow::fs::list
