// The file kinds the app treats as photos and videos.
#pragma once

#include <array>
#include <span>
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

}  // namespace pellumar
