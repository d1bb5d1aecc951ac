/*
 * Makes a folder of sample photos, videos and junk files once per test process and gives tests the
 * means to inspect images. On Windows the pictures are drawn in memory and encoded here or by the
 * app's encoder; elsewhere ImageMagick and ffmpeg make them. Both ways must yield the same file
 * names, sizes in pixels and colours, so a change to one fixture belongs in both. The EXIF builder
 * serves both ways, because the orientation sits in a block put right after the JPEG's first two
 * bytes.
 */
#include "testing/media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "src/core/platform/platform.h"
#include "src/core/thumbs/thumbs.h"
#include "testing/helpers.h"

namespace pellumar::testing {

namespace fs = std::filesystem;

// A failing tool marks the test as failed but does not stop it; the caller still gets whatever was
// printed.
std::string runTool(const std::string& program, const std::vector<std::string>& args) {
  const ProgramResult r = runProgram(program, args);
  EXPECT_EQ(r.exitCode, 0) << program << " " << ::testing::PrintToString(args)
                           << " (the packages imagemagick and ffmpeg are needed)";
  return r.out;
}

const std::vector<std::string>& junkFixtureNames() {
  static const std::vector<std::string> names{"Thumbs.db", "desktop.ini", "x.tmp", "~$a.docx", ".pellumar-x"};
  return names;
}

namespace {

// The JPEG with an EXIF block holding only the orientation "TopLeft" right
// after its start marker: ImageMagick changes the orientation of a JPEG only
// in an EXIF block it already has.
void addExifBlock(const fs::path& jpeg) {
  const std::string bytes = readFile(jpeg);
  writeFile(jpeg, bytes.substr(0, 2) + exifSegment(1, true) + bytes.substr(2));
}

// Windows has neither ImageMagick nor ffmpeg: there the app's own JPEG
// encoder makes the photos, the PNG file is written here, and the videos
// are stand-ins (Windows previews videos through the shell alone).
struct Rgb {
  uint8_t r, g, b;
};
struct Box {
  int x0, y0, x1, y1;  // inclusive
  Rgb colour;
};

// Later boxes cover earlier ones. Pixels lie row by row, three bytes each: in an image 4000 wide,
// x = 1, y = 2 starts at byte (2 * 4000 + 1) * 3 = 24003.
platform::RgbImage drawn(int w, int h, Rgb background, std::initializer_list<Box> boxes = {}) {
  platform::RgbImage image{w, h, std::string(size_t(w) * size_t(h) * 3, '\0')};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = background;
      for (const Box& b : boxes)
        if (x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1) c = b.colour;
      char* p = image.pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
      p[0] = char(c.r), p[1] = char(c.g), p[2] = char(c.b);
    }
  }
  return image;
}

void writeJpeg(const fs::path& file, const platform::RgbImage& image) {
  const std::optional<std::string> jpeg = jpegOf(image);
  // This leaves only writeJpeg: the file is then missing, and the caller goes on with the next
  // one.
  ASSERT_TRUE(jpeg) << file;
  writeFile(file, *jpeg);
}

