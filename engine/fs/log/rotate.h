// A log file that is moved aside once it would grow past a size, with old
// files pruned by count and age and optionally compressed with gzip.
//
// Backups are named after the log file: "ferrow.log" rotated at 14:07:09.042
// on 5 March 2024 becomes "ferrow-2024-03-05T14-07-09.042.log" in the same
// folder. Pruning and compression run on a thread of the writer's own, at
// the first write and after each rotation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/io/io.h"
#include "base/time/clock.h"

namespace ferrow::fs::log {

struct RotateSettings {
  std::string filename;
  int max_size_mb = 0;   // 0: 100 MiB
  int max_backups = 0;   // 0: keep every backup
  int max_age_days = 0;  // 0: no age limit
  bool compress = false;
  bool local_time = true;  // backup names in local time, else UTC
};

// RoundSetting turns a real number of mebibytes or days into a setting: 0
// when at most 0, 1 when at most 1, else the nearest integer, halves up.
int RoundSetting(double x);

class RotatingWriter : public io::Writer, public io::Closer {
 public:
  explicit RotatingWriter(RotateSettings settings, time::Clock& clock = time::SystemClock());
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Write appends p as one piece, rotating first when it would not fit. A
  // piece larger than the maximum size fails and is dropped.
  io::IOResult Write(io::ConstBytes p) override;
  // Rotate moves the current file aside now.
  Error Rotate();
  Error Close() override;
  // WaitForCleanup blocks until the pruning and compression asked for so far
  // are done.
  void WaitForCleanup();

  int64_t MaxBytes() const;

 private:
  Error OpenExistingOrNew(std::size_t write_len);
  Error OpenNew();
  Error RotateLocked();
  std::string BackupName(int step_ms) const;
  void RequestCleanup();
  void CleanupLoop(std::stop_token stop);
  void Cleanup();

  const RotateSettings settings_;
  time::Clock& clock_;

  std::mutex mu_;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable_any cleanup_cv_;
  uint64_t cleanup_asked_ = 0;
  uint64_t cleanup_done_ = 0;
  std::jthread cleaner_;
};

}  // namespace ferrow::fs::log
