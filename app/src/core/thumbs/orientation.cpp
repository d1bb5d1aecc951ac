#include "src/core/thumbs/orientation.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "src/core/thumbs/preview_size.h"

namespace pellumar {

namespace {

uint16_t read16(const unsigned char* p, bool big) { return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }
uint32_t read32(const unsigned char* p, bool big) {
  return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
             : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

}  // namespace

int exifOrientation(std::string_view app1) {
  constexpr size_t kTiff = 6;  // after "Exif\0\0"
  if (app1.size() < kTiff + 8 || !app1.starts_with(std::string_view("Exif\0\0", 6))) return 1;
  const auto* tiff = reinterpret_cast<const unsigned char*>(app1.data()) + kTiff;
  const size_t size = app1.size() - kTiff;
  bool big;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    big = true;
  } else if (tiff[0] == 'I' && tiff[1] == 'I') {
    big = false;
  } else {
    return 1;
  }
  if (read16(tiff + 2, big) != 42) return 1;
  const uint32_t ifd = read32(tiff + 4, big);
  if (ifd < 8 || ifd > size - 2) return 1;
  const size_t entries = read16(tiff + ifd, big);
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = size_t(ifd) + 2 + i * 12;
    if (at + 12 > size) return 1;
    const unsigned char* e = tiff + at;
    if (read16(e, big) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (read16(e + 2, big) != 3 || read32(e + 4, big) != 1) return 1;
    const int v = read16(e + 8, big);
    return v >= 1 && v <= 8 ? v : 1;
  }
  return 1;
}

int jpegOrientation(std::string_view file) {
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  if (file.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return 1;
  // Segments after the start marker, up to the first one of image data.
  size_t at = 2;
  while (at + 4 <= file.size() && b[at] == 0xFF) {
    const unsigned char marker = b[at + 1];
    if (marker == 0xDA || marker == 0xD9) break;  // start of scan, end of image
    const size_t length = read16(b + at + 2, true);
    if (length < 2 || at + 2 + length > file.size()) break;
    const std::string_view body = file.substr(at + 4, length - 2);
    if (marker == 0xE1 && body.starts_with(std::string_view("Exif\0\0", 6))) return exifOrientation(body);
    at += 2 + length;
  }
  return 1;
}

SampleGrid::SampleGrid(int w, int h, int orientation) : storedWidth(w), storedHeight(h) {
  swapped = orientation >= 5;
  const int uprightW = swapped ? h : w, uprightH = swapped ? w : h;
  std::tie(width, height) = previewSize(uprightW, uprightH);
  auto centres = [](int n, int from) {
    std::vector<int> at(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      at[size_t(i)] = std::min(from - 1, int((2 * int64_t(i) + 1) * from / (2 * int64_t(n))));
    return at;
  };
  const std::vector<int> ux = centres(width, uprightW), uy = centres(height, uprightH);
  // Which stored axis each upright axis is, and whether it runs backwards.
  bool flipX = false, flipY = false;  // of the stored axes
  switch (orientation) {
    case 2: flipX = true; break;
    case 3: flipX = flipY = true; break;
    case 4: flipY = true; break;
    case 6: flipY = true; break;   // stored x = upright y, stored y = H - 1 - upright x
    case 7: flipX = flipY = true; break;
    case 8: flipX = true; break;   // stored x = W - 1 - upright y, stored y = upright x
    default: break;
  }
  cols = swapped ? uy : ux;
  rows = swapped ? ux : uy;
  if (flipX)
    for (int& x : cols) x = w - 1 - x;
  if (flipY)
    for (int& y : rows) y = h - 1 - y;
}

}  // namespace pellumar