// An 8-bit RGB PNG file, its pixels in stored (uncompressed) deflate blocks.
std::string pngOf(const platform::RgbImage& image) {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto crc32 = [](const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (const char ch : bytes) {
      crc ^= uint8_t(ch);
      // The negated low bit is a mask of all ones or all zeros, so the polynomial is mixed in only
      // when the bit shifted out was 1.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    // The length counts the data alone, while the checksum covers the type and the data.
    return be32(uint32_t(data.size())) + type + data + be32(crc32(type + data));
  };
  std::string raw;
  const size_t row = size_t(image.width) * 3;
  // Each row starts with a filter byte of 0, meaning unfiltered. A 500 x 700 image gives 700 *
  // 1501 = 1,050,700 bytes.
  for (size_t y = 0; y < size_t(image.height); ++y) raw += '\0' + image.pixels.substr(y * row, row);
  std::string zlib = "\x78\x01";
  // A stored block holds at most 65,535 bytes, as its length field has 16 bits. Those 1,050,700
  // bytes take 16 full blocks and a last one of 2,140. The test for 0 still writes one empty block
  // when there is no data, since the stream needs a final block.
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    // Only the block that reaches the end of the data carries the final flag.
    zlib += char(at + n == raw.size() ? 1 : 0);
    // The length and then its complement, low byte first: 2,140 is 0x085C, written 5C 08 A3 F7.
    zlib += {char(n & 0xFF), char(n >> 8), char(~n & 0xFF), char((~n >> 8) & 0xFF)};
    zlib += raw.substr(at, n);
  }
  uint32_t a = 1, b = 0;
  // Adler-32 over the uncompressed bytes. The order matters: b adds the a that was just updated.
  // The remainders keep both below 65,536, so they fit the two halves of one 32-bit number.
  for (const char ch : raw) a = (a + uint8_t(ch)) % 65521, b = (b + a) % 65521;
  zlib += be32((b << 16) | a);
  // After width and height come 8 bits per channel, colour type 2 (RGB) and zeros for compression,
  // filter and interlace. The explicit length 5 keeps the zeros, at which a plain literal would
  // end.
  const std::string header = be32(uint32_t(image.width)) + be32(uint32_t(image.height)) + std::string("\x08\x02\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", "");
}

void makeWindowsPhotos(const fs::path& dir) {
  constexpr Rgb kSkyBlue{135, 206, 235}, kNavy{0, 0, 128}, kOrange{255, 165, 0}, kWhite{255, 255, 255},
      kRed{255, 0, 0}, kLime{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0}, kGreen{0, 128, 0},
      kPurple{128, 0, 128};
  writeJpeg(dir / "big.jpg", drawn(4000, 3000, kSkyBlue, {{0, 0, 1999, 1499, kNavy}}));
  writeJpeg(dir / "small.jpg", drawn(300, 200, kOrange));
  writeJpeg(dir / "rotated.jpg", drawn(800, 600, kWhite,
                                       {{0, 0, 99, 99, kRed}, {700, 0, 799, 99, kLime},
                                        {700, 500, 799, 599, kBlue}, {0, 500, 99, 599, kYellow}}));
  const std::string rotated = readFile(dir / "rotated.jpg");
  // Only the tag says that the picture is turned; the pixels stay 800 x 600 as drawn. Orientation
  // 6 is what ImageMagick calls RightTop.
  writeFile(dir / "rotated.jpg", rotated.substr(0, 2) + exifSegment(6, true) + rotated.substr(2));
  platform::RgbImage checker = drawn(1280, 960, kWhite);
  for (size_t i = 0; i < checker.pixels.size() / 3; ++i) {
    const size_t x = i % 1280, y = i / 1280;
    // Halving the coordinates makes squares of 2 x 2: in row 0, x = 0 and 1 stay white, x = 2 and
    // 3 give 1 and turn black. The replacement is as long as what it replaces, so later offsets
    // hold.
    if ((x / 2 + y / 2) % 2) checker.pixels.replace(i * 3, 3, 3, '\0');
  }
  writeJpeg(dir / "checker.jpg", checker);
  writeJpeg(dir / "IMG_0001.JPG", drawn(64, 48, kGreen));
  writeFile(dir / "photo.png", pngOf(drawn(500, 700, kPurple)));
  writeFile(dir / "clip.mp4", std::string(4096, 'v'));
}

