// The live progress block of --progress: the global stats at the bottom of
// the console, redrawn in place, with log lines printed above it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ferrow::cmd {

// startProgress starts the display and gives its stop, which draws the last
// block, puts the log output back and waits for the task to end.
std::function<void()> startProgress();

// printProgress redraws the block, with message (when not empty) printed
// above it.
void printProgress(std::string_view message);

// progressBuffer is one redraw as bytes: it erases the oldLines lines of the
// block last drawn, prints message above and draws stats cut to width. It
// gives the bytes and the new block's line count.
std::pair<std::string, int> progressBuffer(int oldLines, int width, std::string_view stats,
                                           std::string_view message);

}  // namespace ferrow::cmd
