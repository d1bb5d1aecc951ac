// The system event log, and handing the process's standard error to a file.
//
// On Windows events go to the Application event log under a registered
// source. Here, where there is none, each event is one line appended to a
// file of the source's own in the user's cache folder, with the same event
// types and identifiers, so that what the engine reports can still be read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::platform {

enum class EventType { kInformation, kWarning, kError };

class EventLog {
 public:
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Register records the source once per machine; failures do not matter
  // to the caller and are returned only for tests.
  static Error Register(std::string_view source);
  // Open opens the source for reporting.
  static Result<std::unique_ptr<EventLog>> Open(std::string_view source);

  // Report writes one event.
  Error Report(EventType type, uint32_t event_id, std::string_view message);
  Error Close();

  // Where the events of a source go on this platform.
  static Result<std::string> Path(std::string_view source);

 private:
  EventLog(std::string source, std::FILE* file) : source_(std::move(source)), file_(file) {}
  std::string source_;
  std::mutex mu_;
  std::FILE* file_;
};

// RedirectStderr makes the open file descriptor the process's standard
// error, so that whatever writes there — crash reports and the children
// started later included — lands in the file.
Error RedirectStderr(int fd);

}  // namespace ferrow::platform
