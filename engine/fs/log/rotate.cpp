/*
 * Appends pieces of log text to one file and moves that file to a time-stamped name when the next
 * piece would pass the size limit. The open stream and its byte count belong to mu_, which Write,
 * Rotate and Close take and the private helpers expect to be held. Pruning and compression run on
 * a background thread that is driven by two counters under cleanup_mu_, so slow file work there
 * does not hold up a Write. Closing is not final, as the next Write opens the file again.
 */
#include "fs/log/rotate.h"
#include "base/platform/fd.h"
#include "base/platform/files.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "base/strfmt/format.h"
#include "base/time/time.h"

namespace ferrow::fs::log {

namespace fsys = std::filesystem;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// Written as a sample time, with hyphens in place of colons, which Windows does not allow in file
// names. Cleanup parses names with the same layout, so after a change here backups with the old
// stamps are no longer recognised and stay for good.
constexpr std::string_view kBackupLayout = "2006-01-02T15-04-05.000";

struct NameParts {
  std::string dir, stem, ext;
};

// Opens a log file for appending, creating it as 0640 at once: a file made
// first with the umask's mode would be readable by others until changed.
std::FILE* OpenAppend(const std::string& filename) {
  auto fd = platform::Open(filename, O_WRONLY | O_CREAT | O_APPEND, 0640);
  if (!fd) return nullptr;
  std::FILE* f = ::fdopen(*fd, "ab");
  // The stream owns the descriptor only once fdopen succeeds, so on failure it is closed here.
  if (f == nullptr) platform::Close(*fd);
  return f;
}

// "logs/ferrow.log" gives "logs", "ferrow" and ".log", the dot staying with the extension. A bare
// name gets "." as its folder, because an empty path cannot be listed by Cleanup.
NameParts Split(const std::string& filename) {
  fsys::path p(filename);
  NameParts out;
  out.dir = p.parent_path().string();
  if (out.dir.empty()) out.dir = ".";
  out.stem = p.stem().string();
  out.ext = p.extension().string();
  return out;
}

// Compresses into a ".tmp" file and renames it at the end, so a name ending in ".gz" never stands
// for half a backup. The plain file goes last: a stop before that leaves both, and the next
// Cleanup compresses the plain one again over the old result.
Error GzipFile(const fsys::path& from, const fsys::path& to) {
  auto in_fd = platform::Open(from.string(), O_RDONLY, 0);
  std::FILE* in = in_fd ? ::fdopen(*in_fd, "rb") : nullptr;
  if (in == nullptr) {
    const int e = in_fd ? errno : in_fd.error();
    if (in_fd) platform::Close(*in_fd);
    return errors::New("failed to open log backup %q: %s", from.string(), std::strerror(e));
  }
  fsys::path tmp = to;
  tmp += ".tmp";
  // The backup is readable by exactly whom the log was.
  auto st = platform::Fstat(::fileno(in));
  const uint32_t mode = st ? (st->mode & platform::FileModePerm) : 0600;
  // A new temporary file starts readable by its owner alone and gets the log's mode afterwards.
  // Chmod is not subject to the umask, which could take bits off a mode given at creation.
  auto opened = platform::Open(tmp.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int fd = opened ? *opened : -1;
  if (fd >= 0 && platform::Chmod(tmp.string(), mode) != 0) {
    platform::Close(fd);
    platform::Unlink(tmp.string());
    fd = -1;
  }
  gzFile out = fd < 0 ? nullptr : gzdopen(fd, "wb");
  // From a successful gzdopen on, gzclose also closes the descriptor. Before that it must be
  // closed by hand.
  if (out == nullptr) {
    if (fd >= 0) platform::Close(fd);
    std::fclose(in);
    return errors::New("failed to create %q", tmp.string());
  }
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    if (n < sizeof buf) break;
  }
  // A short read ends the loop both at the end of the file and on an error, and only ferror tells
  // them apart.
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  // gzclose writes out what zlib still holds, so its failure means an incomplete backup just as a
  // failed gzwrite does.
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (!ok) {
    fsys::remove(tmp, ec);
    return errors::New("failed to compress log backup %q", from.string());
  }
  fsys::rename(tmp, to, ec);
  if (ec) return errors::New("failed to rename %q: %s", tmp.string(), ec.message());
  fsys::remove(from, ec);
  return {};
}

}  // namespace

int RoundSetting(double x) {
  if (x <= 0) return 0;
  if (x <= 1) return 1;
  return static_cast<int>(std::floor(x + 0.5));
}

