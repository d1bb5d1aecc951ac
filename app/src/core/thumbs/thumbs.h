// Previews: a small JPEG of every photo and video of an encrypted pair,
// kept in the pair's preview cache under the photo's relative path with
// ".jpg" appended, and uploaded beside the encrypted files.
//
// A preview is remade when it is missing or strictly older than its source;
// only a pair that mirrors deletions removes the previews of files that are
// gone. The cache lives on the profile's disk; a
// preview is written first to a partial file in a folder beside the cache
// (never inside it, so that a leftover is never uploaded) and renamed into
// place, so a preview in the cache is always whole.
#pragma once

#include <QtCore/QFuture>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/platform/shell_image.h"
#include "src/core/storage/file_system.h"
#include "src/core/thumbs/preview_size.h"

namespace pellumar {

// One preview to make.
struct ThumbJob {
  std::string sourcePath;  // the photo or video
  std::string cachePath;   // its preview in the cache
  // Where the preview is written before it is renamed to `cachePath`: a
  // folder beside the cache folder, on the same disk.
  std::string partialDir;
  bool operator==(const ThumbJob&) const = default;
};

// Previews go to batches of this many jobs, each on a new worker thread.
inline constexpr size_t kThumbBatch = 40;
// The size asked of the system's own image.
inline constexpr int kShellImageSide = 320;

// The folder of a cache's partial files.
std::filesystem::path partialDirOf(const std::filesystem::path& cacheFolder);

// The previews to make for the files below `localFolder` (recursively, links
// not followed, every media extension, in the file system's order). Runs on
// a worker thread; fails when a folder or a time cannot be read. Partial
// files a crashed run left are removed first.
QFuture<std::vector<ThumbJob>> findThumbJobs(std::filesystem::path localFolder, std::filesystem::path cacheFolder);
// The same on the calling thread.
std::vector<ThumbJob> findThumbJobsNow(const std::filesystem::path& localFolder,
                                       const std::filesystem::path& cacheFolder);

// The photo or video a preview stands for: the preview's path (relative to
// the cache, or to "thumbs:") without the ".jpg" appended to it.
std::string_view sourceOfPreview(std::string_view preview);
// Whether that photo or video is still a file below `localFolder` (a link
// is none: links get no preview).
bool previewHasSource(const std::filesystem::path& localFolder, std::string_view preview);
// Removes the previews of the cache whose photo or video is gone, and the
// folders that leaves empty; on a worker thread. Completes with the number
// removed; fails when the cache cannot be read or a preview not removed.
QFuture<int64_t> removeOrphanPreviews(std::filesystem::path localFolder, std::filesystem::path cacheFolder);

using ThumbMaker = std::function<bool(const ThumbJob&)>;

// Makes the previews in batches of 40, in list order: `stop` is asked
// before each batch (true ends it), each batch runs on a new worker thread
// (never two at once), and `progress` gets the jobs handled so far and the
// total after each. A batch's previews are flushed to the disk together at
// its end (`PreviewWriter`). Completes with the number made; fails with the first
// failure a worker threw (a preview that cannot be written). `stop` and
// `progress` run on the calling thread, which must turn an event loop. The
// folder of partial files goes at the end when it is empty.
// `make` is the preview maker (tests count with their own).
QFuture<int64_t> makeThumbs(std::vector<ThumbJob> jobs, std::function<bool()> stop,
                            std::function<void(int64_t done, int64_t total)> progress, ThumbMaker make = {});

// The previews of one batch on their way into the cache. Each is written to
// a partial file as it comes; `commit` then flushes them all to the disk
// (together: one wait for the disk, not one for each) and only then renames
// each into place, so that a preview in the cache is whole even after a
// crash of the system. Partial files not committed are removed at the end.
class PreviewWriter {
 public:
  explicit PreviewWriter(FileSystem& files) : files_(files) {}
  ~PreviewWriter();
  PreviewWriter(const PreviewWriter&) = delete;
  PreviewWriter& operator=(const PreviewWriter&) = delete;

  // Writes the preview of the job to a partial file; throws (leaving
  // nothing of it) when it cannot be written.
  void add(const ThumbJob& job, std::string_view jpeg);
  // Flushes every partial file written since the last commit, then moves
  // each to its cache path; throws on the first failure, leaving the
  // previews not yet moved as they were.
  void commit();

 private:
  FileSystem& files_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pending_;  // partial, preview
  std::filesystem::path madeFolder_, madePartialFolder_;
};

// One preview: the system's image first, else (for a file that is not a
// video) the image library's. True when written. An image that cannot be
// made is no failure; a preview that cannot be written throws.
bool makeThumb(const ThumbJob& job);
bool makeThumb(const ThumbJob& job, FileSystem& files);
// The same into a batch's writer: written to its partial file, in place
// once the writer commits.
bool makeThumb(const ThumbJob& job, PreviewWriter& out);
// One batch as a worker of `makeThumbs` makes it: the previews one after
// another into one writer, committed at the end; gives the number made. On
// a failure the previews made before it still go into place.
int64_t makeThumbBatch(const std::vector<ThumbJob>& batch, FileSystem& files);

// The image routines, in the media module (media_module.h): the first call
// loads it, and throws a StateError when it cannot be loaded.
// The file decoded from its bytes, turned upright by its EXIF orientation,
// scaled by nearest-neighbour sampling to `previewSize`, as a JPEG; none when
// it cannot be decoded.
std::optional<std::string> libraryPreview(const std::filesystem::path& file);
// The pixels as a baseline JPEG of quality 75 without metadata; none when
// the encoder fails.
std::optional<std::string> jpegOf(const platform::RgbImage& image);
// Releases the image library's state of the calling thread; every worker
// that made previews calls it before it ends.
void endPreviewWorker();

}  // namespace pellumar
