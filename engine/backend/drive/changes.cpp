// Change notification: Drive's change log polled at the caller's interval,
// each change turned into the paths it touches through the directory cache.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "base/time/ticker.h"
#include "fs/log.h"

namespace ferrow::backend::drive {

namespace {

using NotifyFn = std::function<void(std::string_view, fs::EntryType)>;

// What the interval task and the polling task of one ChangeNotify share:
// the ticks not yet handled and whether the interval queue was closed.
struct pollState {
  std::mutex mu;
  std::condition_variable cv;
  // A flag and not a count: ticks that come while a poll is still running merge into one, so three
  // missed ticks cause a single further poll.
  bool tick = false;
  bool closed = false;

  void Tick() {
    std::lock_guard lock(mu);
    tick = true;
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // Wait gives true for a tick, false once closed.
  bool Wait() {
    std::unique_lock lock(mu);
    // The condition catches a tick or a close that came before the wait began, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return tick || closed; });
    // Closing wins over a pending tick, so no further poll starts after it.
    if (closed) return false;
    tick = false;
    return true;
  }
};

}  // namespace

Result<std::string> Fs::changeNotifyStartPageToken(const Context& ctx) {
  api::Params params{{"supportsAllDrives", {"true"}}, {"fields", {"startPageToken"}}};
  if (isTeamDrive) params["driveId"] = {opt.TeamDriveID};
  auto token = paced(ctx, [&] { return svc()->ChangesGetStartPageToken(ctx, params); });
  if (!token) return Unexpected(token.error());
  return token->Token;
}

// Gives the token the next poll should start from, or an empty string when the last page carries
// neither token. Paths are notified page by page, so when a later page fails, those of the earlier
// pages have already been told.
Result<std::string> Fs::changeNotifyRunner(const Context& ctx, const NotifyFn& notify,
                                           std::string_view startPageToken) {
  std::string pageToken(startPageToken);
  for (;;) {
    api::Params params{{"pageToken", {pageToken}},
                       {"fields", {"nextPageToken,newStartPageToken,changes(fileId,file(name,parents,mimeType))"}},
                       {"supportsAllDrives", {"true"}},
                       {"includeItemsFromAllDrives", {"true"}}};
    if (opt.ListChunk > 0) params["pageSize"] = {strfmt::Sprintf("%d", opt.ListChunk)};
    if (isTeamDrive) params["driveId"] = {opt.TeamDriveID};
    if (rootFolderID == "appDataFolder") params["spaces"] = {"appDataFolder"};
    if (!opt.SharedWithMe) params["restrictToMyDrive"] = {"true"};
    auto page = paced(ctx, [&] { return svc()->ChangesList(ctx, params); });
    if (!page) return Unexpected(page.error());

    std::vector<entryType> paths;
    for (const api::Change& change : page->Changes) {
      const bool isFolder = change.File && change.File->MimeType == kDriveFolderType;
      // Where a known folder was.
      if (auto [path, ok] = dirCache->GetInv(change.FileId); ok) {
        // A change without a file record counts as a directory, since its id was found in the
        // directory cache.
        const bool object = change.File && !isFolder;
        paths.push_back({path, object ? fs::EntryObject : fs::EntryDirectory});
      }
      // Where it is now.
      if (change.File) {
        const std::string name = opt.Enc.ToStandardName(change.File->Name);
        const fs::EntryType kind = isFolder ? fs::EntryDirectory : fs::EntryObject;
        if (change.File->Parents.empty()) {
          paths.push_back({name, kind});
        }
        for (const auto& parent : change.File->Parents) {
          // A parent that is not in the cache gives no path, so an item is not reported under a
          // folder the cache does not know.
          auto [parentPath, ok] = dirCache->GetInv(parent);
          if (!ok) continue;
          paths.push_back({parentPath.empty() ? name : parentPath + "/" + name, kind});
        }
      }
    }
    // Duplicates are dropped by path alone, and the first kind wins. A known folder changed in
    // place yields the same old and new path and is told once; one moved from a to b gives both
    // a/c and b/c.
    std::set<std::string> seen;
    for (const auto& e : paths) {
      if (!seen.insert(e.path).second) continue;
      notify(e.path, e.entryType);
    }

    if (!page->NewStartPageToken.empty()) return page->NewStartPageToken;
    if (page->NextPageToken.empty()) return std::string();
    pageToken = page->NextPageToken;
  }
}

void Fs::ChangeNotify(const Context& ctx, const NotifyFn& notify,
                      const std::shared_ptr<ferrow::sync::Channel<time::Duration>>& intervals) {
  // Both tasks are detached, and this reference keeps the Fs alive while the polling task runs. It
  // needs an Fs already owned by a shared_ptr.
  auto self = std::static_pointer_cast<Fs>(shared_from_this());
  auto state = std::make_shared<pollState>();
  // The polling task: every tick reads the changes since the last one.
  std::thread([self, state, ctx, notify] {
    // Read before the first tick, so that changes made between this read and that tick are still
    // told.
    std::string token;
    if (auto t = self->changeNotifyStartPageToken(ctx)) {
      token = *t;
    } else {
      fs::Infof(self.get(), "Failed to get StartPageToken: %s", t.error());
    }
    while (state->Wait()) {
      if (token.empty()) {
        auto t = self->changeNotifyStartPageToken(ctx);
        if (!t) {
          fs::Infof(self.get(), "Failed to get StartPageToken: %s", t.error());
          continue;
        }
        token = *t;
      }
      fs::Debugf(self.get(), "Checking for changes on remote");
      auto next = self->changeNotifyRunner(ctx, notify, token);
      if (!next) {
        fs::Infof(self.get(), "Change notify listener failure: %s", next.error());
        // The empty token makes the next tick ask for a new start position; what changed before
        // then is not reported.
        token.clear();
      } else {
        token = *next;
      }
    }
  }).detach();
  // The interval task: a new interval replaces the timer (0: none), the
  // closed queue ends both tasks.
  std::thread([state, intervals, &clock = ctx.Clock()] {
    // The clock is captured by reference and has to outlive this thread.
    std::unique_ptr<time::Ticker> ticker;
    // The loop tests whether a value came, not the value itself, so an interval of 0 only stops
    // the timer and the task goes on waiting.
    while (auto interval = intervals->Recv()) {
      ticker.reset();
      if (*interval != time::Duration(0)) {
        ticker = std::make_unique<time::Ticker>(clock, *interval, [state](time::Time) { state->Tick(); });
      }
    }
    ticker.reset();
    state->Close();
  }).detach();
}

}  // namespace ferrow::backend::drive
