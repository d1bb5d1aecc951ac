// Metadata written to Drive: the map of an upload, an update or a folder
// turned into fields of the record sent, and the step that runs once the
// item exists.
#include "backend/drive/drive.h"
#include "base/strconv/strconv.h"
#include "fs/log.h"
#include "fs/metadata.h"

namespace ferrow::backend::drive {

namespace {

// The finishing step of a write that has nothing left to do.
Error finishNothing(const Context&, api::File&) { return nullptr; }

// A boolean key, with the field also sent when false: a false value must
// reach an item that was true.
Error setMetadataBool(const std::string& key, const std::string& value, bool& field, std::string_view jsonKey,
                      api::File& info) {
  auto b = strconv::ParseBool(value);
  if (!b) return errors::New("can't parse metadata %q = %q: %w", key, value, b.error());
  field = *b;
  if (std::find(info.ForceSendFields.begin(), info.ForceSendFields.end(), jsonKey) == info.ForceSendFields.end()) {
    info.ForceSendFields.emplace_back(jsonKey);
  }
  return nullptr;
}

}  // namespace

Result<Fs::updateMetadataFn> Fs::updateMetadata(const Context&, api::File& updateInfo, const fs::Metadata& meta,
                                                bool update, bool isFolder) {
  std::vector<updateMetadataFn> steps;
  for (const auto& [k, v] : meta) {
    if (k == "btime") {
      if (update) {
        fs::Debugf(this, "Skipping btime metadata as can't update it on an existing file: %v", v);
      } else {
        updateInfo.CreatedTime = v;
      }
    } else if (k == "mtime") {
      updateInfo.ModifiedTime = v;
    } else if (k == "owner" || k == "labels" || k == "permissions") {
      // Written by calls of their own after the item exists; not stored as
      // properties.
    } else if (k == "starred") {
      if (Error err = setMetadataBool(k, v, updateInfo.Starred, "starred", updateInfo)) return Unexpected(err);
    } else if (k == "description") {
      updateInfo.Description = v;
    } else if (k == "content-type") {
      updateInfo.MimeType = v;
    } else if (k == "folder-color-rgb") {
      updateInfo.FolderColorRgb = v;
    } else if (k == "viewed-by-me") {
      // Read-only.
    } else if (k == "writers-can-share") {
      if (isTeamDrive) {
        fs::Debugf(this, "Ignoring %s=%s as can't set on shared drives", k, v);
      } else if (Error err = setMetadataBool(k, v, updateInfo.WritersCanShare, "writersCanShare", updateInfo)) {
        return Unexpected(err);
      }
    } else if (k == "copy-requires-writer-permission") {
      if (isFolder) {
        fs::Debugf(this, "Ignoring %s=%s as can't set on folders", k, v);
      } else if (Error err = setMetadataBool(k, v, updateInfo.CopyRequiresWriterPermission,
                                             "copyRequiresWriterPermission", updateInfo)) {
        return Unexpected(err);
      }
    } else {
      updateInfo.Properties[k] = v;
    }
  }
  if (steps.empty()) return updateMetadataFn(finishNothing);
  return updateMetadataFn([steps = std::move(steps)](const Context& ctx, api::File& info) -> Error {
    for (const auto& step : steps) {
      if (Error err = step(ctx, info)) return err;
    }
    return nullptr;
  });
}

Result<Fs::updateMetadataFn> Fs::fetchAndUpdateMetadata(const Context& ctx, const fs::DirEntry& src,
                                                        const fs::OpenOptions& options, api::File& updateInfo,
                                                        bool update) {
  auto meta = fs::GetMetadataOptions(ctx, *this, src, options);
  if (!meta) return Unexpected(errors::New("failed to read metadata from source object: %w", meta.error()));
  auto fn = updateMetadata(ctx, updateInfo, *meta, update, false);
  if (!fn) return Unexpected(errors::New("failed to update metadata from source object: %w", fn.error()));
  return fn;
}

}  // namespace ferrow::backend::drive