// The clock is kept by reference and must outlive the writer. The thread starts in the body, when
// the mutexes and counters it uses exist.
RotatingWriter::RotatingWriter(RotateSettings settings, time::Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  cleaner_ = std::jthread([this](std::stop_token stop) { CleanupLoop(stop); });
}

RotatingWriter::~RotatingWriter() {
  Close();
  // The stop request wakes the cleaner from its wait, and the join lets a running cleanup finish
  // before the members go away.
  cleaner_.request_stop();
  cleaner_.join();
}

int64_t RotatingWriter::MaxBytes() const {
  // Widened to 64 bits before the multiplication, as 2048 MiB would already overflow an int.
  return static_cast<int64_t>(settings_.max_size_mb == 0 ? 100 : settings_.max_size_mb) * kMiB;
}

io::IOResult RotatingWriter::Write(io::ConstBytes p) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<int64_t>(p.size());
  if (len > MaxBytes()) {
    return {0, errors::New("write length %d exceeds maximum file size %d", len, MaxBytes())};
  }
  // True for the first write and for one after Close or a failed rotation, so the writer recovers
  // by itself.
  if (file_ == nullptr) {
    if (Error err = OpenExistingOrNew(p.size())) return {0, err};
  } else if (size_ + len > MaxBytes()) {
    // With a limit of 1 MiB, 600 KiB in the file and 600 KiB more make 1200 KiB, so the piece
    // starts a new file. A piece that fills the file exactly still fits.
    if (Error err = RotateLocked()) return {0, err};
  }
  std::size_t n = std::fwrite(p.data(), 1, p.size(), file_);
  // Flushed piece by piece, so lines are in the file at once and not lost in the stream's buffer
  // if the process dies.
  std::fflush(file_);
  size_ += static_cast<int64_t>(n);
  if (n != p.size()) return {n, errors::New("write to log file %q: %s", settings_.filename, std::strerror(errno))};
  return {n, {}};
}

Error RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

Error RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return {};
  int rc = std::fclose(file_);
  // Cleared even when fclose fails, because the stream may not be used again in either case. A
  // second Close then finds nothing to do.
  file_ = nullptr;
  if (rc != 0) return errors::New("close log file %q: %s", settings_.filename, std::strerror(errno));
  return {};
}

Error RotatingWriter::OpenExistingOrNew(std::size_t write_len) {
  RequestCleanup();
  std::error_code ec;
  auto existing = fsys::file_size(settings_.filename, ec);
  if (ec) return OpenNew();
  // The size left by an earlier run counts too: 1000 KiB found and 100 KiB to write exceed 1 MiB,
  // so the old file is moved aside before anything is written.
  if (static_cast<int64_t>(existing) + static_cast<int64_t>(write_len) > MaxBytes()) return RotateLocked();
  file_ = OpenAppend(settings_.filename);
  // A file that cannot be opened for appending is moved aside like a full one, and a fresh one
  // takes its place.
  if (file_ == nullptr) return OpenNew();
  size_ = static_cast<int64_t>(existing);
  return {};
}

Error RotatingWriter::OpenNew() {
  std::error_code ec;
  fsys::path p(settings_.filename);
  if (p.has_parent_path()) fsys::create_directories(p.parent_path(), ec);
  if (fsys::exists(p, ec)) {
    // Never move a backup over another one made in the same millisecond.
    std::string backup = BackupName(0);
    // Each step puts the stamp one millisecond later, so with .042 taken the next name tried ends
    // in .043.
    for (int step = 1; fsys::exists(backup, ec); ++step) backup = BackupName(step);
    fsys::rename(p, backup, ec);
    if (ec) return errors::New("can't rename log file: %s", ec.message());
  }
  file_ = OpenAppend(settings_.filename);
  if (file_ == nullptr) return errors::New("can't open new logfile: %s", std::strerror(errno));
  // The umask may have taken bits off at creation; the mode is 0640 whatever it is.
  platform::Chmod(settings_.filename, 0640);
  size_ = 0;
  return {};
}

Error RotatingWriter::RotateLocked() {
  if (file_ != nullptr) {
    // Closed before the rename: an open stream would follow the file and keep writing to the
    // backup, and Windows normally refuses to rename an open file. If OpenNew then fails, file_
    // stays null and the next Write tries again.
    std::fclose(file_);
    file_ = nullptr;
  }
  if (Error err = OpenNew()) return err;
  RequestCleanup();
  return {};
}

