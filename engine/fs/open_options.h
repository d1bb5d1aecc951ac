// The kinds of open option beside HTTPOption (types.h), and the helpers
// that read a list of them: ranges, seeks, wanted hashes and metadata.
//
//   fs::OpenOptions opts{std::make_shared<fs::RangeOption>(0, 99)};
//   fs::FixRangeOption(opts, size);        // for a service without suffix ranges
//   fs::OpenOptionAddHeaders(opts, headers);  // "Range": "bytes=0-99"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "fs/hash/hash.h"
#include "fs/types.h"

namespace ferrow::fs {

// A byte range; End is inclusive and -1 means not given. (Start, -1) reads
// from Start to the end, (-1, End) the last End bytes.
class RangeOption final : public OpenOption {
 public:
  RangeOption() = default;
  RangeOption(int64_t start, int64_t end) : Start(start), End(end) {}
  // "Range" with "bytes=" Start "-" End, each left out when negative.
  std::pair<std::string, std::string> Header() const override;
  bool Mandatory() const override { return true; }
  // "RangeOption(0,99)"
  std::string String() const override;
  // Decode gives the first byte to read and the number of bytes to read
  // (-1: to the end) for an object of the given size (negative: not
  // known). An end at or past the object's end reads to its end; a suffix
  // longer than the object is the whole object.
  std::pair<int64_t, int64_t> Decode(int64_t size) const;
  static constexpr std::string_view kTypeName = "*fs.RangeOption";

  int64_t Start = -1;
  int64_t End = -1;
};

// ParseRangeOption reads one HTTP Range header value such as "bytes=10-".
Result<RangeOption> ParseRangeOption(std::string_view text);

// Start reading at Offset.
class SeekOption final : public OpenOption {
 public:
  SeekOption() = default;
  explicit SeekOption(int64_t offset) : Offset(offset) {}
  std::pair<std::string, std::string> Header() const override { return {}; }
  bool Mandatory() const override { return false; }
  // "SeekOption(10)"
  std::string String() const override;
  static constexpr std::string_view kTypeName = "*fs.SeekOption";

  int64_t Offset = 0;
};

// The hash kinds the caller wants computed during a transfer.
class HashesOption final : public OpenOption {
 public:
  HashesOption() = default;
  explicit HashesOption(hash::Set hashes) : Hashes(hashes) {}
  std::pair<std::string, std::string> Header() const override { return {}; }
  bool Mandatory() const override { return false; }
  // "HashesOption([md5, sha1])"
  std::string String() const override;
  static constexpr std::string_view kTypeName = "*fs.HashesOption";

  hash::Set Hashes;
};

// An option that does nothing; stands in for a removed one.
class NullOption final : public OpenOption {
 public:
  std::pair<std::string, std::string> Header() const override { return {}; }
  bool Mandatory() const override { return false; }
  std::string String() const override { return "NullOption()"; }
  static constexpr std::string_view kTypeName = "*fs.NullOption";
};

// Metadata to store with the upload.
class MetadataOption final : public OpenOption {
 public:
  MetadataOption() = default;
  explicit MetadataOption(fs::Metadata metadata) : Metadata(std::move(metadata)) {}
  std::pair<std::string, std::string> Header() const override { return {}; }
  bool Mandatory() const override { return false; }
  // "MetadataOption(map[a:1 b:2])"
  std::string String() const override;
  static constexpr std::string_view kTypeName = "*fs.MetadataOption";

  fs::Metadata Metadata;
};

// FixRangeOption rewrites, in place, the range and seek options of the
// list for an object of the given size, so that every range is counted
// from the start and ends inside the object: a suffix range becomes an
// absolute one (a suffix longer than the object is the whole object), an
// end at or past the object's end or missing becomes the last byte, a seek becomes a
// range; with size 0 the ranges are dropped (NullOption), with a negative
// (unknown) size nothing changes. The options themselves are not modified:
// their slots get new ones.
void FixRangeOption(OpenOptions& options, int64_t size);

// OpenOptionAddHeaders sets the header of every option that has a non-empty
// key and value, in order (a later option wins).
void OpenOptionAddHeaders(const OpenOptions& options, std::map<std::string, std::string>& headers);

// An HTTP header map: canonical key to its values.
using HTTPHeader = std::map<std::string, std::vector<std::string>>;

// CanonicalHeaderKey capitalises each dash-separated word: "content-type"
// gives "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

// OpenOptionAddHTTPHeaders is OpenOptionAddHeaders into an HTTP header map:
// canonical keys, and each value replacing what the key had.
void OpenOptionAddHTTPHeaders(HTTPHeader& headers, const OpenOptions& options);

}  // namespace ferrow::fs
