// What differs between the systems the app runs on, in one place.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringDecoder>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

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

// The exit code of a process that did not end normally: 128 plus the signal
// that ended it where there is one, else 1. Never 0.
inline int abnormalExitCode(int signal) { return signal > 0 && signal < 128 ? 128 + signal : 1; }

}  // namespace pellumar::platform