std::string RotatingWriter::BackupName(int step_ms) const {
  NameParts parts = Split(settings_.filename);
  time::Time now = clock_.Now().Add(time::Millisecond * step_ms);
  now = settings_.local_time ? now.Local() : now.UTC();
  fsys::path out = fsys::path(parts.dir) / (parts.stem + "-" + now.Format(kBackupLayout) + parts.ext);
  return out.string();
}

void RotatingWriter::RequestCleanup() {
  std::lock_guard lock(cleanup_mu_);
  ++cleanup_asked_;
  // The cleaner and callers of WaitForCleanup wait on the same condition variable, so waking just
  // one could wake the wrong one.
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  uint64_t target = cleanup_asked_;
  cleanup_cv_.wait(lock, [&] { return cleanup_done_ >= target; });
}

void RotatingWriter::CleanupLoop(std::stop_token stop) {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    // False only when a stop is requested with nothing left to do, so a cleanup asked for before
    // destruction is still carried out.
    if (!cleanup_cv_.wait(lock, stop, [&] { return cleanup_asked_ > cleanup_done_; })) return;
    // Taken before the lock is released, so one pass answers the requests made so far. With 3
    // asked and 1 done, the pass sets done to 3; a fourth request during it leads to another pass.
    uint64_t target = cleanup_asked_;
    lock.unlock();
    Cleanup();
    lock.lock();
    cleanup_done_ = target;
    cleanup_cv_.notify_all();
  }
}

// Prunes backups by count and age, then compresses what is left.
void RotatingWriter::Cleanup() {
  if (settings_.max_backups == 0 && settings_.max_age_days == 0 && !settings_.compress) return;
  NameParts parts = Split(settings_.filename);
  const std::string prefix = parts.stem + "-";
  struct Backup {
    time::Time when;
    std::vector<fsys::path> files;  // the plain file and/or its .gz
    bool compressed = false;
    bool plain = false;
  };
  // A plain file and its ".gz" share a stamp and so count as one backup against max_backups.
  std::map<std::string, Backup> backups;  // by time stamp text
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(parts.dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    bool gz = false;
    std::string rest = name.substr(prefix.size());
    // Tested before the plain ending, because a log name without an extension makes parts.ext
    // empty and any name ends with that. The 3 is the length of ".gz".
    if (rest.ends_with(parts.ext + ".gz")) {
      gz = true;
      rest.resize(rest.size() - parts.ext.size() - 3);
    } else if (rest.ends_with(parts.ext)) {
      rest.resize(rest.size() - parts.ext.size());
    } else {
      continue;
    }
    auto when = settings_.local_time ? time::ParseInLocal(kBackupLayout, rest) : time::Parse(kBackupLayout, rest);
    // A name such as "ferrow-notes.log" has the right prefix and ending but no time stamp, and is
    // left alone.
    if (!when) continue;
    Backup& b = backups[rest];
    b.when = *when;
    b.files.push_back(entry.path());
    (gz ? b.compressed : b.plain) = true;
  }
  std::vector<Backup*> newest_first;
  // Pointers into the map stay valid, as nothing is added to it from here on.
  for (auto& [stamp, b] : backups) newest_first.push_back(&b);
  std::sort(newest_first.begin(), newest_first.end(),
            [](const Backup* a, const Backup* b) { return a->when.After(b->when); });
  std::vector<Backup*> keep;
  // With 2 days and a clock at 8 March 14:07, the cutoff is 6 March 14:07. With no age limit it
  // equals the present and is not used.
  const time::Time cutoff = clock_.Now().Add(time::Hour * (-24 * static_cast<int64_t>(settings_.max_age_days)));
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    Backup* b = newest_first[i];
    // Places count from the newest, so a maximum of 2 keeps places 0 and 1.
    bool too_many = settings_.max_backups > 0 && i >= static_cast<std::size_t>(settings_.max_backups);
    bool too_old = settings_.max_age_days > 0 && b->when.Before(cutoff);
    if (too_many || too_old) {
      for (const auto& f : b->files) fsys::remove(f, ec);
    } else {
      keep.push_back(b);
    }
  }
  if (!settings_.compress) return;
  for (Backup* b : keep) {
    // A backup with no plain file is already compressed.
    if (!b->plain) continue;
    for (const auto& f : b->files) {
      if (f.extension() == ".gz") continue;
      fsys::path gz = f;
      gz += ".gz";
      GzipFile(f, gz);
    }
  }
}

}  // namespace ferrow::fs::log
