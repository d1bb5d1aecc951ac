/*
 * Lists directories with the filters applied and the entries sorted, in memory or, past a cutoff,
 * on disk. DirSorted takes a whole listing at once, while DirSortedFn passes it page by page
 * through filterDir into a Sorter. The Sorter holds entries until they exceed the cutoff, then
 * turns them into string keys for the external sort, and Send rebuilds entries from the sorted
 * keys. Its calls go in order: Add as often as needed, then Send once. CleanUp, which the
 * destructor also runs, stops the sort task.
 */
#include "fs/list/list.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/errors/new.h"
#include "base/strconv/strconv.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/dir.h"
#include "fs/filter/fs_filter.h"
#include "fs/fs.h"
#include "fs/list/extsort.h"
#include "fs/log.h"

namespace ferrow::fs::list {

namespace {

constexpr std::size_t kBatch = 100;

// One shared value, so that sendBatch can recognise it with Is.
const Error& errMissingNull() {
  static const Error err = errors::New("sorter: failed to deserialize: missing null");
  return err;
}

std::string typeName(const DirEntryPtr& entry) { return entry ? std::string(entry->TypeName()) : "<nil>"; }

// The filter functions of the context for listing f.
std::pair<IncludeObjectFn, IncludeDirectoryFn> filterFns(const Context& ctx, const FsPtr& f,
                                                         const std::shared_ptr<const filter::Filter>& fi) {
  // Holds its own share of the filter, so the function stays usable after the caller's pointer is
  // gone.
  IncludeObjectFn includeObject = [fi](const Context& c, const Object& o) { return filter::IncludeObject(*fi, c, o); };
  return {includeObject, fi->IncludeDirectory(ctx, filter::ExistsIn(f))};
}

}  // namespace

void countListed(const Context& ctx, std::size_t n) { accounting::Stats(ctx)->Listed(static_cast<int64_t>(n)); }

// ---- Helper -------------------------------------------------------------------

Helper NewHelper(ListRCallback callback) { return Helper(std::move(callback)); }

// Null entries are skipped. The last entries go out when the caller ends with Flush: 250 entries
// give two batches of 100 from here and one of 50 from there.
Error Helper::Add(DirEntryPtr entry) {
  if (!entry) return nullptr;
  entries_.push_back(std::move(entry));
  if (entries_.size() < kBatch) return nullptr;
  return Flush();
}

Error Helper::Flush() {
  if (entries_.empty()) return nullptr;
  DirEntries batch;
  // Emptied before the callback runs, so a batch whose callback fails is not sent a second time.
  batch.swap(entries_);
  return callback_(std::move(batch));
}

// ---- paged and plain listings -------------------------------------------------

std::pair<DirEntries, Error> WithListP(const Context& ctx, std::string_view dir, const ListRFn& listP) {
  // Pages received before a failure are returned together with the error, so callers must check
  // the error even when there are entries.
  DirEntries all;
  Error err = listP(ctx, dir, [&](DirEntries page) -> Error {
    countListed(ctx, page.size());
    all.insert(all.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    return nullptr;
  });
  return {std::move(all), std::move(err)};
}

std::pair<DirEntries, Error> WithListP(const Context& ctx, std::string_view dir, ListPer& lister) {
  return WithListP(ctx, dir, [&lister](const Context& c, std::string_view d, const ListRCallback& cb) {
    return lister.ListP(c, d, cb);
  });
}

Error listP(const Context& ctx, const FsPtr& f, std::string_view dir, const ListRCallback& callback) {
  if (const auto& paged = f->Features()->ListP) return paged(ctx, dir, callback);
  auto entries = f->List(ctx, dir);
  if (!entries) return entries.error();
  // Without paging the whole listing is one page, and the callback runs even when it is empty.
  return callback(std::move(*entries));
}

// ---- filtering ----------------------------------------------------------------

Result<DirEntries> filterDir(const Context& ctx, DirEntries entries, bool includeAll, std::string_view dir,
                             const IncludeObjectFn& includeObject, const IncludeDirectoryFn& includeDirectory) {
  // An empty dir counts as only slashes and gives an empty prefix; "a" gives "a/" and "/" stays
  // "/".
  const bool onlySlashes = dir.find_first_not_of('/') == std::string_view::npos;
  const std::string prefix = onlySlashes ? std::string(dir) : std::string(dir) + "/";
  // Entries are compacted in place: if the second of four is dropped, the third and fourth move to
  // slots 1 and 2 and the list is cut to 3. The order is kept.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); i++) {
    DirEntryPtr& entry = entries[i];
    auto* object = entry->IsObject() ? static_cast<Object*>(entry.get()) : nullptr;
    auto* directory = entry->IsDirectory() ? static_cast<Directory*>(entry.get()) : nullptr;
    if (!object && !directory) return Unexpected(errors::New("unknown object type %s", typeName(entry)));
    // includeAll turns off the filters, not the checks below that an entry belongs to dir.
    if (!includeAll) {
      bool include = true;
      if (object) {
        include = includeObject(ctx, *object);
      } else {
        auto ok = includeDirectory(directory->Remote());
        if (!ok) return Unexpected(ok.error());
        include = *ok;
      }
      if (!include) {
        Debugf(entry, "Excluded");
        continue;
      }
    }
    const std::string remote = entry->Remote();
    if (remote.size() < prefix.size() || !remote.starts_with(prefix)) {
      Errorf(entry, "Entry doesn't belong in directory %q (too short) - ignoring", dir);
      continue;
    }
    // Can match only when dir is empty or all slashes, where prefix equals dir. Otherwise prefix
    // is longer than dir, and the check above has already dropped such an entry.
    if (remote == dir) {
      Errorf(entry, "Entry doesn't belong in directory %q (same as directory) - ignoring", dir);
      continue;
    }
    // For dir "a", "a/b" leaves "b" and is kept, while "a/b/c" leaves "b/c" and is dropped. A rest
    // made of slashes alone passes.
    const std::string_view rest = std::string_view(remote).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos && rest.find_first_not_of('/') != std::string_view::npos) {
      Errorf(entry, "Entry doesn't belong in directory %q (contains subdir) - ignoring", dir);
      continue;
    }
    if (kept != i) entries[kept] = std::move(entry);
    kept++;
  }
  entries.resize(kept);
  return entries;
}

