// Emptying the trash: in one call on one's own drive; on a shared drive by
// a walk that deletes for good what was put in the trash.
#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/log.h"

namespace ferrow::backend::drive {

std::string cleanupResult::Message() const { return strfmt::Sprintf("%d errors during cleanup - see log", Errors); }

Error Fs::CleanUp(const Context& ctx) {
  if (isTeamDrive) {
    auto id = dirCache->FindDir(ctx, "", false);
    if (!id) return id.error();
    return cleanupTeamDrive(ctx, "", splitID(*id).first).second;
  }
  Error err = pacer->Call(ctx, [&] {
    Error e = svc()->FilesEmptyTrash(ctx, {});
    auto [retry, out] = shouldRetry(ctx, e);
    return lib::pacer::Attempt{retry, out};
  });
  if (err) return err;
  fs::Logf(this, "Note that emptying the trash happens in the background and can take some time.");
  return nullptr;
}

std::pair<int64_t, Error> Fs::cleanupTeamDrive(const Context& ctx, std::string_view dir,
                                               std::string_view directoryID) {
  int64_t failed = 0;
  const std::string dirPath(dir);
  // Every folder is walked, trashed or not, so that what was trashed in a
  // folder that is itself in use is found too.
  auto listed = list(ctx, {std::string(directoryID)}, "", false, false, true, true, [&](api::File& item) {
    const std::string remote = dirPath.empty() ? item.Name : dirPath + "/" + item.Name;
    auto [actual, shortcut] = splitID(item.Id);
    if (item.ExplicitlyTrashed) {
      // A listed shortcut is deleted as itself.
      if (Error err = delete_(ctx, shortcut.empty() ? actual : shortcut, false)) {
        failed++;
        fs::Errorf(remote, "%v", err);
      }
    } else if (item.MimeType == kDriveFolderType && shortcut.empty()) {
      failed += cleanupTeamDrive(ctx, remote, item.Id).first;
    }
    return false;
  });
  if (!listed) {
    failed++;
    fs::Errorf(dirPath, "%v", errors::New("failed to list directory: %w", listed.error()));
  }
  if (failed > 0) return {failed, Error(std::make_shared<cleanupResult>(failed))};
  return {0, nullptr};
}

}  // namespace ferrow::backend::drive
