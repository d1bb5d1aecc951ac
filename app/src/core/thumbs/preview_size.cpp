/*
 * Scales the shorter side by the ratio that caps the longer at kPreviewSide; 3000x2 gives 640x1,
 * because 2 * 640 / 3000 = 0.43 rounds to 0.
 */
#include "src/core/thumbs/preview_size.h"

#include <algorithm>
#include <cmath>

namespace pellumar {

std::pair<int, int> previewSize(int width, int height) {
  auto follow = [](int other, int longer, int side) {
    return std::max(1, int(std::lround(double(other) * side / longer)));
  };
  if (width >= height) {
    const int w = std::min(width, kPreviewSide);
    return {w, w == width ? height : follow(height, width, w)};
  }
  const int h = std::min(height, kPreviewSide);
  return {h == height ? width : follow(width, height, h), h};
}

}  // namespace pellumar