Result<DirEntries> filterAndSortDir(const Context& ctx, DirEntries entries, bool includeAll, std::string_view dir,
                                    const IncludeObjectFn& includeObject,
                                    const IncludeDirectoryFn& includeDirectory) {
  auto kept = filterDir(ctx, std::move(entries), includeAll, dir, includeObject, includeDirectory);
  if (!kept) return kept;
  std::stable_sort(kept->begin(), kept->end(),
                   [](const DirEntryPtr& a, const DirEntryPtr& b) { return CompareDirEntries(*a, *b) < 0; });
  return kept;
}

// ---- sorted listings ----------------------------------------------------------

Result<DirEntries> DirSorted(const Context& ctx, const FsPtr& f, bool includeAll, std::string_view dir) {
  auto entries = f->List(ctx, dir);
  countListed(ctx, entries ? entries->size() : 0);
  if (!entries) return entries;
  auto fi = filter::GetConfig(ctx);
  // The listing is complete here, so looking for the marker in it is enough.
  if (!includeAll && filter::ListContainsExcludeFile(*fi, *entries)) {
    Debugf(std::string(dir), "Excluded");
    return DirEntries{};
  }
  auto [includeObject, includeDirectory] = filterFns(ctx, f, fi);
  return filterAndSortDir(ctx, std::move(*entries), includeAll, dir, includeObject, includeDirectory);
}

