// An on-disk sorter of strings, for directories too large to sort in memory.
//
// Keys arrive on a bounded input channel; every chunk of them is sorted by
// a pool of workers and written to a temporary file (mode 0600: keys hold
// file names; unlinked at once, so nothing is left behind on any way out);
// when the input is closed the files are merged onto the output channel,
// byte-wise ascending, which is then closed. A failure is sent as the last
// item of the output and closes the input, so a blocked producer wakes up.
//
//   extsort::Sorter s(input, {});
//   std::jthread t([&] { s.Sort(ctx); });     // cancelling ctx stops it
//   while (auto item = s.Output()->Recv()) ...
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/channel.h"

namespace ferrow::fs::list::extsort {

struct Config {
  std::size_t ChunkSize = 32768;          // keys per sorted chunk
  int NumWorkers = 8;                     // chunks sorted at once
  std::size_t SortedChanBuffSize = 1024;  // room on the output channel
  std::string TempFilesDir;               // "" for the system's folder
};

// One item of the output: a key, or the error that ended the sort.
using Item = Result<std::string>;

class Sorter {
 public:
  Sorter(std::shared_ptr<ferrow::sync::Channel<std::string>> input, Config cfg);
  Sorter(const Sorter&) = delete;
  Sorter& operator=(const Sorter&) = delete;

  const std::shared_ptr<ferrow::sync::Channel<Item>>& Output() const { return output_; }

  // Sort runs the whole sort on the calling task and closes the output.
  void Sort(const Context& ctx);

 private:
  Error run(const Context& ctx);

  std::shared_ptr<ferrow::sync::Channel<std::string>> input_;
  std::shared_ptr<ferrow::sync::Channel<Item>> output_;
  Config cfg_;
};

}  // namespace ferrow::fs::list::extsort
