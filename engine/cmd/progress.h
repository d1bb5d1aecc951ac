// The live progress block of --progress: the global stats at the bottom of
// the console, redrawn in place, with log lines and the report lines meant
// for standard output printed above it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"

namespace ferrow::cmd {

// startProgress starts the display, redrawing on ctx's clock, and gives its
// stop, which draws the last block, puts the log output and the standard
// output printer back and waits for a redraw in progress.
std::function<void()> startProgress(const Context& ctx = context::Background());

// printProgress redraws the block, with message (when not empty) printed
// above it.
void printProgress(std::string_view message);

// progressBuffer is one redraw as bytes: it erases the oldLines lines of the
// block last drawn, prints message above and draws stats cut to width. It
// gives the bytes and the new block's line count.
std::pair<std::string, int> progressBuffer(int oldLines, int width, std::string_view stats,
                                           std::string_view message);

// The display's ends: the stats text it shows (the global stats group's)
// and the console writer every redraw goes to in one write. Tests put
// their own in; setProgressIO gives the ones it replaced, and an empty
// member puts back the default.
struct ProgressIO {
  std::function<std::string()> stats;
  std::function<void(std::string_view)> write;
};
ProgressIO setProgressIO(ProgressIO io);

}  // namespace ferrow::cmd
