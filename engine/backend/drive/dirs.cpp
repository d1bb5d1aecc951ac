// Folders, deletion and trash: making folders (the directory cache's
// creation among them), their times and metadata, removing folders and
// items, and merging folders of one name.
#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/log.h"

namespace ferrow::backend::drive {

Error Fs::delete_(const Context& ctx, std::string_view id, bool useTrash) {
  return pacer->Call(ctx, [&] {
    Error err;
    if (useTrash) {
      api::File trash;
      trash.Trashed = true;
      auto done = svc()->FilesUpdate(ctx, id, trash, {{"fields", {""}}, {"supportsAllDrives", {"true"}}});
      if (!done) err = done.error();
    } else {
      err = svc()->FilesDelete(ctx, id, {{"fields", {""}}, {"supportsAllDrives", {"true"}}});
    }
    auto [retry, e] = shouldRetry(ctx, err);
    return lib::pacer::Attempt{retry, e};
  });
}

Error baseObject::remove(const Context&) const { return errors::New("drive: removing files is not supported yet"); }

Error driveObject::Remove(const Context& ctx) { return base.remove(ctx); }

Result<api::File> Fs::createDir(const Context&, std::string_view, std::string_view, const fs::Metadata*) {
  return Unexpected(errors::New("drive: creating folders is not supported yet"));
}

Result<std::string> Fs::CreateDir(const Context& ctx, std::string_view pathID, std::string_view leaf) {
  auto info = createDir(ctx, pathID, leaf, nullptr);
  if (!info) return Unexpected(info.error());
  return info->Id;
}

Result<api::File> Fs::updateDir(const Context&, std::string_view, const fs::Metadata*) {
  return Unexpected(errors::New("drive: changing folders is not supported yet"));
}

Error Fs::Mkdir(const Context& ctx, std::string_view dir) {
  auto id = dirCache->FindDir(ctx, dir, true);
  return id ? Error() : id.error();
}

Result<fs::DirectoryPtr> Fs::MkdirMetadata(const Context&, std::string_view, const fs::Metadata&) {
  return Unexpected(errors::New("drive: creating folders is not supported yet"));
}

Error Fs::DirSetModTime(const Context&, std::string_view, time::Time) {
  return errors::New("drive: setting folder times is not supported yet");
}

Error Fs::purgeCheck(const Context&, std::string_view, bool) {
  return errors::New("drive: removing folders is not supported yet");
}

Error Fs::Rmdir(const Context& ctx, std::string_view dir) { return purgeCheck(ctx, dir, true); }

Error Fs::Purge(const Context& ctx, std::string_view dir) { return purgeCheck(ctx, dir, false); }

Error Fs::MergeDirs(const Context&, const std::vector<fs::DirectoryPtr>&) {
  return errors::New("drive: merging folders is not supported yet");
}

Error Directory::SetMetadata(const Context&, const fs::Metadata&) {
  return errors::New("drive: changing folders is not supported yet");
}

}  // namespace ferrow::backend::drive
