// The media module's routines, each behind one entry of `MediaModule`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "src/core/platform/shell_image.h"

namespace pellumar::media {

std::optional<std::string> libraryPreview(const std::filesystem::path& file);
std::optional<std::string> jpegOf(const platform::RgbImage& image);
void endPreviewWorker();
// A frame of a video scaled to `size` on its longer side, or none.
std::optional<platform::RgbImage> videoImage(const std::filesystem::path& file, int size);

}  // namespace pellumar::media
