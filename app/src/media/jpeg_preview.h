// The quick road of the previews for JPEG photos, straight on the JPEG
// library: the stored image is decoded top to bottom without colour
// conversion or upsampling, only the pixels that nearest-neighbour sampling
// takes are kept (sampled in the upright image's grid, mapped back to the
// stored image, so turning by the EXIF orientation happens on the small
// image), and the preview is encoded by the same library. Anything this road
// does not take (another format, a colour space other than grey, YCbCr or
// RGB, a decoding error) gives none, and the image library's road makes the
// preview instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/thumbs/orientation.h"

namespace pellumar {

// Photos from this many pixels on leave large blocks in the memory pools of
// the thread that decoded them.
inline constexpr int64_t kLargePhotoPixels = 4'000'000;

// The preview of a JPEG file as the image library's road makes it, or none
// when this road does not take the file; `large` tells whether the photo has
// kLargePhotoPixels or more.
std::optional<std::string> jpegFilePreview(const std::filesystem::path& file, bool& large);

// Pixels (rows top-down, `components` bytes each: 1 grey, 3 RGB) as a
// baseline JPEG of quality 75 without metadata; none when the encoder fails.
std::optional<std::string> encodeJpeg(const uint8_t* pixels, int width, int height, int components);

}  // namespace pellumar