Error DirSortedFn(const Context& ctx, const FsPtr& f, bool includeAll, std::string_view dir,
                  const ListRCallback& callback, KeyFn keyFn, const IncludeObjectFn& keep) {
  auto fi = filter::GetConfig(ctx);
  const bool checkMarker = !includeAll && !fi->Opt.ExcludeFile.empty();
  // A directory with a marker file is left out whole. A paged listing would
  // find the marker on one page only, so the marker is looked up first.
  if (checkMarker && f->Features()->ListP) {
    auto excluded = fi->DirContainsExcludeFile(ctx, filter::ExistsIn(f), dir);
    if (!excluded) return excluded.error();
    if (*excluded) {
      Debugf(std::string(dir), "Excluded");
      return callback(DirEntries{});
    }
  }
  auto sorter = NewSorter(ctx, f, callback, std::move(keyFn));
  auto [includeObject, includeDirectory] = filterFns(ctx, f, fi);
  if (keep) {
    // keep overrides the filter for objects: one it accepts stays even if the filter would exclude
    // it. It has no say over directories or the marker file.
    includeObject = [filtered = std::move(includeObject), &keep](const Context& c, const Object& o) {
      return keep(c, o) || filtered(c, o);
    };
  }
  // Set when a page shows the marker. Later pages are still counted but dropped, and earlier ones
  // may already be in the sorter, which is why CleanUp runs before the empty result is handed
  // over.
  bool excluded = false;
  Error err = listP(ctx, f, dir, [&](DirEntries page) -> Error {
    countListed(ctx, page.size());
    if (excluded) return nullptr;
    if (checkMarker && filter::ListContainsExcludeFile(*fi, page)) {
      Debugf(std::string(dir), "Excluded");
      excluded = true;
      return nullptr;
    }
    auto kept = filterDir(ctx, std::move(page), includeAll, dir, includeObject, includeDirectory);
    if (!kept) return kept.error();
    return sorter->Add(std::move(*kept));
  });
  if (err) return err;
  if (excluded) {
    sorter->CleanUp();
    return callback(DirEntries{});
  }
  return sorter->Send();
}

// ---- Sorter -------------------------------------------------------------------

std::unique_ptr<Sorter> NewSorter(const Context& ctx, FsPtr f, ListRCallback callback, KeyFn keyFn) {
  return std::make_unique<Sorter>(ctx, std::move(f), std::move(callback), std::move(keyFn));
}

Sorter::Sorter(const Context& ctx, FsPtr f, ListRCallback callback, KeyFn keyFn)
    : ci_(GetConfig(ctx)), f_(std::move(f)), callback_(std::move(callback)), keyFn_(std::move(keyFn)) {
  // A child context, so CleanUp can stop the sort task without cancelling the caller's work.
  std::tie(ctx_, cancel_) = context::WithCancel(ctx);
  if (!keyFn_) keyFn_ = [](const DirEntry& entry) { return entry.Remote(); };
  cutoff_ = ci_->ListCutoff;
}

Sorter::~Sorter() { CleanUp(); }

void Sorter::CleanUp() {
  std::lock_guard lock(mu_);
  // Cancelling must come before the join: the task may be waiting on a channel and would not end
  // by itself. ctx_ stays cancelled afterwards, so a Sorter is not for reuse.
  cancel_();
  if (sortTask_.joinable()) sortTask_.join();
  DirEntries().swap(entries_);
  extSort_ = false;
}

