/*
 * Keeps an event log as a text file per source, and points the standard error at another file.
 * Open works out the path, makes the folder and opens the file for appending; Report then adds an
 * entry, and Close ends the log. One mutex guards the file pointer in Report and Close, and a null
 * pointer means closed.
 */
#include "base/platform/eventlog.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/platform/dirs.h"
#include "base/platform/errno.h"
#include "base/time/clock.h"

namespace ferrow::platform {

namespace {

std::string_view TypeName(EventType t) {
  switch (t) {
    case EventType::kInformation: return "information";
    case EventType::kWarning: return "warning";
    case EventType::kError: return "error";
  }
  return "information";
}

}  // namespace

EventLog::~EventLog() { Close(); }

Result<std::string> EventLog::Path(std::string_view source) {
  auto cache = CacheDir();
  // Without a cache folder the events go to the temporary folder.
  std::string dir = cache ? *cache : TempDir();
  return (std::filesystem::path(dir) / (std::string(source) + "-events.log")).string();
}

Error EventLog::Register(std::string_view) { return {}; }

Result<std::unique_ptr<EventLog>> EventLog::Open(std::string_view source) {
  auto path = Path(source);
  if (!path) return Unexpected(path.error());
  std::error_code ec;
  // The result in ec is not looked at: if the folder could not be made, fopen fails and that is
  // reported.
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  std::FILE* f = std::fopen(path->c_str(), "ab");
  if (f == nullptr) return Unexpected(errors::New("open %s: %s", *path, ErrnoText(errno)));
  return std::unique_ptr<EventLog>(new EventLog(std::string(source), f));
}

Error EventLog::Report(EventType type, uint32_t event_id, std::string_view message) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return errors::New("event log closed");
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = time::SystemClock().Now().RFC3339Nano() + " " + std::string(TypeName(type)) + " " +
                     std::to_string(event_id) + " " + source_ + ": " + std::string(message) + "\n";
  // Flushed at once, so that the event outlives a crash of the process.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    return errors::New("write event: %s", ErrnoText(errno));
  }
  return {};
}

Error EventLog::Close() {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return {};
  int rc = std::fclose(file_);
  // fclose gives up the stream even when it fails, so the pointer is dropped before rc is checked,
  // and the destructor's Close then does nothing.
  file_ = nullptr;
  if (rc != 0) return errors::New("close event log: %s", ErrnoText(errno));
  return {};
}

Error RedirectStderr(int fd) {
  if (::dup2(fd, 2) < 0) return errors::New("%s", ErrnoText(errno));
  return {};
}

}  // namespace ferrow::platform
