// The system's own image of a file, the way its file manager shows it: a
// file and a size in, an image or none out. Videos get a frame scaled to the
// size on its longer side; a file the system has no image for gets none.
//
// This is the POSIX form (videos through the video thumbnailer library;
// photos get none and take the image library's path). Each call is
// independent and may run on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellumar::platform {

// Pixels as red, green, blue bytes, rows top-down without padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height * 3 bytes
};

// The file's image at about `size` pixels on its longer side, or none; never
// throws.
std::optional<RgbImage> shellImage(const std::filesystem::path& file, int size);

}  // namespace pellumar::platform
