#include "src/core/thumbs/thumbs.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "src/core/async.h"
#include "src/core/coro.h"
#include "src/core/media/media.h"
#include "src/core/models/models.h"
#include "src/core/platform/platform.h"

namespace pellumar {

namespace {

// The preview of `source` below `cacheFolder`: its path relative to
// `localFolder` with ".jpg" appended to the whole name.
fs::path previewPathOf(const fs::path& source, const fs::path& localFolder, const fs::path& cacheFolder) {
  fs::path preview = cacheFolder / source.lexically_relative(localFolder);
  preview += ".jpg";
  return preview;
}

// Whether a source last written at `modified` needs its preview made:
// there is none, or it is older.
bool needsPreview(int64_t modified, const fs::path& preview) {
  const std::optional<int64_t> made = platform::modifiedTime(preview);
  return !made || *made < modified;
}

FileSystem& platformFiles() {
  static const std::shared_ptr<FileSystem> files = platformFileSystem();
  return *files;
}

// Removes the folder and all below it; what cannot be removed stays.
void removeTree(const fs::path& dir) {
  if (!platformFiles().isFolder(dir)) return;
  std::vector<fs::path> entries;
  try {
    platform::walkFolder(dir, [&](const platform::FolderEntry& e) { entries.push_back(e.path); });
  } catch (const fs::filesystem_error&) {
  }
  std::error_code ec;
  // A folder's entries come after it: the last first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) platform::removeEntry(*it, ec);
  platform::removeEntry(dir, ec);
}

}  // namespace

fs::path partialDirOf(const fs::path& cacheFolder) {
  fs::path dir = cacheFolder.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  dir += ".partial";
  return dir;
}

std::vector<ThumbJob> findThumbJobsNow(const fs::path& localFolder, const fs::path& cacheFolder) {
  std::vector<ThumbJob> jobs;
  if (!platformFiles().isFolder(localFolder)) return jobs;
  const fs::path partial = partialDirOf(cacheFolder);
  // Partial previews of a run that did not end are of no use.
  removeTree(partial);
  // Through the system's calls, at any length of path (a photo deep in its
  // folders, its preview deeper still); a link is not followed, to a file
  // or to a folder.
  platform::walkFolder(localFolder, [&](const platform::FolderEntry& entry) {
    if (entry.kind != platform::EntryKind::kFile) return;
    if (!isMediaExtension(extensionOf(platform::utf8Of(entry.path.filename())))) return;
    const fs::path preview = previewPathOf(entry.path, localFolder, cacheFolder);
    if (needsPreview(entry.modified, preview))
      jobs.push_back({.sourcePath = platform::utf8Of(entry.path),
                      .cachePath = platform::utf8Of(preview),
                      .partialDir = platform::utf8Of(partial)});
  });
  return jobs;
}

QFuture<std::vector<ThumbJob>> findThumbJobs(fs::path localFolder, fs::path cacheFolder) {
  return runCpu([localFolder = std::move(localFolder), cacheFolder = std::move(cacheFolder)] {
    return findThumbJobsNow(localFolder, cacheFolder);
  });
}

std::string_view sourceOfPreview(std::string_view preview) {
  if (preview.ends_with(".jpg")) preview.remove_suffix(4);
  return preview;
}

bool previewHasSource(const fs::path& localFolder, std::string_view preview) {
  return platform::entryKind(localFolder / platform::pathFromUtf8(sourceOfPreview(preview))) == platform::EntryKind::kFile;
}

QFuture<int64_t> removeOrphanPreviews(fs::path localFolder, fs::path cacheFolder) {
  return runCpu([localFolder = std::move(localFolder), cacheFolder = std::move(cacheFolder)] {
    if (!platformFiles().isFolder(cacheFolder)) return int64_t(0);
    std::vector<fs::path> folders, orphans;
    platform::walkFolder(cacheFolder, [&](const platform::FolderEntry& entry) {
      if (entry.kind == platform::EntryKind::kFolder) folders.push_back(entry.path);
      else if (!previewHasSource(localFolder, platform::utf8Of(entry.path.lexically_relative(cacheFolder))))
        orphans.push_back(entry.path);
    });
    for (const fs::path& orphan : orphans) {
      std::error_code ec;
      platform::removeEntry(orphan, ec);
      if (ec) throw fs::filesystem_error("Could not remove a preview", orphan, ec);
    }
    const auto removed = int64_t(orphans.size());
    // The deepest first, so that a folder emptied of folders goes too; a
    // folder that still holds something stays (its removal fails).
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      std::error_code ec;
      platform::removeEntry(*it, ec);
    }
    return removed;
  });
}

