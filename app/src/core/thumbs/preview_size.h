// The size of a preview made from the full image.
#pragma once

#include <utility>

namespace pellumar {

// The longer side of a preview made from the full image.
inline constexpr int kPreviewSide = 640;

// The width and height of a preview of a w x h image: the longer side 640,
// or its own length when shorter, the other in proportion (a square counts
// as wider), never below 1.
std::pair<int, int> previewSize(int width, int height);

}  // namespace pellumar
