// What differs between the systems the app runs on, in one place.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringDecoder>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pellumar::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
inline constexpr std::string_view kEngineFileName = "ferrow.exe";
inline constexpr char kSearchPathSeparator = ';';
#else
inline constexpr bool kWindows = false;
inline constexpr std::string_view kEngineFileName = "ferrow";
inline constexpr char kSearchPathSeparator = ':';
#endif

// The decoder of a program's console text in the system's own encoding
// (the code page there, the locale's here).
inline QStringDecoder consoleDecoder() { return QStringDecoder(QStringDecoder::System); }

// Paths and the app's text: every path the app keeps or shows is UTF-8
// text. A path is made from that text, and turned into it, only through
// these: the narrow forms of the C++ library read and write the system's
// own encoding, which on Windows is the ANSI code page, so a folder named
// "Fotos Zoë" would come back under another name there.
inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
inline std::filesystem::path pathFromQString(const QString& path) {
#ifdef _WIN32
  return std::filesystem::path(path.toStdWString());
#else
  return pathFromUtf8(path.toStdString());
#endif
}
inline QString qStringOf(const std::filesystem::path& path) {
#ifdef _WIN32
  return QString::fromStdWString(path.native());
#else
  return QString::fromStdString(path.native());
#endif
}

// The C library's fopen for a path of any characters (Windows takes them
// only through its wide form).
inline std::FILE* openFile(const std::filesystem::path& file, const char* mode) {
#ifdef _WIN32
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(file.c_str(), wideMode.c_str());
#else
  return std::fopen(file.c_str(), mode);
#endif
}

// The local time of an instant, thread-safe (false when the C library
// cannot place it).
inline bool localTime(std::time_t t, std::tm& out) {
#ifdef _WIN32
  return localtime_s(&out, &t) == 0;
#else
  return localtime_r(&t, &out) != nullptr;
#endif
}

// Whether a folder's entry is a link, which the app never follows: a
// symbolic link; on Windows also a junction or any reparse point that
// stands for another name (but not the placeholder of a file kept in a
// cloud-synced folder, which is the file itself). The C++ library of MinGW
// sees no links at all.
bool isLink(const std::filesystem::directory_entry& entry);
// The Windows rule, from a file's attributes and its reparse tag (0 where
// the system gives none, as Wine for its links).
inline bool isLinkOnWindows(uint32_t attributes, uint32_t reparseTag) {
  constexpr uint32_t kReparsePoint = 0x400, kNameSurrogate = 0x20000000;
  if (!(attributes & kReparsePoint)) return false;
  return reparseTag == 0 || (reparseTag & kNameSurrogate) != 0;
}

// Paths of any length. The short form of a Windows path ends at 260
// characters (MAX_PATH), and the C++ library of MinGW gives the system
// paths in that form only: a photo deep in a folder tree, and its preview
// in the cache some 75 characters deeper still, are reached through the
// long-path form, as the engine reaches them.
//
// The long-path form of a Windows path: an absolute path with a drive
// ("C:\x") or a share ("\\server\share\x") gets the prefix "\\?\" or
// "\\?\UNC\", its separators turned into backslashes; a path in that form
// already, a device path and a relative one stay as they are. The Windows
// rule, on every platform.
std::wstring longPathOnWindows(std::wstring_view path);
// The path the system's calls are given: on Windows in long-path form;
// elsewhere as it is.
std::filesystem::path systemPath(const std::filesystem::path& path);

// What a folder's entry is, not following a link.
enum class EntryKind { kNone, kFile, kFolder, kLink, kOther };
// One entry met by walkFolder.
struct FolderEntry {
  std::filesystem::path path;  // the walked folder's path joined with the entry's names
  EntryKind kind = EntryKind::kNone;
  int64_t modified = 0;        // the last write, in nanoseconds since 1970
};
// Visits every entry below `root` in the file system's order, a folder's
// own entries right after it; a link is visited, not followed. Throws
// std::filesystem::filesystem_error when a folder cannot be read.
void walkFolder(const std::filesystem::path& root, const std::function<void(const FolderEntry&)>& visit);
// The kind of the entry at `path` (a link is kLink), kNone when there is
// none.
EntryKind entryKind(const std::filesystem::path& path);
// The last write of the file at `path` (nanoseconds since 1970), none when
// nothing is there; throws std::filesystem::filesystem_error when it
// cannot be read.
std::optional<int64_t> modifiedTime(const std::filesystem::path& path);
// Removes the file or empty folder at `path`; nothing there is no failure.
void removeEntry(const std::filesystem::path& path, std::error_code& ec);

// The exit code of a process that did not end normally: 128 plus the signal
// that ended it where there is one, else 1. Never 0.
inline int abnormalExitCode(int signal) { return signal > 0 && signal < 128 ? 128 + signal : 1; }

}  // namespace pellumar::platform
