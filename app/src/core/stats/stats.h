// The engine's log on standard error, read line by line: with
// "--use-json-log" every line is one JSON object, and with "--stats" one of
// them carries the transfer statistics every second. Also the texts the run
// page and the run summary show: friendly error sentences, byte counts and
// times left. Everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellumar {

// One running transfer.
struct InFlight {
  std::string name;  // relative to the step's source
  int percentage = 0;
  int64_t size = 0;
  double speed = 0;  // current bytes per second
  bool operator==(const InFlight&) const = default;
};

// The statistics of one step, as of one stats line.
struct RunProgress {
  int64_t bytes = 0;
  int64_t totalBytes = 0;
  int64_t transfers = 0;
  int64_t totalTransfers = 0;
  int64_t errors = 0;
  int64_t deletes = 0;
  double speed = 0;            // average bytes per second
  std::optional<int64_t> eta;  // seconds; none while there is no estimate
  std::vector<InFlight> transferring;

  // bytes / totalBytes within 0..1; 0 when the total is 0.
  double fraction() const;
  bool operator==(const RunProgress&) const = default;
};

// One line of the engine's standard error.
struct LogLine {
  std::string level = "info";  // as the engine writes it, lower case
  std::string text;            // trimmed
  std::optional<RunProgress> stats;
  std::optional<std::string> skipped;  // "delete" for a deletion a dry run leaves out
  std::optional<std::string> object;   // the file the line is about, relative to its remote

  bool isError() const { return level == "error" || level == "critical"; }
  bool operator==(const LogLine&) const = default;
};

// The line parsed; none for a blank line. A line that is not a JSON object
// is an information line. A JSON object whose known keys hold values of
// another kind throws a FormatException (the engine never writes one).
std::optional<LogLine> parseLogLine(std::string_view line);

// The sentence shown for an engine error, or the text itself.
std::string friendlyError(std::string_view text);

// "1023 B", "1.5 KB" … "1024.0 TB" (powers of 1024).
std::string formatBytes(double bytes);

// "-", "59s", "2m 5s", "1h 2m".
std::string formatEta(std::optional<int64_t> seconds);

}  // namespace pellumar