Error Sorter::Add(DirEntries entries) {
  std::lock_guard lock(mu_);
  if (extSort_) return sendEntriesToExtSort(entries);
  entries_.insert(entries_.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  // The cutoff itself still fits in memory: with 1000, the 1001st entry starts the disk sort. A
  // negative cutoff counts as 0.
  if (entries_.size() > static_cast<std::size_t>(std::max(cutoff_, 0))) return startExtSort();
  return nullptr;
}

Error Sorter::startExtSort() {
  Logf(f_, "Switching to on disk sorting as more than %d entries in one directory detected", cutoff_);
  inputChan_ = std::make_shared<sync::Channel<std::string>>(100);
  sorter_ = std::make_unique<extsort::Sorter>(
      inputChan_, extsort::Config{.ChunkSize = 32768, .NumWorkers = 8, .SortedChanBuffSize = 1024});
  // The task must run before any key is sent: the channel has room for 100, and without a receiver
  // the sends below would block. It uses sorter_ through a plain pointer, so sorter_ must stay
  // until the task is joined.
  sortTask_ = std::jthread([s = sorter_.get(), ctx = ctx_] { s->Sort(ctx); });
  extSort_ = true;
  Debugf(f_, "Sending accumulated directory entries to disk");
  Error err = sendEntriesToExtSort(entries_);
  Debugf(f_, "Done sending accumulated directory entries to disk");
  DirEntries().swap(entries_);
  return err;
}

// The error that ended the external sort, when it has ended with one.
static Error sortFailure(sync::Channel<extsort::Item>& output) {
  // TryRecv takes the item off the channel, so call this only while inputChan_ has not been closed
  // by Send. Until then the output can hold no sorted key that would be lost here.
  if (auto item = output.TryRecv(); item && !*item) return item->error();
  return nullptr;
}

Error Sorter::sendEntriesToExtSort(const DirEntries& entries) {
  for (const auto& entry : entries) {
    if (Error err = inputChan_->Send(ctx_, entryToKey(*entry))) {
      // The failed send is often just a consequence of the sort having ended, so the sort's own
      // error is preferred.
      if (Error failed = sortFailure(*sorter_->Output())) return failed;
      if (Is(err, sync::ErrClosed)) return errors::New("sorter: external sort ended early");
      return err;
    }
  }
  return sortFailure(*sorter_->Output());
}

// A directory is not looked up again on the way out, so its time travels
// in its key, after a second NUL: seconds, nanoseconds and "L" for a time
// shown in the local zone. A directory without a time of its own has none.
static void appendDirTime(std::string& key, const time::Time& t) {
  key.push_back('\0');
  key += std::to_string(t.UnixSeconds());
  key.push_back(' ');
  key += std::to_string(t.Nanosecond());
  if (t.IsLocal()) key += " L";
}

static time::Time dirTimeOfKey(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return {};
  const std::string_view rest = text.substr(space + 1);
  const bool local = rest.ends_with(" L");
  auto sec = strconv::ParseInt(text.substr(0, space));
  auto nsec = strconv::ParseInt(local ? rest.substr(0, rest.size() - 2) : rest);
  // A malformed time gives an empty one instead of an error, so the directory is still listed.
  if (!sec || !nsec || *nsec < 0 || *nsec >= 1000000000) return {};
  const time::Time t = time::Time::Unix(*sec, *nsec);
  return local ? t.Local() : t;
}

// The key is the sort key, a NUL and the remote, with a final slash marking a directory. With the
// default key function, directory "d/s" with a local time of 5 s and 7 ns becomes "d/s", NUL,
// "d/s/", NUL, "5 7 L". NUL is the lowest byte, so "a" still sorts before "ab", as it does in
// memory.
std::string Sorter::entryToKey(const DirEntry& entry) const {
  std::string key = keyFn_(entry);
  key.push_back('\0');
  std::string remote = entry.Remote();
  while (remote.ends_with('/')) remote.pop_back();
  key += remote;
  if (const auto* dir = dynamic_cast<const Directory*>(&entry)) {
    key.push_back('/');
    if (DirModTimeKnown(*dir)) appendDirTime(key, dir->ModTime(ctx_));
  }
  return key;
}

Result<DirEntryPtr> Sorter::keyToEntry(const Context& ctx, std::string_view key) const {
  // The first NUL ends the sort key, so keyFn_ must not return one that contains a NUL.
  const auto nul = key.find('\0');
  if (nul == std::string_view::npos) return Unexpected(errMissingNull());
  std::string_view rest = key.substr(nul + 1);
  time::Time dirTime;
  if (const auto timeAt = rest.find('\0'); timeAt != std::string_view::npos) {
    dirTime = dirTimeOfKey(rest.substr(timeAt + 1));
    rest = rest.substr(0, timeAt);
  }
  std::string remote(rest);
  if (!remote.empty() && remote.ends_with('/')) {
    remote.pop_back();
    return DirEntryPtr(NewDir(std::move(remote), dirTime));
  }
  // Unlike a directory, an object cannot be rebuilt from its key and is looked up again, which is
  // why sendBatch runs several of these at once.
  auto o = f_->NewObject(ctx, remote);
  if (!o) {
    Errorf(f_, "sorter: failed to re-create object %q: %v", remote, o.error());
    return Unexpected(errors::New("sorter: failed to re-create object: %w", o.error()));
  }
  return DirEntryPtr(std::move(*o));
}

Error Sorter::sendBatch(std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  std::vector<DirEntryPtr> entries(n);
  std::vector<Error> errs(n);
  {
    auto [bctx, cancel] = context::WithCancel(ctx_);
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(ci_->Checkers, 1)));
    // Tasks draw indexes from next and write to the slots of that index, so they need no lock and
    // the sorted order survives. The threads are joined at the end of this block, before the slots
    // are read.
    std::vector<std::jthread> tasks;
    for (std::size_t w = 0; w < workers; w++) {
      tasks.emplace_back([&, c = bctx] {
        for (std::size_t i; (i = next++) < n;) {
          auto entry = keyToEntry(c, keys[i]);
          if (entry) {
            entries[i] = std::move(*entry);
          } else {
            errs[i] = entry.error();
          }
        }
      });
    }
  }
  DirEntries kept;
  for (std::size_t i = 0; i < n; i++) {
    if (!errs[i]) {
      kept.push_back(std::move(entries[i]));
      continue;
    }
    // Only an object gone since it was listed is left out; any other
    // failure would hide an entry that exists, so the listing ends.
    if (!Is(errs[i], ErrorObjectMissing) && !Is(errs[i], errMissingNull())) {
      return errs[i];
    }
    // Remembered for the end: the rest of the batch is still delivered, and Send reports these
    // errors after the last batch.
    errs_.Add(errs[i]);
  }
  // Send goes on filling the same vector, so keys left here would be delivered twice.
  keys.clear();
  return callback_(std::move(kept));
}

