/*
 * Turns open options into header values, read positions and text, and parses a Range header back
 * into an option. RangeOption carries most of the logic: a negative Start makes End a suffix
 * length, and Decode resolves both against an object size. FixRangeOption does a similar
 * resolution on a whole list, replacing slots so that options shared with the caller stay
 * unchanged. The header helpers walk a list in order and skip options that give an empty key or
 * value.
 */
#include "fs/open_options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

#include "base/strfmt/format.h"
#include "fs/value.h"

namespace ferrow::fs {

std::pair<std::string, std::string> RangeOption::Header() const {
  // A missing bound leaves its side of the dash empty: (-1,500) gives "bytes=-500" and (100,-1)
  // gives "bytes=100-".
  std::string value = "bytes=";
  if (Start >= 0) value += std::to_string(Start);
  value += '-';
  if (End >= 0) value += std::to_string(End);
  return {"Range", value};
}

std::string RangeOption::String() const { return strfmt::Sprintf("RangeOption(%d,%d)", Start, End); }

// For size 1000, (10,19) gives offset 10 and count 10, and (-1,500) gives offset 500 and count -1.
// An end before the start is not rejected: (4,3) gives count 0 and (4,1) gives count -2.
std::pair<int64_t, int64_t> RangeOption::Decode(int64_t size) const {
  if (Start < 0) {
    if (End < 0) return {0, -1};
    // The last End bytes: more than the object holds is all of it.
    if (size >= 0) return {End >= size ? 0 : size - End, -1};
    // With an unknown size the offset is negative: size -1 and End 500 give -501. For size -1 the
    // largest End lands exactly on the int64 minimum; sizes below that can overflow and are held
    // at the minimum.
    int64_t offset = 0;
    if (__builtin_sub_overflow(size, End, &offset)) offset = std::numeric_limits<int64_t>::min();
    return {offset, -1};
  }
  // An end at or past the end of the object reads to its end, and so does
  // one whose count has no int64 (0 to the largest end).
  if (End < 0 || (size >= 0 && End >= size) || End - Start == std::numeric_limits<int64_t>::max()) {
    return {Start, -1};
  }
  // Start and End are both at least 0 here, so the subtraction cannot overflow, and the largest
  // difference was handled above, so adding 1 cannot either.
  return {Start, End - Start + 1};
}

namespace {

// A decimal integer of at least 0, the whole text.
bool ParseOffset(std::string_view s, int64_t& out) {
  // from_chars would accept a leading minus, so signs are refused first. The empty check has to
  // come before front().
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Stopping early means trailing text, such as "5-10" after the 5, and a number too large for
  // int64 sets ec.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<RangeOption> ParseRangeOption(std::string_view text) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!text.starts_with(kPrefix)) return Unexpected(errors::New("range: header invalid: doesn't start with bytes="));
  const std::string_view rest = text.substr(kPrefix.size());
  if (rest.find(',') != std::string_view::npos) {
    return Unexpected(errors::New("range: header invalid: contains multiple ranges which isn't supported"));
  }
  // The first dash splits the value, so "-5-10" has an empty start and the end "5-10", which
  // ParseOffset refuses.
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return Unexpected(errors::New("range: header invalid: contains no '-'"));
  const std::string_view start = TrimSpace(rest.substr(0, dash));
  const std::string_view end = TrimSpace(rest.substr(dash + 1));
  // A side left empty keeps its -1, the mark for not given.
  RangeOption o(-1, -1);
  if (!start.empty() && !ParseOffset(start, o.Start)) return Unexpected(errors::New("range: header invalid: bad start"));
  if (!end.empty() && !ParseOffset(end, o.End)) return Unexpected(errors::New("range: header invalid: bad end"));
  return o;
}

std::string SeekOption::String() const { return strfmt::Sprintf("SeekOption(%d)", Offset); }

std::string HashesOption::String() const { return "HashesOption(" + Hashes.String() + ")"; }

std::string MetadataOption::String() const {
  std::string s = "MetadataOption(map[";
  bool first = true;
  for (const auto& [k, v] : Metadata) {
    if (!first) s += ' ';
    first = false;
    s += k;
    s += ':';
    s += v;
  }
  return s + "])";
}

void FixRangeOption(OpenOptions& options, int64_t size) {
  if (size < 0) return;
  if (size == 0) {
    for (OpenOptionPtr& o : options) {
      // Replacing the slot keeps the list's length and the positions of the other options.
      if (dynamic_cast<const RangeOption*>(o.get()) != nullptr) o = std::make_shared<NullOption>();
    }
    return;
  }
  for (OpenOptionPtr& o : options) {
    if (const auto* r = dynamic_cast<const RangeOption*>(o.get())) {
      // A copy is changed because the original may be shared with the caller.
      RangeOption fixed = *r;
      // A suffix longer than the object is the whole object.
      if (fixed.Start < 0) fixed = RangeOption(std::max<int64_t>(0, size - fixed.End), -1);
      // This follows the suffix step, which leaves End at -1: a suffix of 100 on 1000 bytes
      // becomes (900,-1) and then (900,999).
      if (fixed.End >= size || fixed.End < 0) fixed.End = size - 1;
      if (fixed.Start != r->Start || fixed.End != r->End) o = std::make_shared<RangeOption>(fixed);
    } else if (const auto* s = dynamic_cast<const SeekOption*>(o.get())) {
      o = std::make_shared<RangeOption>(s->Offset, size - 1);
    }
  }
}

void OpenOptionAddHeaders(const OpenOptions& options, std::map<std::string, std::string>& headers) {
  for (const OpenOptionPtr& o : options) {
    auto [key, value] = o->Header();
    // Keys are compared as written, so two spellings of one header in different case stay separate
    // entries.
    if (!key.empty() && !value.empty()) headers[std::move(key)] = std::move(value);
  }
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after the letter is handled, so the change applies to the next one; a dash starts a new
    // word.
    upper = c == '-';
  }
  return out;
}

void OpenOptionAddHTTPHeaders(HTTPHeader& headers, const OpenOptions& options) {
  for (const OpenOptionPtr& o : options) {
    auto [key, value] = o->Header();
    if (!key.empty() && !value.empty()) headers[CanonicalHeaderKey(key)] = {std::move(value)};
  }
}

}  // namespace ferrow::fs
