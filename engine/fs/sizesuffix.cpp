#include "fs/sizesuffix.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "base/strconv/strconv.h"
#include "base/strfmt/format.h"

namespace ferrow::fs {

namespace {

// PrefixFactor gives the factor of a prefix letter in either case, or 0.
int64_t PrefixFactor(char c) {
  switch (c) {
    case 'k': case 'K': return Kibi;
    case 'm': case 'M': return Mebi;
    case 'g': case 'G': return Gibi;
    case 't': case 'T': return Tebi;
    case 'p': case 'P': return Pebi;
    case 'e': case 'E': return Exbi;
    default: return 0;
  }
}

Error BadSuffix(char c) {
  return errors::New("bad suffix %s", strfmt::QuoteRune(static_cast<unsigned char>(c)));
}

constexpr std::string_view kPrefixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};

// The number and the printed prefix of a size ("1.500", "Ki").
std::pair<std::string, std::string_view> NumberAndPrefix(int64_t v) {
  if (v < 0) return {"off", ""};
  if (v == 0) return {"0", ""};
  int step = 0;
  while (step < 6 && v >= (int64_t{1} << (10 * (step + 1)))) ++step;
  double scaled = static_cast<double>(v) / static_cast<double>(int64_t{1} << (10 * step));
  std::string number = std::floor(scaled) == scaled ? strfmt::Sprintf("%.0f", scaled)
                                                     : strfmt::Sprintf("%.3f", scaled);
  return {std::move(number), kPrefixes[step]};
}

}  // namespace

Error SizeSuffix::Set(std::string_view s) {
  if (s.empty()) return errors::New("empty string");
  if (s.size() == 3 && (s[0] | 0x20) == 'o' && (s[1] | 0x20) == 'f' && (s[2] | 0x20) == 'f') {
    v_ = -1;
    return nullptr;
  }
  std::size_t suffix_len = 1;
  int64_t factor = 0;
  char last = s.back();
  if ((last >= '0' && last <= '9') || last == '.') {
    suffix_len = 0;
    factor = Kibi;
  } else if (last == 'B' || last == 'b') {
    factor = 1;
    if (s.size() > 2 && s[s.size() - 2] == 'i') {
      char prefix = s[s.size() - 3];
      factor = PrefixFactor(prefix);
      if (factor == 0) return BadSuffix(prefix);
      suffix_len = 3;
    }
  } else if (last == 'I' || last == 'i') {
    if (s.size() < 2) return BadSuffix(last);
    char prefix = s[s.size() - 2];
    factor = PrefixFactor(prefix);
    if (factor == 0) return BadSuffix(prefix);
    suffix_len = 2;
  } else {
    factor = PrefixFactor(last);
    if (factor == 0) return BadSuffix(last);
  }
  std::string_view number = s.substr(0, s.size() - suffix_len);
  auto value = strconv::ParseFloat(number);
  if (!value) return value.error();
  if (*value < 0) return errors::New("size can't be negative %q", number);
  double bytes = *value * static_cast<double>(factor);
  // 2^63 is the first double past the int64 range; converting it or more
  // would be undefined.
  if (!(bytes < 9223372036854775808.0)) return errors::New("value out of range %q", s);
  v_ = static_cast<int64_t>(bytes);
  return nullptr;
}

std::string SizeSuffix::Readable() const {
  auto [number, prefix] = NumberAndPrefix(v_);
  return number.append(prefix);
}

std::string SizeSuffix::String() const {
  auto [number, prefix] = NumberAndPrefix(v_);
  std::string text = number + std::string(prefix);
  // Three decimals round: a count they do not give back exactly gets the
  // decimals it needs, rounded up, since reading cuts the bytes down.
  auto readsBack = [this](const std::string& t) {
    SizeSuffix read;
    return !read.Set(t) && read.v_ == v_;
  };
  if (readsBack(text)) return text;
  const int64_t unit = int64_t{1} << (10 * (std::find(std::begin(kPrefixes), std::end(kPrefixes), prefix) -
                                            std::begin(kPrefixes)));
  const int64_t whole = v_ / unit;
  // The exact fraction has at most as many decimals as the unit has bits.
  unsigned __int128 rest = static_cast<uint64_t>(v_ % unit);
  std::string digits;
  while (rest != 0) {
    rest *= 10;
    digits.push_back(static_cast<char>('0' + static_cast<int>(rest / static_cast<uint64_t>(unit))));
    rest %= static_cast<uint64_t>(unit);
  }
  for (std::size_t n = 4; n <= digits.size(); ++n) {
    // The first n decimals, then the same plus one in the last place.
    std::string cut = digits.substr(0, n);
    int64_t up = whole;
    std::string raised = cut;
    std::size_t at = n;
    while (at > 0 && raised[at - 1] == '9') raised[--at] = '0';
    if (at == 0) {
      ++up;
    } else {
      ++raised[at - 1];
    }
    for (const std::string& t : {strfmt::Sprintf("%d.%s%s", whole, cut, prefix),
                                 strfmt::Sprintf("%d.%s%s", up, raised, prefix)}) {
      if (readsBack(t)) return t;
    }
  }
  return text;
}

std::string SizeSuffix::Unit(std::string_view unit) const {
  if (v_ < 0) return "off";
  auto [number, prefix] = NumberAndPrefix(v_);
  return number.append(" ").append(prefix).append(unit);
}

std::string SizeSuffix::MarshalJSON() const { return json::EncodeInt(v_); }

Error SizeSuffix::UnmarshalJSON(std::string_view json) {
  return UnmarshalJSONFlag(json, *this, [this](int64_t n) -> Error {
    v_ = n;
    return nullptr;
  });
}

}  // namespace ferrow::fs
