// Checking a destination tree against a source tree without changing
// either: files missing on either side, matching and differing, reported
// file by file with the marks of the per-file report and counted at the
// end. Check compares stored sizes and hashes, CheckDownload the bytes.
//
//   operations::CheckOpt opt{.Fdst = dst, .Fsrc = src, .Combined = &out};
//   Error err = operations::Check(ctx, opt);   // "3 differences found"
#pragma once

#include <functional>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// checkFn decides one pair: (differ, noHash, error).
struct CheckResult {
  bool differ = false;
  bool noHash = false;
  ferrow::Error err;
};
using checkFn = std::function<CheckResult(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src)>;

struct CheckOpt {
  FsPtr Fdst;
  FsPtr Fsrc;
  checkFn Check;
  bool OneWay = false;  // only the source's files must be on the destination
  // Where the paths go by mark; each may be absent. Combined gets
  // "<mark> <path>" lines.
  io::Writer* Combined = nullptr;
  io::Writer* MissingOnSrc = nullptr;
  io::Writer* MissingOnDst = nullptr;
  io::Writer* Match = nullptr;
  io::Writer* Differ = nullptr;
  io::Writer* Error = nullptr;
};

Error CheckFn(const Context& ctx, const CheckOpt& opt);
Error Check(const Context& ctx, const CheckOpt& opt);
Error CheckDownload(const Context& ctx, const CheckOpt& opt);

// CheckIdenticalDownload compares the bytes of two objects, with
// low-level retries: (differ, error).
std::pair<bool, ferrow::Error> CheckIdenticalDownload(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src);
// CheckEqualReaders compares two streams block by block.
std::pair<bool, ferrow::Error> CheckEqualReaders(io::Reader& a, io::Reader& b);

}  // namespace ferrow::fs::operations
