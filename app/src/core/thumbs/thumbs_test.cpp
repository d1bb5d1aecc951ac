/*
 * Checks previews from the search for photos to the finished file in the cache. The search runs on
 * real temporary folders, the batching mostly with counting makers that write nothing, and the
 * pictures on fixtures measured with outside tools. Futures are awaited on the test's thread while
 * the work itself runs on worker threads. Writing is watched by file systems that forward to the
 * platform's real one, so that a failed write leaves a real partial file for the writer to clear
 * away. Parsing and path rules are covered by tables of inputs and expected results.
 */
#include "src/core/thumbs/thumbs.h"

#include <gtest/gtest.h>

#include <QtCore/QThread>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "src/core/media/media.h"
#include "src/core/platform/platform.h"
#include "src/core/thumbs/orientation.h"
#include "testing/helpers.h"
#include "testing/media_fixtures.h"

namespace pellumar {
namespace {

using testing::await;
using testing::TempDir;

// The extension is what follows the last dot of the last path part, in lower case. Both slashes
// end a part on every platform, so "a.b\\noext" has none, and a leading dot counts as any other:
// ".pellumar-x" gives "pellumar-x".
TEST(MediaTest, ExtensionAndVideo) {
  struct Case {
    const char* path;
    const char* ext;
    bool video;
  } cases[] = {
      {"C:\\Photos\\IMG_0001.JPG", "jpg", false}, {"/a/b/clip.MP4", "mp4", true},  {"a.b/noext", "", false},
      {"a.b\\noext", "", false},                  {"/a/.pellumar-x", "pellumar-x", false},
      {"archive.tar.gz", "gz", false},            {"plain", "", false},           {"x.", "", false},
      {"movie.m2ts", "m2ts", true},               {"old.hevc", "hevc", true},     {"raw.dng", "dng", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extensionOf(c.path), c.ext) << c.path;
    EXPECT_EQ(isVideo(c.path), c.video) << c.path;
  }
}

// The relative source paths of the jobs, each with its preview's path
// relative to the cache.
// ('/'-joined, UTF-8).
std::map<std::string, std::string> jobsOf(const fs::path& local, const fs::path& cache) {
  // The generic form joins with '/' on every platform, so one table of expected paths serves all.
  // The char8_t text is copied byte by byte because it cannot be compared with a std::string.
  auto relative = [](const std::string& utf8, const fs::path& base) {
    const std::u8string s = platform::pathFromUtf8(utf8).lexically_relative(base).generic_u8string();
    return std::string(s.begin(), s.end());
  };
  // A map sorts by source path, so the order in which the file system lists the files does not
  // matter to the comparison.
  std::map<std::string, std::string> out;
  for (const ThumbJob& job : await(findThumbJobs(local, cache))) {
    EXPECT_EQ(job.partialDir, platform::utf8Of(partialDirOf(cache)));
    out[relative(job.sourcePath, local)] = relative(job.cachePath, cache);
  }
  return out;
}

// A folder named in letters that no single Western code page holds all of.
const fs::path kNonAsciiFolder = platform::pathFromUtf8("Fotos Zoë Łódź");

TEST(FindThumbJobsTest, Table) {
  using Setup = std::function<void(const fs::path& local, const fs::path& cache, const fs::path& outside)>;
  // A day back, so that t0 and t0 plus a second both lie in the past and the cases compare set
  // times, not the moments at which the files were written.
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(24);
  auto setTime = [](const fs::path& p, fs::file_time_type t) { fs::last_write_time(p, t); };
  struct Case {
    const char* name;
    Setup setup;
    std::map<std::string, std::string> jobs;
  } cases[] = {
      {"photo, text and video",
       [](auto& local, auto&, auto&) {
         testing::writeFile(local / "IMG_0001.JPG", "jpeg");
         testing::writeFile(local / "notes.txt", "text");
         testing::writeFile(local / "clip.mp4", "video");
       },
       {{"IMG_0001.JPG", "IMG_0001.JPG.jpg"}, {"clip.mp4", "clip.mp4.jpg"}}},
      {"preview newer than its source",
       [&](auto& local, auto& cache, auto&) {
         testing::writeFile(local / "a.jpg", "jpeg");
         testing::writeFile(cache / "a.jpg.jpg", "preview");
         // Times are set after both files are written, since writing a file sets its time anew.
         setTime(local / "a.jpg", t0);
         setTime(cache / "a.jpg.jpg", t0 + std::chrono::seconds(1));
       },
       {}},
      {"preview as old as its source",
       [&](auto& local, auto& cache, auto&) {
         testing::writeFile(local / "a.jpg", "jpeg");
         testing::writeFile(cache / "a.jpg.jpg", "preview");
         // Equal times mean up to date: needsPreview asks for a strictly older preview.
         setTime(local / "a.jpg", t0);
         setTime(cache / "a.jpg.jpg", t0);
       },
       {}},
      {"source touched after its preview",
       [&](auto& local, auto& cache, auto&) {
         testing::writeFile(local / "a.jpg", "jpeg");
         testing::writeFile(cache / "a.jpg.jpg", "preview");
         setTime(cache / "a.jpg.jpg", t0);
         setTime(local / "a.jpg", t0 + std::chrono::seconds(1));
       },
       {{"a.jpg", "a.jpg.jpg"}}},
      {"no dot in a folder with a dot",
       [](auto& local, auto&, auto&) { testing::writeFile(local / "a.b" / "noext", "jpeg"); },
       {}},
      {"subfolders and double extensions",
       [](auto& local, auto&, auto&) {
         testing::writeFile(local / "sub" / "x.png", "png");
         testing::writeFile(local / "x.jpg", "jpeg");
         testing::writeFile(local / "Thumbs.db", "junk");
         testing::writeFile(local / ".pellumar-x.jpg", "junk patterns are not applied");
       },
       {{"sub/x.png", "sub/x.png.jpg"}, {"x.jpg", "x.jpg.jpg"}, {".pellumar-x.jpg", ".pellumar-x.jpg.jpg"}}},
      {"names beyond ASCII",
       [](auto& local, auto&, auto&) { testing::writeFile(local / kNonAsciiFolder / platform::pathFromUtf8("Straße.jpg"), "jpeg"); },
       {{"Fotos Zoë Łódź/Straße.jpg",
         "Fotos Zoë Łódź/Straße.jpg.jpg"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The source folder has a non-ASCII name in every case, so each path of a job goes through the
    // UTF-8 conversion and back, also where the case is about something else.
    const fs::path local = tmp.path() / kNonAsciiFolder, cache = tmp.path() / "cache" / "pair-1";
    fs::create_directories(local);
    c.setup(local, cache, tmp.path() / "outside");
    EXPECT_EQ(jobsOf(local, cache), c.jobs);
  }
}

TEST(FindThumbJobsTest, LinksAreNotFollowed) {
  if (platform::kWindows) GTEST_SKIP() << "Wine makes no links (CreateSymbolicLinkW answers success and makes nothing)";
  TempDir tmp;
  const fs::path local = tmp.path() / "local", outside = tmp.path() / "outside";
  testing::writeFile(outside / "p.jpg", "jpeg");
  fs::create_directories(local);
  // Both links lead to a file that would count: followed, the first would give a job for
  // "link.jpg" and the second one for "linked/p.jpg".
  fs::create_symlink(outside / "p.jpg", local / "link.jpg");
  fs::create_directory_symlink(outside, local / "linked");
  EXPECT_EQ(jobsOf(local, tmp.path() / "cache"), (std::map<std::string, std::string>{}));
}

// On Windows a link is a reparse point that stands for another name:
// symbolic links and junctions, and Wine's links, which carry no tag; the
// placeholders of a cloud-synced folder are files.
TEST(FindThumbJobsTest, WhatIsALinkOnWindows) {
  // These are the values of the Win32 file attributes. The function takes plain numbers, so the
  // table is checked on every platform, not just on Windows.
  constexpr uint32_t kDirectory = 0x10, kArchive = 0x20, kReparse = 0x400;
  struct Case {
    uint32_t attributes, tag;
    bool link;
  } cases[] = {
      {kArchive, 0, false},
      {kDirectory, 0, false},
      {kDirectory | kReparse, 0xA0000003 /* junction */, true},
      {kArchive | kReparse, 0xA000000C /* symbolic link */, true},
      {kDirectory | kReparse, 0, true},  // Wine's link to a folder
      {kArchive | kReparse, 0x9000601A /* a cloud placeholder */, false},
      {kArchive | kReparse, 0x80000017 /* a file kept apart by the system */, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::isLinkOnWindows(c.attributes, c.tag), c.link) << std::hex << c.attributes << " " << c.tag;
}

// The long-path form of a Windows path, in which the system's calls reach
// a photo and its preview at any length.
TEST(FindThumbJobsTest, LongPathFormOnWindows) {
  // Absolute drive and share paths get the long prefix, with '/' turned into '\\' because the
  // system does not do so behind that prefix. Paths that already have a prefix, and relative ones,
  // stay as they are; "C:Fotos" is relative too, to the current folder of drive C. A server
  // without a share is also left alone.
  struct Case {
    std::wstring_view in, want;
  } cases[] = {
      {L"C:\\Fotos\\a.jpg", L"\\\\?\\C:\\Fotos\\a.jpg"},
      {L"c:/Fotos/a.jpg", L"\\\\?\\c:\\Fotos\\a.jpg"},
      {L"\\\\nas\\photos\\a.jpg", L"\\\\?\\UNC\\nas\\photos\\a.jpg"},
      {L"\\\\?\\C:\\Fotos", L"\\\\?\\C:\\Fotos"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"Fotos\\a.jpg", L"Fotos\\a.jpg"},
      {L"C:Fotos", L"C:Fotos"},
      {L"\\\\nas", L"\\\\nas"},
  };
  // The wide text is turned into UTF-8 for the message, since a narrow stream has no output for
  // it.
  for (const Case& c : cases) EXPECT_TRUE(platform::longPathOnWindows(c.in) == c.want) << platform::utf8Of(fs::path(c.in));
}

// A preview job's paths reach the disk whole: the preview of a photo in a
// folder named beyond ASCII is written where its path says.
TEST(FindThumbJobsTest, PreviewsOfAFolderNamedBeyondAscii) {
  TempDir tmp;
  const fs::path local = tmp.path() / kNonAsciiFolder, cache = tmp.path() / "cache" / kNonAsciiFolder;
  testing::writeFile(local / "a.jpg", "jpeg");
  const std::vector<ThumbJob> jobs = await(findThumbJobs(local, cache));
  ASSERT_EQ(jobs.size(), 1u);
  // Must outlive the writer below, which keeps a reference to it and uses it again in its
  // destructor.
  const auto disk = platformFileSystem();
  PreviewWriter out(*disk);
  // The writer does not look at the bytes, so no picture is needed. They are in the partial folder
  // until commit renames the file to the cache path, and so the check comes after commit.
  out.add(jobs[0], "preview bytes");
  out.commit();
  EXPECT_EQ(testing::readFile(cache / "a.jpg.jpg"), "preview bytes");
}

TEST(FindThumbJobsTest, MissingFolderAndLeftovers) {
  TempDir tmp;
  const fs::path cache = tmp.path() / "cache" / "pair-1";
  // A missing source folder is no failure: the search gives an empty list.
  EXPECT_TRUE(await(findThumbJobs(tmp.path() / "missing", cache)).empty());
  // A partial preview a crashed run left beside the cache goes.
  testing::writeFile(partialDirOf(cache) / "abc.jpg", "cut off");
  // The source folder has to exist here, because the search returns before it clears the partial
  // folder when there is no source folder.
  fs::create_directories(tmp.path() / "local");
  EXPECT_TRUE(await(findThumbJobs(tmp.path() / "local", cache)).empty());
  EXPECT_FALSE(fs::exists(partialDirOf(cache)));
  // A path with a trailing separator has no file name. Without the step up to its parent,
  // ".partial" would be appended behind the separator and the folder would lie inside the cache.
  EXPECT_EQ(partialDirOf(cache / ""), partialDirOf(cache));
  EXPECT_EQ(partialDirOf(cache).parent_path(), cache.parent_path());
}

// Jobs that carry only their index as the source path. With an empty partialDir the end of the run
// has no folder to remove, so these jobs suit just the tests that bring their own maker.
std::vector<ThumbJob> countingJobs(int n) {
  std::vector<ThumbJob> jobs;
  for (int i = 0; i < n; ++i) jobs.push_back({.sourcePath = std::to_string(i)});
  return jobs;
}

TEST(MakeThumbsTest, BatchesOffTheLoopOneAtATime) {
  const auto loopThread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::string> order;
  // `most` rises above 1 only when two calls of the maker overlap, and `onLoop` above 0 only when
  // one runs on the thread that waits for the run.
  std::atomic<int> running = 0, most = 0, onLoop = 0;
  auto maker = [&](const ThumbJob& job) {
    const int now = ++running;
    most = std::max(most.load(), now);
    if (std::this_thread::get_id() == loopThread) ++onLoop;
    {
      // The list is shared by the worker threads of three batches; the lock keeps it whole even if
      // batches were to overlap, which is what this test looks for.
      std::lock_guard lock(mu);
      order.push_back(job.sourcePath);
    }
    --running;
    // False means no preview could be made, which is not a failure: the run goes on and the job is
    // left out of the count.
    return job.sourcePath != "7";  // one preview fails
  };
  std::vector<std::pair<int64_t, int64_t>> reports;
  int stopAsked = 0;
  const int64_t made = await(makeThumbs(
      countingJobs(81), [&] { ++stopAsked; return false; },
      [&](int64_t done, int64_t total) { reports.emplace_back(done, total); }, maker));
  // 81 jobs less number 7. The reports still reach 81, as they count jobs handled and not previews
  // made.
  EXPECT_EQ(made, 80);
  // 81 is two full batches of 40 and a last one of a single job, so the short batch at the end is
  // covered as well.
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{40, 81}, {80, 81}, {81, 81}}));
  // Asked once before each of the three batches, and not again after the last.
  EXPECT_EQ(stopAsked, 3);
  EXPECT_EQ(onLoop, 0);
  EXPECT_EQ(most, 1);
  std::vector<std::string> expected;
  for (const ThumbJob& j : countingJobs(81)) expected.push_back(j.sourcePath);
  EXPECT_EQ(order, expected);
}

TEST(MakeThumbsTest, StopAfterTheFirstReport) {
  // A plain int will do: one worker runs at a time, and its batch is awaited before the next
  // begins or the value is read.
  int handled = 0;
  // Needs no atomic, since the question and the report both run on the calling thread.
  bool stop = false;
  std::vector<int64_t> reports;
  const int64_t made = await(makeThumbs(
      countingJobs(81), [&] { return stop; },
      [&](int64_t done, int64_t) {
        reports.push_back(done);
        // Takes effect at the question before the second batch. The batch already reported counts,
        // and the run completes normally with 40 instead of failing.
        stop = true;
      },
      [&](const ThumbJob&) { return ++handled, true; }));
  EXPECT_EQ(made, 40);
  EXPECT_EQ(handled, 40);
  EXPECT_EQ(reports, std::vector<int64_t>{40});
}

TEST(MakeThumbsTest, AWriteFailureFailsTheRun) {
  int handled = 0;
  auto maker = [&](const ThumbJob& job) -> bool {
    ++handled;
    // Job 45 is the sixth of the second batch (40 to 79), so the failure comes after a batch that
    // succeeded.
    if (job.sourcePath == "45") throw FileError("Could not write \"45.jpg\": No space left on device");
    return true;
  };
  // The empty functions stand for no question and no report; the run checks both before it calls
  // them.
  EXPECT_EQ(testing::failureOf(makeThumbs(countingJobs(81), {}, {}, maker)),
            "Could not write \"45.jpg\": No space left on device");
  // Jobs 0 to 45. The exception ends the loop of its batch, and the third batch is not started.
  EXPECT_EQ(handled, 46);
}

// Previews of the fixture files, made into a fresh cache.
class MakeThumbTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test bodies from running at all, so none of them has to ask for the
  // platform.
  void SetUp() override {
    if (platform::kWindows)
      GTEST_SKIP() << "the fixtures are made with ImageMagick and ffmpeg, Linux programs (WindowsPreviewTest "
                      "covers the Windows roads)";
  }
  // The "sub" folder does not exist yet, so making a preview also shows that its folders are
  // created. The partial folder belongs to "cache" and lies beside it, on the same disk, as the
  // rename needs.
  ThumbJob jobFor(const std::string& name) {
    return {.sourcePath = platform::utf8Of(testing::mediaFixtures() / name),
            .cachePath = platform::utf8Of(tmp_.path() / "cache" / "sub" / (name + ".jpg")),
            .partialDir = platform::utf8Of(partialDirOf(tmp_.path() / "cache"))};
  }
  // GoogleTest builds a new fixture object for each test, so no preview of one test is found by
  // another.
  TempDir tmp_;
};

TEST_F(MakeThumbTest, PhotoSizesAndJpegForm) {
  struct Case {
    const char* name;
    const char* size;
  } cases[] = {{"big.jpg", "640 480"}, {"small.jpg", "300 200"}, {"photo.png", "457 640"},
               {"IMG_0001.JPG", "64 48"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThumbJob job = jobFor(c.name);
    ASSERT_TRUE(makeThumb(job));
    EXPECT_EQ(testing::identify(job.cachePath, "%m %w %h"), std::string("JPEG ") + c.size);
    EXPECT_EQ(testing::identify(job.cachePath, "%Q %[interlace]"), "75 None");
  }
  // The folder itself stays: making a single preview moves the partial file out of it, while a run
  // of makeThumbs also removes the folder at its end. is_empty would throw if it were missing.
  EXPECT_TRUE(fs::is_empty(partialDirOf(tmp_.path() / "cache")));
}

TEST_F(MakeThumbTest, TurnedUprightByExif) {
  // Makes sure of the fixture first: with upright stored pixels, the checks below would prove
  // nothing about turning.
  ASSERT_EQ(testing::identify(testing::mediaFixtures() / "rotated.jpg", "%w %h %[orientation]"), "800 600 RightTop");
  const ThumbJob job = jobFor("rotated.jpg");
  ASSERT_TRUE(makeThumb(job));
  // Upright the photo is 600x800, so the height becomes 640 and the width 600 * 640 / 800 = 480.
  // The preview carries no orientation of its own, or viewers would turn it a second time.
  EXPECT_EQ(testing::identify(job.cachePath, "%w %h %[orientation]"), "480 640 Undefined");
  EXPECT_EQ(testing::identify(job.cachePath, "%[EXIF:*]"), "");
  const std::string rgb = testing::pixelsOf(job.cachePath);
  ASSERT_EQ(rgb.size(), 480u * 640 * 3);
  auto colourAt = [&](int x, int y) {
    // Rows of 480 pixels with three bytes each: (20, 20) starts at (20 * 480 + 20) * 3 = 28860.
    const size_t at = (size_t(y) * 480 + size_t(x)) * 3;
    // Wide limits leave room for the loss of JPEG; a value from 90 to 160 gives '?', which matches
    // none of the expected colours.
    auto high = [&](int i) { return uint8_t(rgb[at + i]) > 160 ? '1' : uint8_t(rgb[at + i]) < 90 ? '0' : '?'; };
    return std::string{high(0), high(1), high(2)};
  };
  // Seen upright, the corner stored at the bottom left is at the top left.
  EXPECT_EQ(colourAt(20, 20), "110");    // yellow
  EXPECT_EQ(colourAt(460, 20), "100");   // red
  EXPECT_EQ(colourAt(460, 620), "010");  // lime
  EXPECT_EQ(colourAt(20, 620), "001");   // blue
  EXPECT_EQ(colourAt(240, 320), "111");  // white
}

// A scaler that averages neighbours would turn a fine black and white pattern into middle greys,
// while picking single pixels keeps both tones apart.
TEST_F(MakeThumbTest, NearestNeighbourNeverBlends) {
  const ThumbJob job = jobFor("checker.jpg");
  ASSERT_TRUE(makeThumb(job));
  ASSERT_EQ(testing::identify(job.cachePath, "%w %h"), "640 480");
  const std::string grey = testing::pixelsOf(job.cachePath, true);
  ASSERT_EQ(grey.size(), 640u * 480);
  size_t dark = 0, light = 0, between = 0;
  for (char c : grey) {
    const uint8_t v = uint8_t(c);
    (v < 64 ? dark : v > 191 ? light : between)++;
  }
  EXPECT_EQ(between, 0u);
  // More than a third of each tone, 102400 of 307200 pixels. A sampling that hit the fields of one
  // tone alone would pass the check above but not these two.
  EXPECT_GT(dark, grey.size() / 3);
  EXPECT_GT(light, grey.size() / 3);
}

TEST(ExifOrientationTest, Table) {
  // Without the first four bytes, the marker and the length, a segment becomes the body that
  // exifOrientation takes. In it the TIFF block starts at 6, the entry count is at 6 + 8 and the
  // first entry at 6 + 10, with its type 2, its count 4 and its value 8 bytes further on.
  const std::string big = testing::exifSegment(6, true).substr(4), little = testing::exifSegment(8, false).substr(4);
  // The same block with the orientation as the second of two entries.
  std::string second = big;
  second.replace(6 + 8, 2, std::string("\0\x02", 2));
  // Put before the real entry, so the reader has to step over 12 bytes to reach it. The value 5
  // would be a valid orientation: a reader that does not compare tags gives 5 and not 6.
  second.insert(6 + 10, std::string("\x01\x00\0\x03\0\0\0\x01\0\x05\0\0", 12));  // another tag
  std::string wrongType = big, outOfRange = big, noTag = big;
  wrongType[6 + 10 + 3] = 4;                        // LONG
  outOfRange.replace(6 + 10 + 8, 2, "\0\x09");     // no orientation 9
  noTag[6 + 10 + 1] = 0x13;                         // tag 0x113
  std::string farIfd = big;
  farIfd.replace(6 + 4, 4, std::string("\0\0\x10\0", 4));  // IFD beyond the block
  std::string manyEntries = noTag;
  // Built on the block without the tag, because otherwise the first entry would end the search
  // with 6. Now the loop runs on and has to stop at the end of the block, not at the count of
  // 32767.
  manyEntries.replace(6 + 8, 2, "\x7f\xff");  // more entries than the block holds
  struct Case {
    const char* name;
    std::string body;
    int orientation;
  } cases[] = {
      {"big-endian", big, 6},
      {"little-endian", little, 8},
      {"second entry", second, 6},
      {"not a SHORT", wrongType, 1},
      {"out of range", outOfRange, 1},
      {"another tag", noTag, 1},
      {"IFD beyond the block", farIfd, 1},
      {"entries beyond the block", manyEntries, 1},
      {"cut short", big.substr(0, big.size() - 8), 1},
      {"no TIFF header", std::string("Exif\0\0XX\0\x2a\0\0\0\x08", 14), 1},
      {"not EXIF", "http://ns.adobe.com/xap/1.0/", 1},
      {"empty", "", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(exifOrientation(c.body), c.orientation) << c.name;
}

// The orientation of a JPEG file's bytes: its first EXIF segment before the
// image data.
TEST(ExifOrientationTest, JpegSegmentsTable) {
  // A segment's length counts its own two bytes, hence 6 for four letters. The sizes are passed to
  // the strings because a literal with a zero byte would otherwise end there.
  const std::string soi("\xff\xd8", 2), app0 = std::string("\xff\xe0\x00\x06JFIF", 8);
  // Also an APP1 segment, but its body does not start with the EXIF mark, so the reader has to
  // pass it over and go on.
  const std::string xmp = std::string("\xff\xe1\x00\x06", 4) + "http", sos("\xff\xda\x00\x02", 4);
  // One in each byte order and with different values, so the result tells which of the two was
  // read.
  const std::string six = testing::exifSegment(6, true), three = testing::exifSegment(3, false);
  struct Case {
    const char* name;
    std::string bytes;
    int orientation;
  } cases[] = {
      {"right after the start", soi + six + sos, 6},
      {"after other segments", soi + app0 + xmp + three + sos, 3},
      {"the first of two", soi + three + six + sos, 3},
      {"after the image data", soi + app0 + sos + six, 1},
      {"a segment cut short", soi + six.substr(0, six.size() - 3), 1},
      {"not a JPEG", "\x89PNG" + six, 1},
      {"empty", "", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(jpegOrientation(c.bytes), c.orientation) << c.name;
}

// Colours of an RGB image at points, each channel as '1' (high), '0' (low)
// or '?'.
std::vector<std::string> coloursAt(const std::string& rgb, int w, const std::vector<std::pair<int, int>>& points) {
  std::vector<std::string> out;
  for (auto [x, y] : points) {
    const size_t at = (size_t(y) * size_t(w) + size_t(x)) * 3;
    std::string c;
    for (int i = 0; i < 3; ++i) {
      // A point beyond the data counts as 128 and gives '?', so an image that came out too small
      // shows up in the comparison instead of being read past its end.
      const uint8_t v = at + 2 < rgb.size() ? uint8_t(rgb[at + size_t(i)]) : 128;
      c += v > 160 ? '1' : v < 90 ? '0' : '?';
    }
    out.push_back(c);
  }
  return out;
}

TEST_F(MakeThumbTest, EveryOrientationTurnedAsImageMagickTurnsIt) {
  // The stored pixels of rotated.jpg (four coloured corners) with each
  // orientation in turn, in either byte order.
  const fs::path plain = tmp_.path() / "plain.jpg";
  // Stripped of its own EXIF, so the segment put in below is the only one and the corners keep
  // their stored places.
  testing::runTool("convert", {(testing::mediaFixtures() / "rotated.jpg").string(), "-strip", plain.string()});
  const std::string bytes = testing::readFile(plain);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const bool bigEndian = orientation % 2 == 1;
    SCOPED_TRACE(std::to_string(orientation) + (bigEndian ? " big-endian" : " little-endian"));
    const fs::path source = tmp_.path() / ("o" + std::to_string(orientation) + ".jpg");
    // The segment goes right behind the two bytes of the start marker, before all other segments.
    testing::writeFile(source, bytes.substr(0, 2) + testing::exifSegment(orientation, bigEndian) + bytes.substr(2));
    // One cache path serves all eight rounds: makeThumb does not compare times, and its rename
    // replaces the preview of the round before.
    const ThumbJob job{.sourcePath = source.string(), .cachePath = (tmp_.path() / "cache" / "o.jpg.jpg").string(),
                       .partialDir = partialDirOf(tmp_.path() / "cache").string()};
    ASSERT_TRUE(makeThumb(job));
    const bool turned = orientation >= 5;
    // The stored image is 800x600. Orientations from 5 on swap the sides, which makes it 600x800
    // before it is scaled.
    const int w = turned ? 480 : 640, h = turned ? 640 : 480;
    EXPECT_EQ(testing::identify(job.cachePath, "%w %h"), std::to_string(w) + " " + std::to_string(h));
    // With "!" ImageMagick takes exactly this size instead of fitting the image into it.
    const std::string size = std::to_string(w) + "x" + std::to_string(h) + "!";
    const std::string upright =
        testing::runTool("convert", {source.string(), "-auto-orient", "-sample", size, "-depth", "8", "rgb:-"});
    // Four corners of different colours tell all eight orientations apart, as each puts them in
    // another arrangement. The points lie 20 pixels inside, away from the borders.
    const std::vector<std::pair<int, int>> points{{20, 20}, {w - 20, 20}, {w - 20, h - 20}, {20, h - 20}, {w / 2, h / 2}};
    EXPECT_EQ(coloursAt(testing::pixelsOf(job.cachePath), w, points), coloursAt(upright, w, points));
  }
}

TEST_F(MakeThumbTest, JpegFormsOnEitherRoad) {
  // The file `name` made by ImageMagick, which a "jpeg:" before the name
  // writes as a JPEG whatever its extension.
  auto make = [&](std::string name, std::vector<std::string> args) {
    // The prefix is for ImageMagick alone: it is cut off for the path on the disk and put back for
    // the argument.
    const std::string format = name.starts_with("jpeg:") ? "jpeg:" : "";
    const fs::path file = tmp_.path() / "src" / name.substr(format.size());
    fs::create_directories(file.parent_path());
    // The output comes last among the arguments of convert, after the options that make the image.
    args.push_back(format + file.string());
    testing::runTool("convert", args);
    return file;
  };
  // Sizes follow from the longer side: 900x1200 gives 900 * 640 / 1200 = 480 by 640, and 1000x500
  // gives 640 by 320.
  struct Case {
    const char* name;
    fs::path source;
    const char* size;  // of the preview, or "" for none
    const char* colour;
  } cases[] = {
      // Decoded straight from the JPEG.
      {"progressive", make("p.jpg", {"-size", "900x1200", "xc:red", "-interlace", "JPEG"}), "480 640", "100"},
      {"a JPEG under another name", make("jpeg:shot.png", {"-size", "700x700", "xc:blue"}), "640 640", "001"},
      {"a square at its size", make("sq.jpg", {"-size", "640x640", "xc:yellow"}), "640 640", "110"},
      {"one pixel high", make("line.jpg", {"-size", "3000x2", "xc:white"}), "640 1", "111"},
      // The image library's road.
      {"CMYK", make("cmyk.jpg", {"-size", "1000x500", "xc:lime", "-colorspace", "CMYK"}), "640 320", "010"},
  };
  const fs::path broken = tmp_.path() / "src" / "broken.jpg";
  // Begins like a JPEG, but the length of its first segment reads as "xx", 0x7878 = 30840 bytes,
  // in a file of 104.
  testing::writeFile(broken, std::string("\xff\xd8\xff\xe0", 4) + std::string(100, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThumbJob job{.sourcePath = c.source.string(), .cachePath = c.source.string() + ".preview.jpg",
                       .partialDir = partialDirOf(tmp_.path() / "cache").string()};
    ASSERT_TRUE(makeThumb(job));
    EXPECT_EQ(testing::identify(job.cachePath, "%w %h"), c.size);
    // The form of the source does not carry over: a progressive one also gives a baseline preview,
    // since the pixels are encoded anew.
    EXPECT_EQ(testing::identify(job.cachePath, "%Q %[interlace]"), "75 None");
    const std::string rgb = testing::pixelsOf(job.cachePath);
    // Each source has a single colour, so the first pixel is enough, and with y = 0 the width
    // given does not matter.
    EXPECT_EQ(coloursAt(rgb, 1, {{0, 0}}), std::vector<std::string>{c.colour});
  }
  const ThumbJob none{.sourcePath = broken.string(), .cachePath = broken.string() + ".preview.jpg",
                      .partialDir = partialDirOf(tmp_.path() / "cache").string()};
  // An image that cannot be decoded gives false, not an exception, and returns before the writer
  // is handed anything.
  EXPECT_FALSE(makeThumb(none));
  EXPECT_FALSE(fs::exists(none.cachePath));
}

TEST_F(MakeThumbTest, VideosAndFilesWithoutAnImage) {
  const ThumbJob clip = jobFor("clip.mp4");
  ASSERT_TRUE(makeThumb(clip));
  // For a video makeThumb has only the system's image, asked for at kShellImageSide, so the longer
  // side is 320 and not 640.
  EXPECT_EQ(testing::identify(clip.cachePath, "%m %w %h %Q"), "JPEG 320 180 75");
  // The two take different ways to the same result: the image library is not tried for the video,
  // while for the text file it is and gives none.
  for (const char* name : {"broken.mp4", "notes.txt"}) {
    SCOPED_TRACE(name);
    const ThumbJob job = jobFor(name);
    EXPECT_FALSE(makeThumb(job));
    EXPECT_FALSE(fs::exists(job.cachePath));
  }
  // The run goes on: a batch with the broken video makes the others.
  std::vector<ThumbJob> jobs{jobFor("broken.mp4"), jobFor("small.jpg")};
  fs::remove(jobs[1].cachePath);
  // No maker is passed, so this goes the real way through makeThumbBatch on a worker thread. The
  // count leaves out the broken video.
  EXPECT_EQ(await(makeThumbs(jobs, {}, {})), 1);
  EXPECT_TRUE(fs::exists(jobs[1].cachePath));
}

// The platform's file system whose writes stop half-way with a full disk.
class FullDisk : public FileSystem {
 public:
  void createFolders(const fs::path& dir) override { real_->createFolders(dir); }
  void writeFile(const fs::path& file, std::string_view bytes) override {
    // Half of the bytes really reach the disk before the exception, so there is a cut-off file
    // that the writer has to remove.
    real_->writeFile(file, bytes.substr(0, bytes.size() / 2));
    written.push_back(file);
    throw FileError("Could not write \"" + file.string() + "\": No space left on device");
  }
  void flushFile(const fs::path& file) override { real_->flushFile(file); }
  void replace(const fs::path& from, const fs::path& to) override { real_->replace(from, to); }
  // Called from the writer's destructor and while another exception is handled, where a second one
  // must not get out.
  void removeFile(const fs::path& file) noexcept override { real_->removeFile(file); }
  void flushFolder(const fs::path& dir) override { real_->flushFolder(dir); }
  std::optional<std::string> readFile(const fs::path& file) override { return real_->readFile(file); }
  bool isFile(const fs::path& p) override { return real_->isFile(p); }
  bool isFolder(const fs::path& p) override { return real_->isFolder(p); }
  std::vector<fs::path> listFolders(const fs::path& dir) override { return real_->listFolders(dir); }
  // The partial files have random names, so a test can learn only from here where they were.
  std::vector<fs::path> written;

 private:
  std::shared_ptr<FileSystem> real_ = platformFileSystem();
};

TEST_F(MakeThumbTest, AWriteFailingHalfWayLeavesNoPreview) {
  FullDisk disk;
  const ThumbJob job = jobFor("small.jpg");
  EXPECT_THROW(makeThumb(job, disk), FileError);
  ASSERT_EQ(disk.written.size(), 1u);
  // The cut-off file was in the partial folder, so at no moment did the cache hold it.
  EXPECT_EQ(disk.written[0].parent_path(), fs::path(job.partialDir));
  EXPECT_FALSE(fs::exists(job.cachePath));
  EXPECT_FALSE(fs::exists(disk.written[0]));
  // An older preview stays as it was.
  testing::writeFile(job.cachePath, "older preview");
  // The write fails before commit is reached, and only commit replaces what stands at the cache
  // path.
  EXPECT_THROW(makeThumb(job, disk), FileError);
  EXPECT_EQ(testing::readFile(job.cachePath), "older preview");
}

// The platform's file system that records each step and fails the writes
// of chosen files.
class RecordingDisk : public FullDisk {
 public:
  void writeFile(const fs::path& file, std::string_view bytes) override {
    steps.push_back("write");
    // Counts down with each write: with 1, the first compares 1 and goes through, the second
    // compares 0 and throws from the base class. Starting at -1 it moves away from 0, so no write
    // fails.
    if (failing-- == 0) FullDisk::writeFile(file, bytes);
    real_->writeFile(file, bytes);
  }
  void startFlush(const fs::path& file) override {
    steps.push_back("start");
    real_->startFlush(file);
  }
  void flushFile(const fs::path& file) override {
    steps.push_back("flush");
    real_->flushFile(file);
  }
  void replace(const fs::path& from, const fs::path& to) override {
    // Only the target is recorded, since the partial file's random name could not be written into
    // an expected list.
    steps.push_back("replace " + to.filename().string());
    real_->replace(from, to);
  }
  std::vector<std::string> steps;
  int failing = -1;  // the index of the write that fails

 private:
  // The base class keeps its own one private, so this class needs another. Both write to the same
  // disk.
  std::shared_ptr<FileSystem> real_ = platformFileSystem();
};

TEST_F(MakeThumbTest, ABatchIsFlushedTogetherBeforeAnyRename) {
  // The text file in the middle gives no image and so leaves no step: two previews come of three
  // jobs.
  const std::vector<ThumbJob> batch{jobFor("small.jpg"), jobFor("notes.txt"), jobFor("IMG_0001.JPG")};
  RecordingDisk disk;
  EXPECT_EQ(makeThumbBatch(batch, disk), 2);
  // Each flush is started right after its write, but the waiting is left to the end. Both previews
  // are on the disk before the first rename, so a crash cannot leave a cut-off one under a final
  // name.
  EXPECT_EQ(disk.steps, (std::vector<std::string>{"write", "start", "write", "start", "flush", "flush",
                                                  "replace small.jpg.jpg", "replace IMG_0001.JPG.jpg"}));
  EXPECT_EQ(testing::identify(batch[2].cachePath, "%w %h"), "64 48");
  EXPECT_TRUE(fs::is_empty(partialDirOf(tmp_.path() / "cache")));
}

TEST_F(MakeThumbTest, AFailingWriteInABatchKeepsTheEarlierPreviews) {
  const std::vector<ThumbJob> batch{jobFor("small.jpg"), jobFor("IMG_0001.JPG"), jobFor("rotated.jpg")};
  RecordingDisk disk;
  // The second write fails: by then the first preview is waiting in the writer, and the third job
  // has not been begun.
  disk.failing = 1;
  // The batch commits what it has and then passes on the failure of the write, so the first
  // preview is in place although the call throws.
  EXPECT_THROW(makeThumbBatch(batch, disk), FileError);
  EXPECT_EQ(testing::identify(batch[0].cachePath, "%w %h"), "300 200");
  EXPECT_FALSE(fs::exists(batch[1].cachePath));
  EXPECT_FALSE(fs::exists(batch[2].cachePath));  // never reached
  EXPECT_TRUE(fs::is_empty(partialDirOf(tmp_.path() / "cache")));

  // A writer that is not committed leaves nothing behind.
  {
    // The block ends the writer's life before the checks; its destructor removes the partial file.
    // The write itself succeeds, because the counter has gone below 0 by now.
    PreviewWriter out(disk);
    out.add(batch[2], "jpeg");
  }
  EXPECT_FALSE(fs::exists(batch[2].cachePath));
  EXPECT_TRUE(fs::is_empty(partialDirOf(tmp_.path() / "cache")));
}

}  // namespace
}  // namespace pellumar
