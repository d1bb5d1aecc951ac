// The Windows side of the local disk: how a root becomes a long path, how
// file attributes and reparse tags make a mode, Windows file times, the
// arguments of opening a path to set its times and the sharing-violation
// test. Pure functions, so they are tested on every platform; the calls on
// this platform go through base/platform.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/time.h"
#include "lib/encoder/encoder.h"

namespace ferrow::backend::local::windows {

// CleanRootPath puts a root in the form the remote keeps: the part after the
// volume encoded segment by segment (never "." or ".."), made absolute by
// fullPath (kept as it is when that fails), and unless noUNC in long-path
// form.
std::string CleanRootPath(std::string_view root, bool noUNC, const lib::encoder::MultiEncoder& enc,
                          const std::function<std::optional<std::string>(std::string_view)>& fullPath);

// Join puts rel (a remote path, "/" between segments) under the local
// folder dir with backslashes; Dir gives the folder of a local path, the
// volume's root for an entry on it.
std::string Join(std::string_view dir, std::string_view rel);
std::string Dir(std::string_view path);

// The length of the volume at the start of a path, with the long-path
// prefix and its drive ("\\?\C:") counted whole.
std::size_t VolumeNameLen(std::string_view path);

inline constexpr uint32_t kAttributeReadOnly = 0x1;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeReparsePoint = 0x400;
inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr uint32_t kReparseTagAfUnix = 0x80000023;
inline constexpr uint32_t kReparseTagDedup = 0x80000013;
inline constexpr uint32_t kFileTypeChar = 2;
inline constexpr uint32_t kFileTypePipe = 3;

// Mode gives the mode of an entry from its attributes, its reparse tag (0
// when none) and the type of its handle (kFileTypeChar, kFileTypePipe or
// another value).
uint32_t Mode(uint32_t attributes, uint32_t reparseTag, uint32_t fileType);

// File times: 100-nanosecond units since 1601-01-01 UTC.
uint64_t ToFiletime(time::Time t);
time::Time FromFiletime(uint64_t ft);

// What setting a path's times asks of the create-file call and of
// SetFileTime; an absent time is left as it is.
struct SetTimesCall {
  uint32_t access = 0;
  uint32_t share = 0;
  uint32_t disposition = 0;
  uint32_t flags = 0;
  std::optional<uint64_t> creation, lastAccess, lastWrite;
};
SetTimesCall SetTimesArgs(time::Time atime, time::Time mtime, time::Time btime, bool onLink);

inline constexpr uint32_t kErrorSharingViolation = 32;
// IsSharingViolation: another program holds the file open without sharing
// its deletion.
inline bool IsSharingViolation(uint32_t code) { return code == kErrorSharingViolation; }

}  // namespace ferrow::backend::local::windows
