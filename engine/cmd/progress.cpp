#include "cmd/progress.h"

#include <memory>
#include <mutex>

#include "base/strfmt/strings.h"
#include "base/time/ticker.h"
#include "cmd/cmd.h"
#include "fs/accounting/stats_groups.h"
#include "fs/log/handler.h"
#include "fs/log/options.h"
#include "fs/operations/operations.h"
#include "lib/terminal/terminal.h"

namespace ferrow::cmd {

namespace {

constexpr std::string_view kUp = "\x1b[1A";
constexpr std::string_view kEraseLine = "\x1b[2K";
constexpr std::string_view kStartOfLine = "\x1b[1G";

// Both under the report-printing lock, which orders the redraws and the
// report lines printed through the display.
int lineCount = 0;
ProgressIO progressIO;

std::string globalStatsText() { return fs::accounting::GlobalStats()->String(); }

// Whether log lines go to the console, where they must pass above the block.
bool logToConsole() {
  const auto opt = fs::log::Opt();
  return !opt->UseSyslog && opt->File.empty();
}

}  // namespace

std::pair<std::string, int> progressBuffer(int oldLines, int width, std::string_view stats,
                                           std::string_view message) {
  stats = strfmt::TrimSpace(stats);
  message = strfmt::TrimSpace(message);
  std::string out;
  if (!message.empty()) {
    out += "\n";
    out += kUp;
  }
  out += kEraseLine;
  for (int n = oldLines - 1; n > 0; --n) {
    out += kUp;
    out += kEraseLine;
  }
  out += kStartOfLine;
  if (!message.empty()) {
    out += kEraseLine;
    out += message;
    out += "\n";
  }
  auto lines = strfmt::Split(stats, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i].substr(0, static_cast<std::size_t>(std::max(width, 0)));
  }
  return {std::move(out), static_cast<int>(lines.size())};
}

void printProgress(std::string_view message) {
  std::lock_guard lock(fs::operations::OutputMutex());
  const int width = lib::terminal::GetSize().width;
  auto [out, lines] =
      progressBuffer(lineCount, width, progressIO.stats ? progressIO.stats() : globalStatsText(), message);
  lineCount = lines;
  if (progressIO.write) {
    progressIO.write(out);
  } else {
    lib::terminal::Write(out);
  }
}

ProgressIO setProgressIO(ProgressIO io) {
  std::lock_guard lock(fs::operations::OutputMutex());
  return std::exchange(progressIO, std::move(io));
}

std::function<void()> startProgress(const Context& ctx) {
  time::Duration interval = time::Millisecond * 500;
  if (ShowStats() && StatsInterval() > time::Duration(0)) interval = StatsInterval();
  auto saved = std::make_shared<fs::operations::PrinterFn>(
      fs::operations::SetStdoutPrinter([](std::string_view text) { printProgress(text); }));
  const bool console = logToConsole();
  if (console) {
    fs::log::DefaultHandler().SetOutput([](int, std::string_view line) { printProgress(line); });
  }
  auto ticker = std::make_shared<time::Ticker>(ctx.Clock(), interval, [](time::Time) { printProgress(""); });
  return [ticker, console, saved] {
    ticker->Stop();
    printProgress("");
    if (console) fs::log::DefaultHandler().ResetOutput();
    fs::operations::SetStdoutPrinter(std::move(*saved));
    std::lock_guard lock(fs::operations::OutputMutex());
    if (progressIO.write) {
      progressIO.write("\n");
    } else {
      lib::terminal::Write("\n");
    }
  };
}

}  // namespace ferrow::cmd
