#include "testing/media_fixtures.h"

#include <gtest/gtest.h>

#include "testing/helpers.h"

namespace pellumar::testing {

namespace fs = std::filesystem;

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

void makeFixtures(const fs::path& dir) {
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

std::string exifSegment(int orientation, bool bigEndian) {
  auto two = [&](int v) {
    return bigEndian ? std::string{char(v >> 8), char(v & 0xff)} : std::string{char(v & 0xff), char(v >> 8)};
  };
  auto four = [&](int v) { return bigEndian ? std::string(2, '\0') + two(v) : two(v) + std::string(2, '\0'); };
  const std::string tiff = std::string(bigEndian ? "MM" : "II") + two(42) + four(8) +  // header, IFD at 8
                           two(1) +                                                      // one entry
                           two(0x112) + two(3) + four(1) + two(orientation) + two(0) +   // SHORT
                           four(0);                                                      // no next IFD
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const size_t length = body.size() + 2;
  return std::string("\xff\xe1", 2) + char(length >> 8) + char(length & 0xff) + body;
}

const fs::path& mediaFixtures() {
  static TempDir dir;
  static const bool made = (makeFixtures(dir.path()), true);
  (void)made;
  return dir.path();
}

std::string identify(const fs::path& image, const std::string& format) {
  return runTool("identify", {"-format", format, image.string()});
}

std::string pixelsOf(const fs::path& image, bool grey) {
  return runTool("convert", {image.string(), "-depth", "8", std::string(grey ? "gray:-" : "rgb:-")});
}

}  // namespace pellumar::testing
