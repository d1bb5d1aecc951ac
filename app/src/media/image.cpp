// The media module's image part: photos decoded, turned and scaled, and
// pixels encoded as JPEG, through the image library. No Qt header is
// included here: the library's GLib headers use names that Qt defines as
// macros.
#include <vips/vips8>

#include <atomic>
#include <cmath>
#include <mutex>

#include "src/core/platform/memory.h"
#include "src/core/thumbs/preview_size.h"
#include "src/media/jpeg_preview.h"
#include "src/media/media_module_impl.h"

namespace pellumar::media {

namespace {

std::once_flag libraryOnce;
std::atomic<bool> libraryStarted = false;

void startLibrary() {
  std::call_once(libraryOnce, [] {
    if (VIPS_INIT("pellumar") != 0) return;
    libraryStarted = true;
    // Every image is read once: the operation cache would only hold decoded
    // photos in memory.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
  });
}

std::optional<std::string> jpegBytes(const vips::VImage& image) {
  void* buffer = nullptr;
  size_t size = 0;
  // No metadata is kept: an orientation tag left on an upright preview would
  // turn it again in a viewer.
  image.write_to_buffer(".jpg", &buffer, &size,
                        vips::VImage::option()->set("Q", 75)->set("interlace", false)->set("strip", true));
  std::string out(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return out;
}

}  // namespace

namespace {

std::optional<std::string> decodedPreview(const std::filesystem::path& file, bool& large) {
  try {
    // The format is told by the file's bytes, read as a stream (a photo is
    // never held whole in memory as a file). Reading the header decodes
    // nothing; an upright image is then decoded top to bottom as a stream,
    // one to be turned is decoded whole.
    vips::VImage image = vips::VImage::new_from_source(vips::VSource::new_from_file(file.c_str()), "");
    if (vips_image_get_orientation(image.get_image()) > 1) {
      image = image.autorot();
    } else {
      image = vips::VImage::new_from_source(vips::VSource::new_from_file(file.c_str()), "",
                                            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    }
    large = int64_t(image.width()) * image.height() >= kLargePhotoPixels;
    const auto [w, h] = previewSize(image.width(), image.height());
    if (w != image.width() || h != image.height()) {
      image = image.resize(double(w) / image.width(),
                           vips::VImage::option()
                               ->set("vscale", double(h) / image.height())
                               ->set("kernel", VIPS_KERNEL_NEAREST));
      if (image.width() != w || image.height() != h) return std::nullopt;
    }
    return jpegBytes(image);
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> libraryPreview(const std::filesystem::path& file) {
  bool large = false;
  std::optional<std::string> preview;
  try {
    preview = jpegFilePreview(file, large);
  } catch (const std::exception&) {
    // Out of memory on the quick road: the library's may still manage.
  }
  if (!preview) {
    startLibrary();
    preview = decodedPreview(file, large);
  }
  // The library's worker threads free a large photo's memory into pools of
  // their own, which would otherwise keep it, photo after photo (a small
  // one's is used again by the next).
  if (large) platform::releaseFreedMemory();
  return preview;
}

std::optional<std::string> jpegOf(const platform::RgbImage& rgb) {
  startLibrary();
  if (rgb.width <= 0 || rgb.height <= 0 || rgb.pixels.size() != size_t(rgb.width) * size_t(rgb.height) * 3)
    return std::nullopt;
  try {
    vips::VImage image = vips::VImage::new_from_memory(const_cast<char*>(rgb.pixels.data()), rgb.pixels.size(),
                                                       rgb.width, rgb.height, 3, VIPS_FORMAT_UCHAR);
    return jpegBytes(image);
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

void endPreviewWorker() {
  if (libraryStarted) vips_thread_shutdown();
  // Each worker thread has had memory pools of its own; what they hold free
  // would stay with the process, one pool per worker.
  platform::releaseFreedMemory();
}

}  // namespace pellumar::media
