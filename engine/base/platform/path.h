// Path rules that differ between the platforms. The Windows rules are pure
// functions, so they are tested on every platform.
#pragma once

#include <cstddef>
#include <string_view>

namespace ferrow::platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathSeparator = '/';
inline constexpr char kPathListSeparator = ':';
#endif

// The rules file names on this platform's volumes follow: on Windows no
// < > : " / \ | ? *, control byte, trailing space or period; on POSIX any
// byte but "/" and NUL, and never the bare "." or "..".
enum class FileNameRules { kWindows, kPosix };
#if defined(_WIN32)
inline constexpr FileNameRules kFileNameRules = FileNameRules::kWindows;
#else
inline constexpr FileNameRules kFileNameRules = FileNameRules::kPosix;
#endif

// IsPathSeparator reports whether c separates path elements here ('/', and
// on Windows also '\\').
bool IsPathSeparator(char c);

// IsAbsolutePath reports whether path is absolute by this platform's rules.
bool IsAbsolutePath(std::string_view path);

// The Windows rules, on any platform. A volume name is a drive ("C:") or a
// UNC share ("\\host\share"; either slash); a device path ("\\.\COM1",
// "\\?\C:\x") counts its prefix and the next element as the volume.
std::size_t WindowsVolumeNameLen(std::string_view path);
// Absolute on Windows: a volume followed by a separator ("C:\x", not
// "C:x" nor "\x", which depend on the current drive or folder), or a UNC
// share or device path.
bool IsAbsoluteWindowsPath(std::string_view path);

}  // namespace ferrow::platform
