// The file kinds the app treats as photos and videos.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace pellumar {

// Lower case, without the dot; the last 16 are the video extensions.
inline constexpr std::array<std::string_view, 40> kMediaExtensions{
    "jpg", "jpeg", "jpe", "png", "gif", "heic", "heif", "webp", "bmp", "tif",
    "tiff", "avif", "jxl", "dng", "cr2", "cr3", "nef", "arw", "orf", "rw2",
    "raf", "srw", "pef", "raw", "mp4", "m4v", "mov", "avi", "mkv", "wmv",
    "3gp", "3g2", "mts", "m2ts", "ts", "mpg", "mpeg", "webm", "flv", "hevc"};

inline constexpr std::span<const std::string_view> kVideoExtensions{kMediaExtensions.end() - 16,
                                                                    kMediaExtensions.end()};

// The text after the last "." of the path, in lower case (ASCII); empty when
// there is no "." or a "/" or a backslash follows the last one (a dot in a folder
// name does not count). A name that begins with a dot has the rest as its
// extension.
inline std::string extensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return {};
  std::string ext(path.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

inline bool isMediaExtension(std::string_view ext) {
  return std::ranges::find(kMediaExtensions, ext) != kMediaExtensions.end();
}

// A video by its extension.
inline bool isVideo(std::string_view path) {
  return std::ranges::find(kVideoExtensions, extensionOf(path)) != kVideoExtensions.end();
}

}  // namespace pellumar
