// The media module's video part: a frame of a video through the video
// thumbnailer library (the system's own image of a video here).
#include <libffmpegthumbnailer/videothumbnailerc.h>

#include <memory>

#include "src/media/media_module_impl.h"

namespace pellumar::media {

using platform::RgbImage;

std::optional<RgbImage> videoImage(const std::filesystem::path& file, int size) {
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
  if (w <= 0 || h <= 0 || !data->image_data_ptr || int64_t(data->image_data_size) != int64_t(w) * h * 3)
    return std::nullopt;
  RgbImage image{.width = w, .height = h};
  image.pixels.assign(reinterpret_cast<const char*>(data->image_data_ptr), size_t(data->image_data_size));
  return image;
}

}  // namespace pellumar::media
