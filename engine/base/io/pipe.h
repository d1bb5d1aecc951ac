// A synchronous in-memory pipe: each write waits until readers have taken
// all of it. Closing either end with an error makes the other end's calls
// fail with that error.
#pragma once

#include <memory>
#include <utility>

#include "base/io/io.h"

namespace ferrow::io {

class PipeState;

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  IOResult Read(Bytes p) override;
  // Close makes later writes fail with ErrClosedPipe.
  Error Close() override { return CloseWithError(nullptr); }
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  IOResult Write(ConstBytes p) override;
  // Close makes reads end with ErrEOF once the data is taken.
  Error Close() override { return CloseWithError(nullptr); }
  // CloseWithError makes reads fail with err; the first close wins.
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> s_;
};

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe();

}  // namespace ferrow::io
