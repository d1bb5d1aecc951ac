// The Windows image layers behind the previews, for the tests beside them:
// a shell bitmap read into pixels, and an image file decoded through the
// Windows Imaging Component. Windows only.
#pragma once

#include <filesystem>
#include <optional>

#include "src/core/platform/shell_image.h"

namespace pellumar::platform {

// The pixels of a bitmap handle (HBITMAP), read as 32-bit blue, green, red,
// alpha top-down on the screen's device context, the alpha dropped; none
// when the bitmap cannot be read.
std::optional<RgbImage> rgbOfBitmap(void* bitmap);

// The file decoded from its bytes, as stored (not turned); none when no
// decoder knows it.
std::optional<RgbImage> decodeImage(const std::filesystem::path& file);

}  // namespace pellumar::platform