Error Sorter::Send() {
  std::lock_guard lock(mu_);
  if (!extSort_) {
    DirEntries sorted;
    {
      // The keys go before the hand-over: a callback that waits for room
      // downstream holds the sorted entries, and only those.
      std::vector<std::pair<std::string, DirEntryPtr>> keyed;
      keyed.reserve(entries_.size());
      // The entry is moved when the pair is built, after both arguments are evaluated, so keyFn_
      // still sees it.
      for (auto& entry : entries_) keyed.emplace_back(keyFn_(*entry), std::move(entry));
      DirEntries().swap(entries_);
      // Entries with equal keys keep the order they were added in; on disk, their remotes decide.
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      sorted.reserve(keyed.size());
      for (auto& [key, entry] : keyed) sorted.push_back(std::move(entry));
    }
    return callback_(std::move(sorted));
  }
  // The external sort starts merging when its input ends, so without this the first Recv would
  // wait forever.
  inputChan_->Close();
  std::vector<std::string> keys;
  keys.reserve(kBatch);
  for (;;) {
    auto item = sorter_->Output()->Recv(ctx_);
    if (!item) {
      if (!Is(item.error(), sync::ErrClosed)) return item.error();
      break;
    }
    // The outer result tells whether the channel gave an item, the inner one whether that item is
    // a key or the sort's error.
    if (!*item) return item->error();
    keys.push_back(std::move(**item));
    if (keys.size() >= kBatch) {
      if (Error err = sendBatch(keys)) return err;
    }
  }
  if (!keys.empty()) {
    if (Error err = sendBatch(keys)) return err;
  }
  return errs_.Err("sorter");
}

}  // namespace ferrow::fs::list
