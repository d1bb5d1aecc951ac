// Turning a photo upright by its EXIF orientation while it is sampled down
// to its preview's size: which stored pixel each preview pixel takes.
#pragma once

#include <string_view>
#include <vector>

namespace pellumar {

// The EXIF orientation (1 to 8) that an APP1 segment's body ("Exif\0\0"
// and a TIFF block) gives; 1 when it gives none or a broken one.
int exifOrientation(std::string_view app1);

// The EXIF orientation of a JPEG file's bytes: that of its first APP1
// segment holding EXIF before the image data; 1 when there is none or the
// bytes are not a JPEG.
int jpegOrientation(std::string_view file);

// Where the sampled pixels come from and go to. The preview is sampled in
// the grid of the upright image: upright pixel i of w takes the upright
// source pixel at the centre of its span, (2i + 1) * W / 2w. Each sample is
// then mapped to the stored image, so that the stored image is read as it
// is and only the small sampled image is turned.
struct SampleGrid {
  int storedWidth = 0, storedHeight = 0;
  int width = 0, height = 0;  // of the preview, upright
  bool swapped = false;       // orientations 5 to 8: stored rows are upright columns
  // The sampled image in stored order: column k is stored column cols[k],
  // row r is stored row rows[r]. Upright pixel (x, y) is sample (x, y), or
  // sample (y, x) when swapped.
  std::vector<int> cols, rows;

  SampleGrid(int w, int h, int orientation);
};

}  // namespace pellumar
