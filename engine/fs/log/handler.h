// The log output handler: every log record becomes one text line or one
// JSON line, written to standard error, to the log file, or to a function
// that takes the place of that writer for a while (the progress display),
// and copied to extra outputs (the event log).
//
// Text:  2025/03/07 14:07:09 NOTICE: remote/file: message
// JSON:  {"time":"2025-03-07T14:07:09.5+01:00","level":"notice","msg":"message\n",
//         ...the record's attributes...,"source":"dir/file.cpp:42"}
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/io/io.h"
#include "fs/bits.h"
#include "fs/log.h"

namespace ferrow::fs::log {

struct logFormatChoices {
  static constexpr std::array<BitsChoicesInfo, 9> Choices() {
    return {{{1, "date"},
             {2, "time"},
             {4, "microseconds"},
             {8, "UTC"},
             {16, "longfile"},
             {32, "shortfile"},
             {64, "pid"},
             {128, "nolevel"},
             {256, "json"}}};
  }
};
using LogFormat = Bits<logFormatChoices>;

inline constexpr LogFormat logFormatDate{1};
inline constexpr LogFormat logFormatTime{2};
inline constexpr LogFormat logFormatMicroseconds{4};
inline constexpr LogFormat logFormatUTC{8};
inline constexpr LogFormat logFormatLongFile{16};
inline constexpr LogFormat logFormatShortFile{32};
inline constexpr LogFormat logFormatPid{64};
inline constexpr LogFormat logFormatNoLevel{128};
inline constexpr LogFormat logFormatJSON{256};

// Receives a record's level and its whole line, line feed included. Runs
// under the handler's mutex: it must not log.
using OutputFn = std::function<void(int level, std::string_view line)>;

// The handler level's name in text lines ("NOTICE"); "" for an unnamed one.
std::string_view LevelName(int level);

class OutputHandler final : public LogHandler {
 public:
  // writer must outlive the handler; level is a handler level number.
  OutputHandler(io::Writer& writer, int level, LogFormat format);

  bool Enabled(int level) const override;
  void Handle(const LogRecord& record) override;

  // SetOutput sends the main output to fn until ResetOutput.
  void SetOutput(OutputFn fn);
  // ResetOutput gives the main output back to the previous function, or to
  // the writer.
  void ResetOutput();
  // AddOutput copies every record, in JSON or text form, to fn.
  void AddOutput(bool json, OutputFn fn);
  // SetLevel sets the handler level and gives the previous one.
  int SetLevel(int level);
  int Level() const { return level_.load(std::memory_order_relaxed); }

  // Set while the program starts, before other threads log.
  void SetWriter(io::Writer& writer) { writer_ = &writer; }
  void SetFormat(LogFormat format) { format_ = format; }
  LogFormat Format() const { return format_; }

  // The two line forms of a record.
  std::string TextLine(const LogRecord& record) const;
  std::string JSONLine(const LogRecord& record) const;

 private:
  struct Extra {
    bool json;
    OutputFn fn;
  };

  std::atomic<int> level_;
  io::Writer* writer_;
  LogFormat format_;
  std::mutex mu_;
  std::vector<OutputFn> output_;
  std::vector<Extra> extra_;
};

// A writer on the process's standard error.
io::Writer& Stderr();

// DefaultHandler is the process-wide handler: made on first use on
// standard error with the date and time format at NOTICE, and installed as
// the handler of every log call.
OutputHandler& DefaultHandler();

// InstallDefaultHandler makes the process-wide handler (at the given
// handler level) and installs it; the program's start calls it with the
// level of InitialLogLevel.
OutputHandler& InstallDefaultHandler(int level);

// Source gives the caller position of a record: the last directory, the
// file name, ":" and the line ("fs/log.cpp:42"); "" when unknown.
std::string Source(const std::source_location& loc);

}  // namespace ferrow::fs::log
