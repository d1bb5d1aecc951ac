// The one writer of every file the app writes. A write goes to "<name>.tmp"
// beside the target (mode 0600), whole, is flushed to the disk, renamed over
// the target in one step, and the folder is flushed after it; the folders it
// makes are 0700. The old file is never deleted first: when any step fails
// the target stays as it was and the failure goes to the caller.
//
// Writes run one after the other on the writer's own thread, in the order in
// which they were asked for, so two writes of one file never overlap (they
// share the temporary name) and the last one asked for is the one that stays.
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QThreadPool>

#include <memory>
#include <string>

#include "src/core/async.h"
#include "src/core/storage/file_system.h"

namespace pellumar {

class FileWriter {
 public:
  explicit FileWriter(std::shared_ptr<FileSystem> files);
  ~FileWriter();

  // Writes the bytes into the file, creating its folder (0700) when missing.
  QFuture<void> write(fs::path file, std::string bytes);

  // Runs a file step in order with the writes (a read sees every write asked
  // for before it).
  template <class F>
  auto run(F fn) {
    return runCpu(std::move(fn), &thread_);
  }

  FileSystem& files() { return *files_; }

  // The steps of one write, on the calling thread.
  static void writeNow(FileSystem& files, const fs::path& file, std::string_view bytes);

 private:
  std::shared_ptr<FileSystem> files_;
  QThreadPool thread_;
};

}  // namespace pellumar
