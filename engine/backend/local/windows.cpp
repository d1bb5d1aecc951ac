/*
 * Turns local paths and times into the forms that Windows file calls take. The path functions lean
 * on VolumeNameLen: CleanRootPath and Dir split a path at the length it gives, so a drive or
 * long-path prefix is neither encoded nor cut short. Join can then add remote names to a cleaned
 * root. Times go through ToFiletime, and SetTimesArgs gathers them with the open flags for a
 * caller to use. No state is kept between calls.
 */
#include "backend/local/windows.h"

#include <vector>

#include "base/platform/files.h"
#include "base/platform/path.h"
#include "base/strfmt/strings.h"
#include "lib/file/file.h"

namespace ferrow::backend::local::windows {

std::size_t VolumeNameLen(std::string_view path) {
  std::size_t n = platform::WindowsVolumeNameLen(path);
  // The platform's length may stop at the prefix, with or without its last backslash. Both are
  // widened over the drive, so "\\?\C:\a" gives 6, not 3 or 4.
  if (n == 3 && path.size() >= 6 && path.substr(0, 3) == "\\\\?") return 6;
  if (path.starts_with("\\\\?\\") && n == 4 && path.size() >= 6) return 6;
  return n;
}

std::string CleanRootPath(std::string_view root, bool noUNC, const lib::encoder::MultiEncoder& enc,
                          const std::function<std::optional<std::string>(std::string_view)>& fullPath) {
  const std::size_t vol_len = VolumeNameLen(root);
  const std::string vol(root.substr(0, vol_len));
  std::string rest(root.substr(vol_len));
  if (!(enc == lib::encoder::Standard)) {
    std::string slashed = strfmt::ReplaceAll(rest, "\\", "/");
    std::vector<std::string> parts;
    for (std::string_view part : strfmt::Split(slashed, "/")) parts.emplace_back(part);
    bool changed = false;
    for (auto& part : parts) {
      // Left as they are so that fullPath can still resolve them.
      if (part == "." || part == "..") continue;
      std::string enc_part = enc.FromStandardName(part);
      if (enc_part != part) {
        part = std::move(enc_part);
        changed = true;
      }
    }
    // When no name changed, rest keeps the separators it was given.
    if (changed) rest = strfmt::ReplaceAll(strfmt::Join(parts, "/"), "/", "\\");
  }
  std::string out = vol + rest;
  // A relative root can gain a volume here, so its length is measured again below.
  if (auto full = fullPath(out)) out = std::move(*full);
  // A root given with a separator at its end ("C:\Photos\") is the folder
  // itself: names are joined to it with one separator, and the long form
  // takes no empty segment. The root of a volume keeps its own.
  const std::size_t keep = VolumeNameLen(out) + 1;
  while (out.size() > keep && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  if (!noUNC) out = lib::file::UNCPath(out);
  return out;
}

std::string Join(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (rel.empty()) return out;
  // A volume root already ends in a separator: "C:\" and "a/b" give "C:\a\b".
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += strfmt::ReplaceAll(rel, "/", "\\");
  return out;
}

std::string Dir(std::string_view path) {
  const std::size_t vol = VolumeNameLen(path);
  std::size_t at = path.find_last_of("\\/");
  // No separator after the volume: "C:file" gives "C:", and a bare "file" gives an empty string.
  if (at == std::string_view::npos || at < vol) return std::string(path.substr(0, vol));
  // The root of the volume keeps its separator.
  if (at == vol) return std::string(path.substr(0, vol + 1));
  return std::string(path.substr(0, at));
}

uint32_t Mode(uint32_t attributes, uint32_t reparseTag, uint32_t fileType) {
  return platform::ModeFromWindows(attributes, reparseTag, fileType);
}

uint64_t ToFiletime(time::Time t) { return platform::FiletimeFromTime(t); }

time::Time FromFiletime(uint64_t ft) { return platform::TimeFromFiletime(ft); }

SetTimesCall SetTimesArgs(time::Time atime, time::Time mtime, time::Time btime, bool onLink) {
  SetTimesCall call;
  call.access = 0x100;       // FILE_WRITE_ATTRIBUTES
  call.share = 2;            // FILE_SHARE_WRITE
  call.disposition = 3;      // OPEN_EXISTING
  call.flags = 0x02000000;   // FILE_FLAG_BACKUP_SEMANTICS: folders open too
  // Opens the link itself, so its target's times stay untouched.
  if (onLink) call.flags |= 0x00200000;  // FILE_FLAG_OPEN_REPARSE_POINT
  auto ft = [](time::Time t) -> std::optional<uint64_t> {
    // A zero time means "not given", not a date to write.
    if (t.IsZero()) return std::nullopt;
    return ToFiletime(t);
  };
  call.creation = ft(btime);
  call.lastAccess = ft(atime);
  call.lastWrite = ft(mtime);
  return call;
}

}  // namespace ferrow::backend::local::windows
