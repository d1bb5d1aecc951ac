// Listing and searching: every listing of a Drive remote is one search of
// the files listing, for the children of some folders, optionally of one
// name; one folder at a time, or the whole tree in batches of folders.
#include <algorithm>
#include <condition_variable>
#include <numeric>

#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "base/sync/channel.h"
#include "base/sync/waitgroup.h"
#include "fs/filter/filter.h"
#include "fs/list/list.h"
#include "fs/log.h"

namespace ferrow::backend::drive {

namespace {

// A quoted text of a search: backslashes doubled, quotes escaped.
std::string escapeSearchText(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The backslash goes in front of the character it protects: "it's" becomes "it\'s". Without it
    // the quote would end the text early and break the search.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// The time of an age term, in UTC to whole seconds. An upper bound with a
// fraction goes up to the next second, so that what changed within that
// second still comes back (the filter decides exactly afterwards).
std::string ageTermTime(time::Time t, bool upper) {
  // The layout below writes no zone, so the time has to be in UTC first. For 10:00:00.5 a lower
  // bound gives 10:00:00 and an upper bound 10:00:01; a time on a whole second stays as it is.
  t = t.UTC();
  if (upper && t.Nanosecond() != 0) t = t.Truncate(time::Second).Add(time::Second);
  return t.Format("2006-01-02T15:04:05");
}

// An item of the shortcut type without details has no target to follow, so it is treated like any
// other item.
bool isShortcut(const api::File& item) {
  return item.MimeType == kShortcutMimeType && item.ShortcutDetails.has_value();
}

std::string joinRemote(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace

// The identifier of a folder reached through a shortcut holds two ids with a tab between them:
// "abc\tdef" is the target abc and the shortcut def. Without a tab the second part is empty.
// Searches for children use the first part.
std::pair<std::string, std::string> splitID(std::string_view id) {
  auto tab = id.find('\t');
  if (tab == std::string_view::npos) return {std::string(id), ""};
  return {std::string(id.substr(0, tab)), std::string(id.substr(tab + 1))};
}

// Picks the item that lies at the path itself: for "abc\tdef" that is the shortcut def, not the
// target abc.
std::string ownID(std::string_view id) {
  auto [actual, shortcut] = splitID(id);
  return shortcut.empty() ? actual : shortcut;
}

// Builds terms joined by "and". For folder X and title "a.docx", with .docx an export extension,
// the result is: trashed=false and ('X' in parents) and (name='a.docx' or name='a'). The search is
// wider than the question in several places, and list narrows the answer. stems may be null;
// otherwise it receives the names without their export extension.
std::string Fs::searchQuery(const Context& ctx, const std::vector<std::string>& dirIDs, std::string_view title,
                            bool directoriesOnly, bool filesOnly, bool trashedOnly, bool includeAll,
                            std::vector<std::string>* stems) const {
  std::vector<std::string> query;
  if (!includeAll) {
    std::string q = std::string("trashed=") + (trashedOnly ? "true" : "false");
    // Folders come back whether trashed or not, because a trashed file can lie in a folder that is
    // not trashed and would otherwise not be reached.
    if (opt.TrashedOnly) q = strfmt::Sprintf("(mimeType='%s' or %s)", kDriveFolderType, q);
    query.push_back(std::move(q));
  }
  std::vector<std::string> parents;
  for (const auto& id : dirIDs) {
    if (id.empty()) continue;
    // In these modes the top level is not the children of the root folder but whatever is shared
    // or starred, so the parent term is replaced. Folders below the top are searched by parent as
    // usual.
    if (id == rootFolderID && (opt.SharedWithMe || opt.StarredOnly)) {
      std::vector<std::string> terms;
      if (opt.SharedWithMe) terms.emplace_back("sharedWithMe=true");
      if (opt.StarredOnly) terms.emplace_back("starred=true");
      parents.push_back(strfmt::Join(terms, " and "));
    } else {
      parents.push_back(strfmt::Sprintf("'%s' in parents", id));
    }
  }
  if (!parents.empty()) query.push_back("(" + strfmt::Join(parents, " or ") + ")");
  if (!title.empty()) {
    const std::string search = escapeSearchText(opt.Enc.FromStandardName(std::string(title)));
    std::string q = strfmt::Sprintf("(name='%s'", search);
    if (!directoriesOnly && !opt.SkipGdocs) {
      for (const auto& ext : exportExtensions) {
        // The name must be longer than the extension, so that a title of just ".docx" does not add
        // a search for an empty name.
        if (search.size() > ext.size() && search.ends_with(ext)) {
          // Cut from the title in its standard form, not from the encoded search text, because
          // list compares stems with names it has already decoded.
          if (stems) stems->push_back(std::string(title.substr(0, title.size() - ext.size())));
          q += strfmt::Sprintf(" or name='%s'", search.substr(0, search.size() - ext.size()));
        }
      }
    }
    q += ")";
    query.push_back(std::move(q));
  }
  // The search cannot say where a shortcut points, so all shortcuts are asked for and list drops
  // those that do not lead to a folder.
  if (directoriesOnly) {
    query.push_back(strfmt::Sprintf("(mimeType='%s' or mimeType='%s')", kDriveFolderType, kShortcutMimeType));
  }
  if (filesOnly) query.push_back(strfmt::Sprintf("mimeType!='%s'", kDriveFolderType));
  if (fs::filter::GetUseFilter(ctx)) {
    auto fi = fs::filter::GetConfig(ctx);
    // Folders are exempt from both age terms: an old folder can hold new files, and leaving it out
    // would hide everything below it.
    if (fi && !fi->ModTimeFrom.IsZero()) {
      query.push_back(strfmt::Sprintf("(modifiedTime %s '%s' or mimeType = '%s')", ">=",
                                      ageTermTime(fi->ModTimeFrom, false), kDriveFolderType));
    }
    if (fi && !fi->ModTimeTo.IsZero()) {
      query.push_back(strfmt::Sprintf("(modifiedTime %s '%s' or mimeType = '%s')", "<=",
                                      ageTermTime(fi->ModTimeTo, true), kDriveFolderType));
    }
  }
  return strfmt::Join(query, " and ");
}

api::Params Fs::searchParams(const Context& ctx, std::string_view q) const {
  api::Params params;
  if (!q.empty()) params["q"] = {std::string(q)};
  if (opt.ListChunk > 0) params["pageSize"] = {strfmt::Sprintf("%d", opt.ListChunk)};
  params["supportsAllDrives"] = {"true"};
  params["includeItemsFromAllDrives"] = {"true"};
  // With shared_with_me the search must not be tied to one drive, so the restriction is left out
  // even if a Shared Drive is configured.
  if (isTeamDrive && !opt.SharedWithMe) {
    params["driveId"] = {opt.TeamDriveID};
    params["corpora"] = {"drive"};
  }
  if (rootFolderID == "appDataFolder") params["spaces"] = {"appDataFolder"};
  // The answer holds only the fields named here. Without nextPageToken list would stop after the
  // first page, and without incompleteSearch it could not report a partial result.
  params["fields"] = {strfmt::Sprintf("files(%s),nextPageToken,incompleteSearch", getFileFields(ctx))};
  return params;
}

// Runs one search over all its pages and passes each matching item to fn. Returns true if fn ended
// the listing by returning true, and false once the pages run out. Names are decoded and shortcuts
// resolved before fn sees an item, and fn may change it.
Result<bool> Fs::list(const Context& ctx, const std::vector<std::string>& dirIDs, std::string_view title,
                      bool directoriesOnly, bool filesOnly, bool trashedOnly, bool includeAll, const listFn& fn) {
  std::vector<std::string> stems;
  const std::string q =
      searchQuery(ctx, dirIDs, title, directoriesOnly, filesOnly, trashedOnly, includeAll, &stems);
  // Folders with a known resource key are sent in one header, as in "id1/key1,id2/key2". Folders
  // without a key are left out.
  std::vector<std::string> keys;
  for (const auto& id : dirIDs) {
    if (auto key = dirResourceKeys.Load(id)) keys.push_back(strfmt::Sprintf("%s/%s", id, *key));
  }
  fshttp::Headers headers;
  if (!keys.empty()) headers.Set("X-Goog-Drive-Resource-Keys", strfmt::Join(keys, ","));

  api::Params params = searchParams(ctx, q);

  for (;;) {
    auto page = paced(ctx, [&] { return svc()->FilesList(ctx, params, headers); });
    if (!page) return Unexpected(errors::New("couldn't list directory: %w", page.error()));
    api::FileList& files = *page;
    if (files.IncompleteSearch) fs::Errorf(this, "search result INCOMPLETE");
    for (api::File& item : files.Files) {
      item.Name = opt.Enc.ToStandardName(item.Name);
      if (isShortcut(item)) {
        if (opt.SkipShortcuts) continue;
        // Decided from the shortcut's details before it is resolved, so that unwanted ones cost no
        // further work.
        const bool toFolder = item.ShortcutDetails->TargetMimeType == kDriveFolderType;
        if (directoriesOnly && !toFolder) continue;
        if (filesOnly && toFolder) continue;
        auto resolved = resolveShortcut(ctx, std::move(item));
        if (!resolved) return Unexpected(errors::New("list: %w", resolved.error()));
        item = std::move(*resolved);
        if (item.MimeType == kShortcutMimeTypeDangling && opt.SkipDanglingShortcuts) continue;
      }
      // The search for "a.docx" also returns items named "a". Such an item is kept only if it is a
      // document whose export name is exactly "a.docx"; an ordinary file "a" has no export name
      // and is dropped.
      if (!title.empty() && item.Name != title) {
        bool found = false;
        for (const auto& stem : stems) {
          if (item.Name == stem) {
            found = findExportFormat(ctx, item).exportName == title;
            break;
          }
        }
        if (!found) continue;
      }
      if (fn(item)) return true;
    }
    if (files.NextPageToken.empty()) return false;
    // The other parameters stay the same, so each page continues the same search.
    params["pageToken"] = {files.NextPageToken};
  }
}

Result<api::File> Fs::getFile(const Context& ctx, std::string_view id, std::string_view fields) {
  return paced(ctx, [&] {
    return svc()->FilesGet(ctx, id, {{"fields", {std::string(fields)}}, {"supportsAllDrives", {"true"}}});
  });
}

Result<std::string> Fs::getRootID(const Context& ctx) {
  auto info = getFile(ctx, "root", "id");
  if (!info) return Unexpected(errors::New("couldn't find root directory ID: %w", info.error()));
  return info->Id;
}

// Asks for folders only, so out.found stays unset when the name belongs to a plain file. If
// several folders share the name, the first one listed is taken.
Result<lib::dircache::DirCacher::Found> Fs::FindLeaf(const Context& ctx, std::string_view pathID,
                                                     std::string_view leaf) {
  Found out;
  auto found = list(ctx, {splitID(pathID).first}, leaf, true, false, opt.TrashedOnly, false, [&](api::File& item) {
    if (!opt.SkipGdocs) {
      auto exp = findExportFormat(ctx, item);
      if (exp.exportName == leaf) {
        out = {item.Id, true};
        return true;
      }
      // A document is known by its export name alone, so its bare name must not match below.
      if (exp.isDocument) return false;
    }
    if (item.Name == leaf) {
      out = {item.Id, true};
      return true;
    }
    return false;
  });
  if (!found) return Unexpected(found.error());
  return out;
}

Result<fs::DirEntries> Fs::List(const Context& ctx, std::string_view dir) {
  auto directoryID = dirCache->FindDir(ctx, dir, false);
  if (!directoryID) return Unexpected(directoryID.error());
  fs::DirEntries entries;
  // The callback can only say stop or go on, so its error is carried out through this variable and
  // checked after the search.
  Error iterErr;
  auto found = list(ctx, {splitID(*directoryID).first}, "", false, false, opt.TrashedOnly, false,
                    [&](api::File& item) {
                      auto entry = itemToDirEntry(ctx, joinRemote(dir, item.Name), item);
                      if (!entry) {
                        iterErr = entry.error();
                        return true;
                      }
                      // An entry can be null without an error; such an item is left out of the
                      // listing.
                      if (*entry) entries.push_back(*entry);
                      return false;
                    });
  if (!found) return Unexpected(found.error());
  if (iterErr) return Unexpected(iterErr);
  if (isTeamDrive && entries.empty() && root.empty() && dir.empty()) {
    if (Error err = teamDriveOK(ctx)) return Unexpected(err);
  }
  return entries;
}

// ---- ListR ----

struct listREntry {
  // The id whose children are searched. For a folder behind a shortcut this is the target, while
  // the path is that of the shortcut.
  std::string id;
  std::string path;
};

// The folders of one search, ordered by identifier with their paths.
struct listRSlices {
  std::vector<std::string> dirs;
  std::vector<std::string> paths;

  // Sorts a list of positions and then applies it to both vectors, so that each path stays with
  // its folder. Ids {c, a} with paths {x, y} give positions {1, 0} and so {a, c} with {y, x}. The
  // runner's binary search depends on this order.
  void Sort() {
    std::vector<std::size_t> idx(dirs.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return dirs[a] < dirs[b]; });
    listRSlices sorted;
    for (std::size_t i : idx) {
      sorted.dirs.push_back(std::move(dirs[i]));
      sorted.paths.push_back(std::move(paths[i]));
    }
    *this = std::move(sorted);
  }
};

// What the caller, the runners and the feeder of one ListR share. mu
// guards the queue handle, the overflow, the count and the batcher; the
// wait count and the closed flag are under mu too, and wake the feeder.
struct Fs::listRState {
  explicit listRState(std::size_t checkers, fs::ListRCallback callback)
      : in(std::make_shared<sync::Channel<listREntry>>(kListRInputBuffer)),
        out(std::max<std::size_t>(checkers, 1)),
        list(std::move(callback)) {}

  std::shared_ptr<sync::Channel<listREntry>> in;
  // Has room for one result from each runner, which is what each of them sends when it ends.
  sync::Channel<Error> out;
  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;
  // Jobs in the queue or being worked on; those in overflow are not counted. Zero therefore means
  // that the queue is empty and no runner can add to it.
  int64_t wait = 0;
  std::vector<listREntry> overflow;
  int64_t listed = 0;
  fs::list::Helper list;

  // addJob adds a folder to search; never waits.
  void addJob(listREntry job) {
    // A runner calls this while its own batch is still counted, so taking the count back for an
    // overflowing job cannot bring it to zero, and the feeder needs no wake here. Waiting for room
    // instead could leave all runners stuck on a full queue that nobody empties.
    std::lock_guard lock(mu);
    if (closed) return;
    wait++;
    if (!in->TrySend(job)) {
      overflow.push_back(std::move(job));
      wait--;
    }
  }
  // done counts n jobs finished.
  void done(int64_t n) {
    std::lock_guard lock(mu);
    wait -= n;
    changed.notify_all();
  }
  // closeQueue closes the job queue once; the feeder wakes.
  void closeQueueLocked() {
    if (closed) return;
    closed = true;
    in->Close();
    changed.notify_all();
  }
  // feed refills an empty queue from the overflow until nothing is left,
  // then closes the queue. A closed queue ends it at once.
  void feed() {
    std::unique_lock lock(mu);
    for (;;) {
      // A count of zero is the only moment at which the queue is known to be empty, which the
      // refill below depends on. If the overflow is empty as well, the whole tree has been
      // searched.
      changed.wait(lock, [&] { return wait == 0 || closed; });
      if (closed || overflow.empty()) break;
      const std::size_t n = std::min<std::size_t>(overflow.size(), kListRInputBuffer / 2);
      // Counted before the jobs are sent, so that a runner finishing early cannot bring the count
      // to zero, or below, too soon.
      wait += static_cast<int64_t>(n);
      for (std::size_t i = 0; i < n; i++) {
        // Never waits: the queue is empty and holds twice n.
        (void)in->TrySend(overflow[i]);
      }
      overflow.erase(overflow.begin(), overflow.begin() + static_cast<std::ptrdiff_t>(n));
    }
    overflow.clear();
    closeQueueLocked();
  }
};

// Each runner takes folders from the queue, searches several at once and queues the subfolders it
// finds. It sends exactly one result, on success or failure, because ListR waits for as many
// results as there are runners.
void Fs::listRRunner(const Context& ctx, listRState& st) {
  auto sendJob = [&](const std::string& id, const std::string& path) { st.addJob({id, path}); };
  auto pass = [&](const fs::DirEntryPtr& entry) -> Error {
    // Has to come before the lock below, since addJob takes the same mutex. That lock also keeps
    // the runners from handing entries to the caller's callback at the same time.
    if (auto* d = dynamic_cast<Directory*>(entry.get())) sendJob(splitID(d->ID()).first, d->Remote());
    std::lock_guard lock(st.mu);
    st.listed++;
    return st.list.Add(entry);
  };
  for (;;) {
    auto first = st.in->Recv();
    if (!first) break;
    listRSlices batch;
    batch.dirs.push_back(first->id);
    batch.paths.push_back(first->path);
    const int32_t grouping = this->grouping.load();
    // Takes more folders without waiting for them. An empty queue uses up a try as well, so with a
    // grouping of 50 there are at most 49 further tries and the batch may stay small.
    for (int32_t i = 1; i < grouping; i++) {
      auto more = st.in->TryRecv();
      if (!more) {
        if (st.in->Closed()) break;
        continue;
      }
      batch.dirs.push_back(more->id);
      batch.paths.push_back(more->path);
    }
    batch.Sort();
    const std::size_t n = batch.dirs.size();
    bool foundItems = false;
    Error iterErr;
    auto found = list(ctx, batch.dirs, "", false, false, opt.TrashedOnly, false, [&](api::File& item) {
      // Shared items can come without parents and would be skipped by the loop below. At the top
      // level, with a single folder searched, they are placed in that folder.
      if (opt.SharedWithMe && item.Parents.empty() && n == 1 && batch.paths.front().empty()) {
        item.Parents = batch.dirs;
      }
      // An item with several parents becomes one entry for each parent in this batch. Parents
      // outside the batch are skipped, as those folders have searches of their own.
      for (const auto& parent : item.Parents) {
        foundItems = true;
        std::string parentPath;
        if (n == 1) {
          parentPath = batch.paths.front();
        } else {
          auto it = std::lower_bound(batch.dirs.begin(), batch.dirs.end(), parent);
          if (it == batch.dirs.end() || *it != parent) continue;
          parentPath = batch.paths[static_cast<std::size_t>(it - batch.dirs.begin())];
        }
        auto entry = itemToDirEntry(ctx, joinRemote(parentPath, item.Name), item);
        if (!entry) {
          iterErr = entry.error();
          return true;
        }
        if (Error err = pass(*entry)) {
          iterErr = err;
          return true;
        }
        // With one folder searched the path is already known, so one entry is enough however many
        // parents the item lists.
        if (n == 1) break;
      }
      return false;
    });
    Error err = found ? Error() : found.error();
    // An empty answer for several folders at once is not believed. Grouping drops to one, and the
    // same folders are queued again to be searched singly and remembered in listRempties.
    if (opt.FastListBugFix && n > 1 && !foundItems) {
      if (this->grouping.exchange(1) != 1) {
        fs::Debugf(this, "Disabling ListR to work around bug in drive as multi listing (%d) returned no entries",
                   static_cast<int64_t>(n));
      }
      std::lock_guard lock(listRmu);
      // Queued before done is called for this batch, so the count cannot reach zero in between and
      // close the queue. The order of locks is listRmu first, then the state's mu inside addJob.
      for (std::size_t i = 0; i < n; i++) {
        sendJob(batch.dirs[i], batch.paths[i]);
        listRempties.insert(batch.dirs[i]);
      }
      fs::Debugf(this, "Recycled %d entries", static_cast<int64_t>(n));
    }
    // A single search that also finds nothing confirms that the folder is empty. When the last
    // remembered folder is confirmed, the earlier answer was right and grouping goes back to its
    // default. A folder that did have items stays in the set, which keeps grouping at one.
    if (grouping == 1 && n == 1 && !foundItems) {
      std::lock_guard lock(listRmu);
      if (listRempties.erase(batch.dirs.front()) > 0 && listRempties.empty()) {
        if (this->grouping.exchange(kDefaultGrouping) != kDefaultGrouping) {
          fs::Debugf(this, "Re-enabling ListR as previous detection was in error");
        }
      }
    }
    // Comes after all subfolders of the batch have been queued; earlier, the feeder could see zero
    // and close the queue with work still to come.
    st.done(static_cast<int64_t>(n));
    if (iterErr) {
      (void)st.out.Send(iterErr);
      return;
    }
    if (err) {
      (void)st.out.Send(err);
      return;
    }
  }
  (void)st.out.Send(Error());
}

// Lists the tree below dir with a fixed number of runners and one feeder, all sharing a state on
// this stack frame. The join must therefore come before every return that follows the start of the
// threads.
Error Fs::ListR(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) {
  auto directoryID = dirCache->FindDir(ctx, dir, false);
  if (!directoryID) return directoryID.error();
  const int checkers = std::max(ci ? ci->Checkers : 1, 1);
  listRState st(static_cast<std::size_t>(checkers), callback);
  {
    std::lock_guard lock(st.mu);
    // The first folder is counted before the feeder starts; otherwise it would find zero and an
    // empty overflow and close the queue at once.
    st.wait = 1;
  }
  listREntry first{splitID(*directoryID).first, std::string(dir)};
  (void)st.in->TrySend(first);

  Error listErr;
  {
    sync::ThreadGroup tasks;
    for (int i = 0; i < checkers; i++) tasks.Go([&] { listRRunner(ctx, st); });
    tasks.Go([&] { st.feed(); });
    for (int i = 0; i < checkers; i++) {
      auto res = st.out.Recv();
      Error err = res ? *res : Error();
      if (!err) continue;
      std::lock_guard lock(st.mu);
      // Only the first error is kept. Closing the queue makes addJob drop new folders and ends the
      // feeder, and the loop still collects the results of the other runners.
      if (!listErr) listErr = err;
      st.closeQueueLocked();
    }
    tasks.Join();
  }
  st.out.Close();
  if (listErr) return listErr;
  int64_t listed = 0;
  {
    std::lock_guard lock(st.mu);
    // Hands over the entries the helper still holds, and is reached only if no runner failed.
    if (Error err = st.list.Flush()) return err;
    listed = st.listed;
  }
  if (isTeamDrive && listed == 0 && root.empty() && dir.empty()) {
    if (Error err = teamDriveOK(ctx)) return err;
  }
  return nullptr;
}

}  // namespace ferrow::backend::drive
