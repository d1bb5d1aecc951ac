// Photos, videos and other files for the preview and run tests, made with
// ImageMagick and ffmpeg when the tests run (never kept in the repository);
// on Windows the photos with the app's own encoder and the videos as
// stand-ins of a few bytes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pellumar::testing {

// A folder holding, made once per test process:
//   big.jpg       4000 x 3000
//   small.jpg     300 x 200
//   rotated.jpg   800 x 600 stored, EXIF orientation "rotate 90" (RightTop),
//                 corners red (top left), lime (top right), blue (bottom
//                 right) and yellow (bottom left) as stored
//   checker.jpg   1280 x 960 grey, black and white squares of 2 x 2 pixels
//   IMG_0001.JPG  64 x 48
//   photo.png     500 x 700
//   clip.mp4      2 s of 640 x 360 test picture
//   broken.mp4    a text file
//   notes.txt
//   Thumbs.db, desktop.ini, x.tmp, ~$a.docx, .pellumar-x (junk names)
const std::filesystem::path& mediaFixtures();

// A JPEG APP1 segment (marker and length included) whose EXIF block holds
// only the orientation, in either byte order.
std::string exifSegment(int orientation, bool bigEndian);

// The junk names among them.
const std::vector<std::string>& junkFixtureNames();

// Runs a program; fails the test when it exits with another code than 0.
// Gives its standard output.
std::string runTool(const std::string& program, const std::vector<std::string>& args);

// What ImageMagick's identify says of an image, by format escapes
// ("%w %h").
std::string identify(const std::filesystem::path& image, const std::string& format);

// The decoded pixels of an image, 3 bytes (RGB) or 1 byte (grey) each, rows
// top-down.
std::string pixelsOf(const std::filesystem::path& image, bool grey = false);

}  // namespace pellumar::testing
