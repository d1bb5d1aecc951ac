/*
 * Takes a still image from a video through libffmpegthumbnailer and copies it into an RgbImage.
 * Files that isVideo turns down leave at once, and each failure after that also ends as none. The
 * library's objects are made anew for each call and freed by their unique_ptrs on each way out.
 */
#include "src/core/platform/shell_image.h"

#include <libffmpegthumbnailer/videothumbnailerc.h>

#include <memory>

#include "src/core/media/media.h"

namespace pellumar::platform {

std::optional<RgbImage> shellImage(const std::filesystem::path& file, int size) {
  if (!isVideo(file.string())) return std::nullopt;
  std::unique_ptr<video_thumbnailer, decltype(&video_thumbnailer_destroy)> thumbnailer(video_thumbnailer_create(),
                                                                                      video_thumbnailer_destroy);
  std::unique_ptr<image_data, decltype(&video_thumbnailer_destroy_image_data)> data(
      video_thumbnailer_create_image_data(), video_thumbnailer_destroy_image_data);
  if (!thumbnailer || !data) return std::nullopt;
  thumbnailer->thumbnail_image_type = Rgb;
  thumbnailer->maintain_aspect_ratio = 1;
  // Both sides at most `size`: the longer one becomes it, the other follows.
  if (video_thumbnailer_set_size(thumbnailer.get(), size, size) != 0) return std::nullopt;
  try {
    if (video_thumbnailer_generate_thumbnail_to_buffer(thumbnailer.get(), file.c_str(), data.get()) != 0)
      return std::nullopt;
  } catch (...) {
    return std::nullopt;  // the library is C++ inside; nothing may escape
  }
  const int w = data->image_data_width, h = data->image_data_height;
  // The size must fit rows without padding, as RgbImage promises: 640 x 360 needs 691200 bytes.
  // Multiplying in 64 bits keeps large sides from overflowing.
  if (w <= 0 || h <= 0 || !data->image_data_ptr || int64_t(data->image_data_size) != int64_t(w) * h * 3)
    return std::nullopt;
  RgbImage image{.width = w, .height = h};
  // Copied because the library's buffer is freed with `data` on return.
  image.pixels.assign(reinterpret_cast<const char*>(data->image_data_ptr), size_t(data->image_data_size));
  return image;
}

}  // namespace pellumar::platform
