// Checking a destination tree against a source tree without changing
// either: files missing on either side, matching and differing, reported
// file by file with the marks of the per-file report and counted at the
// end. Check compares stored sizes and hashes, CheckDownload the bytes,
// CheckSum one tree with a checksum file.
//
//   operations::CheckOpt opt{.Fdst = dst, .Fsrc = src, .Combined = &out};
//   Error err = operations::Check(ctx, opt);   // "3 differences found"
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/hash/hash.h"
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

// HashSums: path to lower-case hash, as a checksum file lists them.
using HashSums = std::map<std::string, std::string>;

// CheckSum checks the files of fsrc against the checksum file sumFile of
// fsum ("<hash>  <path>" lines), with the hashes the remote stores or, with
// download, by reading the files. Without options the lines go to
// standard output.
Error CheckSum(const Context& ctx, const FsPtr& fsrc, const FsPtr& fsum, std::string_view sumFile, hash::Type ht,
               const CheckOpt* opt, bool download);
// ParseSumFile reads a checksum file; bad and duplicate lines are warned
// about (three at most).
Result<HashSums> ParseSumFile(const Context& ctx, const ObjectPtr& sumFile);
// ApplyTransforms puts a path in the form paths are matched by: normal
// form C unless --no-unicode-normalization, lower case with
// --ignore-case-sync. ToNormal does the two on request.
std::string ApplyTransforms(const Context& ctx, std::string_view s);
std::string ToNormal(std::string_view s, bool normUnicode, bool normCase);

// CheckIdenticalDownload compares the bytes of two objects, with
// low-level retries: (differ, error).
std::pair<bool, ferrow::Error> CheckIdenticalDownload(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src);
// CheckEqualReaders compares two streams block by block.
std::pair<bool, ferrow::Error> CheckEqualReaders(io::Reader& a, io::Reader& b);

}  // namespace ferrow::fs::operations