QFuture<int64_t> makeThumbs(std::vector<ThumbJob> jobs, std::function<bool()> stop,
                            std::function<void(int64_t, int64_t)> progress, ThumbMaker make) {
  const int64_t total = int64_t(jobs.size());
  int64_t made = 0;
  // The partial files are all renamed or removed by now.
  auto endPartials = [&jobs] {
    std::error_code ec;
    if (!jobs.empty() && !jobs.front().partialDir.empty()) platform::removeEntry(platform::pathFromUtf8(jobs.front().partialDir), ec);
  };
  for (int64_t start = 0; start < total; start += int64_t(kThumbBatch)) {
    if (stop && stop()) {
      endPartials();
      co_return made;
    }
    const int64_t end = std::min(total, start + int64_t(kThumbBatch));
    std::vector<ThumbJob> batch(jobs.begin() + start, jobs.begin() + end);
    auto promise = std::make_shared<QPromise<int64_t>>();
    QFuture<int64_t> done = promise->future();
    // A worker of its own for each batch; it is joined when the batch is
    // over (also when it failed).
    std::jthread worker([promise, make, batch = std::move(batch)] {
      auto makeBatch = [&] {
        struct End {
          ~End() { endPreviewWorker(); }
        } end;
        int64_t n = 0;
        if (make) {
          for (const ThumbJob& job : batch) n += make(job) ? 1 : 0;
          return n;
        }
        return makeThumbBatch(batch, platformFiles());
      };
      detail::fulfil(*promise, makeBatch);
    });
    made += co_await done;
    if (progress) progress(end, total);
  }
  endPartials();
  co_return made;
}

PreviewWriter::~PreviewWriter() {
  for (const auto& [partial, preview] : pending_) files_.removeFile(partial);
}

void PreviewWriter::add(const ThumbJob& job, std::string_view jpeg) {
  if (job.partialDir.empty()) throw std::logic_error("A preview job needs a folder for partial files.");
  const fs::path preview = platform::pathFromUtf8(job.cachePath),
                 partial = platform::pathFromUtf8(job.partialDir) / (shortId(12) + ".jpg");
  // A batch's previews mostly share their folders.
  if (preview.parent_path() != madeFolder_) {
    files_.createFolders(preview.parent_path());
    madeFolder_ = preview.parent_path();
  }
  if (partial.parent_path() != madePartialFolder_) {
    files_.createFolders(partial.parent_path());
    madePartialFolder_ = partial.parent_path();
  }
  try {
    files_.writeFile(partial, jpeg);
    files_.startFlush(partial);
  } catch (...) {
    files_.removeFile(partial);
    throw;
  }
  pending_.emplace_back(partial, preview);
}

void PreviewWriter::commit() {
  // Whole on the disk before it takes the preview's name: a preview whose
  // time is newer than its source is never made again.
  for (const auto& [partial, preview] : pending_) files_.flushFile(partial);
  size_t moved = 0;
  try {
    for (; moved < pending_.size(); ++moved) files_.replace(pending_[moved].first, pending_[moved].second);
  } catch (...) {
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(moved));
    throw;
  }
  pending_.clear();
}

int64_t makeThumbBatch(const std::vector<ThumbJob>& batch, FileSystem& files) {
  PreviewWriter out(files);
  int64_t n = 0;
  try {
    for (const ThumbJob& job : batch) n += makeThumb(job, out) ? 1 : 0;
  } catch (...) {
    // The previews made before the failure still go into place.
    try {
      out.commit();
    } catch (...) {
    }
    throw;
  }
  out.commit();
  return n;
}

bool makeThumb(const ThumbJob& job) { return makeThumb(job, platformFiles()); }

bool makeThumb(const ThumbJob& job, FileSystem& files) {
  PreviewWriter out(files);
  if (!makeThumb(job, out)) return false;
  out.commit();
  return true;
}

bool makeThumb(const ThumbJob& job, PreviewWriter& out) {
  std::optional<std::string> jpeg;
  const fs::path source = platform::pathFromUtf8(job.sourcePath);
  if (auto image = platform::shellImage(source, kShellImageSide)) jpeg = jpegOf(*image);
  if (!jpeg && !isVideo(job.sourcePath)) jpeg = libraryPreview(source);
  if (!jpeg) return false;
  out.add(job, *jpeg);
  return true;
}

}  // namespace pellumar
