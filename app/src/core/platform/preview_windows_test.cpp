#include "src/core/platform/preview_windows.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "src/core/thumbs/thumbs.h"
#include "testing/helpers.h"
#include "testing/media_fixtures.h"

namespace pellumar {
namespace {

namespace fs = std::filesystem;
using platform::RgbImage;

struct Colour {
  uint8_t r, g, b;
};
constexpr Colour kRed{255, 0, 0}, kLime{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0}, kWhite{255, 255, 255};

// A w x h white image with 20 x 20 corners red (top left), lime (top
// right), blue (bottom right) and yellow (bottom left).
RgbImage corners(int w, int h) {
  RgbImage image{w, h, std::string(size_t(w) * size_t(h) * 3, '\0')};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool left = x < 20, right = x >= w - 20, top = y < 20, bottom = y >= h - 20;
      const Colour c = top && left ? kRed : top && right ? kLime : bottom && right ? kBlue : bottom && left ? kYellow : kWhite;
      char* p = image.pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
      p[0] = char(c.r), p[1] = char(c.g), p[2] = char(c.b);
    }
  }
  return image;
}

// Each channel of a pixel as '1' (high) or '0' (low), '?' between.
std::string colourAt(const RgbImage& image, int x, int y) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    const uint8_t v = uint8_t(image.pixels[(size_t(y) * size_t(image.width) + size_t(x)) * 3 + size_t(i)]);
    out += v > 160 ? '1' : v < 90 ? '0' : '?';
  }
  return out;
}

// The corners top left, top right, bottom right, bottom left.
std::vector<std::string> cornersOf(const RgbImage& image) {
  const int w = image.width, h = image.height;
  return {colourAt(image, 8, 8), colourAt(image, w - 9, 8), colourAt(image, w - 9, h - 9), colourAt(image, 8, h - 9)};
}

std::optional<RgbImage> previewOf(const fs::path& source) {
  const std::optional<std::string> jpeg = libraryPreview(source);
  if (!jpeg) return std::nullopt;
  const fs::path out = source.string() + ".preview.jpg";
  testing::writeFile(out, *jpeg);
  return platform::decodeImage(out);
}

TEST(WindowsPreviewTest, TurnedUprightByEveryExifOrientation) {
  testing::TempDir tmp;
  const std::optional<std::string> stored = jpegOf(corners(120, 90));
  ASSERT_TRUE(stored);
  const std::string red = "100", lime = "010", blue = "001", yellow = "110";
  // The upright corners (top left, top right, bottom right, bottom left) of
  // the stored image under each orientation.
  const std::vector<std::string> upright[] = {
      {red, lime, blue, yellow},  {lime, red, yellow, blue}, {blue, yellow, red, lime}, {yellow, blue, lime, red},
      {red, yellow, blue, lime},  {yellow, red, lime, blue}, {blue, lime, red, yellow}, {lime, blue, yellow, red},
  };
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const bool bigEndian = orientation % 2 == 0;
    SCOPED_TRACE(orientation);
    const fs::path source = tmp.path() / ("o" + std::to_string(orientation) + ".jpg");
    testing::writeFile(source, stored->substr(0, 2) + testing::exifSegment(orientation, bigEndian) + stored->substr(2));
    const std::optional<RgbImage> preview = previewOf(source);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, orientation >= 5 ? 90 : 120);
    EXPECT_EQ(preview->height, orientation >= 5 ? 120 : 90);
    EXPECT_EQ(cornersOf(*preview), upright[orientation - 1]);
  }
}

TEST(WindowsPreviewTest, SizesAndFormatsFromTheBytes) {
  testing::TempDir tmp;
  struct Case {
    int w, h, previewW, previewH;
  } cases[] = {{1600, 1200, 640, 480}, {300, 200, 300, 200}, {200, 900, 142, 640}, {640, 640, 640, 640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // A JPEG under a name that says nothing of it.
    const fs::path source = tmp.path() / (std::to_string(c.w) + "x" + std::to_string(c.h) + ".bin");
    testing::writeFile(source, *jpegOf(corners(c.w, c.h)));
    const std::optional<RgbImage> preview = previewOf(source);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, c.previewW);
    EXPECT_EQ(preview->height, c.previewH);
  }
  testing::writeFile(tmp.path() / "notes.jpg", "not a photo\n");
  EXPECT_EQ(libraryPreview(tmp.path() / "notes.jpg"), std::nullopt);
  EXPECT_EQ(libraryPreview(tmp.path() / "missing.jpg"), std::nullopt);
  EXPECT_EQ(jpegOf(RgbImage{2, 2, "short"}), std::nullopt);
}

// The shell's bitmap read as the preview's pixels: blue, green, red, alpha
// in, red, green, blue out, whichever way up the bitmap is stored.
TEST(WindowsPreviewTest, ShellBitmapToPixels) {
  for (const bool bottomUp : {false, true}) {
    SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 3;
    info.bmiHeader.biHeight = bottomUp ? 2 : -2;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_TRUE(bitmap && bits);
    // Rows as stored; top row: red, lime, blue; bottom row: white, black, grey.
    const unsigned char top[12] = {0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9};
    const unsigned char bottom[12] = {255, 255, 255, 9, 0, 0, 0, 9, 128, 128, 128, 9};
    std::memcpy(static_cast<unsigned char*>(bits), bottomUp ? bottom : top, 12);
    std::memcpy(static_cast<unsigned char*>(bits) + 12, bottomUp ? top : bottom, 12);
    const std::optional<RgbImage> image = platform::rgbOfBitmap(bitmap);
    DeleteObject(bitmap);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 2);
    EXPECT_EQ(image->pixels, std::string("\xff\0\0\0\xff\0\0\0\xff\xff\xff\xff\0\0\0\x80\x80\x80", 18));
  }
  EXPECT_EQ(platform::rgbOfBitmap(nullptr), std::nullopt);
}

// Through the real caller: a photo gets a preview whether the shell has an
// image of it (Windows) or answers a single pixel (Wine), the fallback
// decoding it; a video without a shell image gets none.
TEST(WindowsPreviewTest, MakeThumbEitherRoad) {
  testing::TempDir tmp;
  testing::writeFile(tmp.path() / "photo.jpg", *jpegOf(corners(800, 600)));
  testing::writeFile(tmp.path() / "clip.mp4", "this is not a video\n");
  auto job = [&](const std::string& name) {
    return ThumbJob{.sourcePath = (tmp.path() / name).string(),
                    .cachePath = (tmp.path() / "cache" / (name + ".jpg")).string(),
                    .partialDir = partialDirOf(tmp.path() / "cache").string()};
  };
  ASSERT_TRUE(makeThumb(job("photo.jpg")));
  const std::optional<RgbImage> preview = platform::decodeImage(job("photo.jpg").cachePath);
  ASSERT_TRUE(preview);
  EXPECT_GT(preview->width, preview->height);
  EXPECT_LE(preview->width, 800);
  EXPECT_FALSE(makeThumb(job("clip.mp4")));
  EXPECT_FALSE(fs::exists(job("clip.mp4").cachePath));
}

}  // namespace
}  // namespace pellumar
