// The process's standard streams as unbuffered readers and writers over
// their descriptors.
#pragma once

#include "base/io/io.h"

namespace ferrow::platform {

// Reads a descriptor directly: nothing past what a caller asks for is taken
// from it. The end of the input is io::ErrEOF.
class FdReader : public io::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  io::IOResult Read(io::Bytes p) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes a descriptor directly, all of each write or an error.
class FdWriter : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  io::IOResult Write(io::ConstBytes p) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The standard streams, alive for the whole process.
FdReader& Stdin();
FdWriter& Stdout();
FdWriter& Stderr();

}  // namespace ferrow::platform

namespace ferrow::platform {

// Exit ends the process at once with code, after flushing the C standard
// streams. No static destructor runs, so threads still working cannot meet
// torn-down globals.
[[noreturn]] void Exit(int code);

}  // namespace ferrow::platform