void makeFixtures(const fs::path& dir) {
  if (platform::kWindows) {
    makeWindowsPhotos(dir);
    writeFile(dir / "broken.mp4", "this is not a video\n");
    writeFile(dir / "notes.txt", "not a photo\n");
    for (const std::string& junk : junkFixtureNames()) writeFile(dir / junk, "junk\n");
    return;
  }
  auto at = [&](const char* name) { return (dir / name).string(); };
  runTool("convert", {"-size", "4000x3000", "xc:skyblue", "-fill", "navy", "-draw", "rectangle 0,0 1999,1499",
                      at("big.jpg")});
  runTool("convert", {"-size", "300x200", "xc:orange", at("small.jpg")});
  runTool("convert", {"-size", "800x600", "xc:white", "-fill", "red", "-draw", "rectangle 0,0 99,99", "-fill",
                      "lime", "-draw", "rectangle 700,0 799,99", "-fill", "blue", "-draw",
                      "rectangle 700,500 799,599", "-fill", "yellow", "-draw", "rectangle 0,500 99,599",
                      at("upright.jpg")});
  addExifBlock(dir / "upright.jpg");
  runTool("convert", {at("upright.jpg"), "-orient", "RightTop", at("rotated.jpg")});
  // Only a step on the way to rotated.jpg; left here, it would be an extra photo that the Windows
  // set does not have.
  fs::remove(dir / "upright.jpg");
  // gray50 alternates single black and white pixels; scaled twice, the
  // squares are 2 x 2.
  runTool("convert", {"-size", "640x480", "pattern:gray50", "-scale", "200%", "-colorspace", "Gray", "-quality",
                      "100", at("checker.jpg")});
  runTool("convert", {"-size", "64x48", "xc:green", at("IMG_0001.JPG")});
  runTool("convert", {"-size", "500x700", "xc:purple", at("photo.png")});
  runTool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=640x360:rate=25",
                     "-pix_fmt", "yuv420p", at("clip.mp4")});
  writeFile(dir / "broken.mp4", "this is not a video\n");
  writeFile(dir / "notes.txt", "not a photo\n");
  for (const std::string& junk : junkFixtureNames()) writeFile(dir / junk, "junk\n");
}

}  // namespace

// Builds a whole APP1 segment with one orientation entry, in either byte order, so that readers
// can be tried with both.
std::string exifSegment(int orientation, bool bigEndian) {
  auto two = [&](int v) {
    return bigEndian ? std::string{char(v >> 8), char(v & 0xff)} : std::string{char(v & 0xff), char(v >> 8)};
  };
  // The upper half is always zero, so this is for values that fit 16 bits: 8 becomes 00 00 00 08
  // or 08 00 00 00.
  auto four = [&](int v) { return bigEndian ? std::string(2, '\0') + two(v) : two(v) + std::string(2, '\0'); };
  const std::string tiff = std::string(bigEndian ? "MM" : "II") + two(42) + four(8) +  // header, IFD at 8
                           two(1) +                                                      // one entry
                           two(0x112) + two(3) + four(1) + two(orientation) + two(0) +   // SHORT
                           four(0);                                                      // no next IFD
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  // The length counts its own two bytes but not the marker: 6 + 26 + 2 = 34. It is written high
  // byte first whatever the order inside the block, as JPEG asks.
  const size_t length = body.size() + 2;
  return std::string("\xff\xe1", 2) + char(length >> 8) + char(length & 0xff) + body;
}

const fs::path& mediaFixtures() {
  static TempDir dir;
  // The static makes the files at the first call only, and the comma turns the void call into a
  // value. A failure while making them is not tried again, so later tests in the process see the
  // same incomplete folder. The folder is removed at program exit.
  static const bool made = (makeFixtures(dir.path()), true);
  (void)made;
  return dir.path();
}

std::string identify(const fs::path& image, const std::string& format) {
  return runTool("identify", {"-format", format, image.string()});
}

// Raw samples without a header, row by row: small.jpg gives 300 * 200 * 3 = 180,000 bytes, or
// 60,000 in grey. The orientation tag is not applied.
std::string pixelsOf(const fs::path& image, bool grey) {
  return runTool("convert", {image.string(), "-depth", "8", std::string(grey ? "gray:-" : "rgb:-")});
}

}  // namespace pellumar::testing
