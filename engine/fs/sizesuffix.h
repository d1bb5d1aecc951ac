// SizeSuffix: a byte count as options give it, with binary prefixes.
//
// Parsing: "10" is 10 KiB (a bare number counts KiB), "5B" five bytes,
// "1.5M", "1.5Mi" and "1.5MiB" all 1,572,864 bytes, "off" the unlimited
// value -1. Printing: "0", "1023B", "1.500Ki", "10Mi", "off".
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/value.h"

namespace ferrow::fs {

inline constexpr int64_t SizeSuffixBase = 1024;
inline constexpr int64_t Kibi = SizeSuffixBase;
inline constexpr int64_t Mebi = Kibi * SizeSuffixBase;
inline constexpr int64_t Gibi = Mebi * SizeSuffixBase;
inline constexpr int64_t Tebi = Gibi * SizeSuffixBase;
inline constexpr int64_t Pebi = Tebi * SizeSuffixBase;
inline constexpr int64_t Exbi = Pebi * SizeSuffixBase;

class SizeSuffix final : public Value {
 public:
  constexpr SizeSuffix() = default;
  constexpr explicit SizeSuffix(int64_t bytes) : v_(bytes) {}

  // The byte count; negative means "off" (no limit).
  constexpr int64_t Int64() const { return v_; }
  constexpr bool IsOff() const { return v_ < 0; }

  Error Set(std::string_view text) override;
  // String gives the form Set reads back as the same count: "0", "1023B",
  // "1.500Ki", "7.2432Ki" (three decimals where they are enough, else the
  // ones needed), "10Mi", "off".
  std::string String() const override;
  // Readable gives the short form for people: three decimals at most, no
  // unit for bytes ("1023", "7.243Ki").
  std::string Readable() const;
  std::string Type() const override { return "SizeSuffix"; }
  // In JSON a size is its byte count; a JSON string is parsed with Set.
  std::string MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;

  // The forms with a unit: "1.500 KiB", "512 B", "2 KiB/s"; "off" when
  // negative. The bit forms print what they are given: pass eight times the
  // byte count.
  std::string ByteUnit() const { return Unit("B"); }
  std::string ByteRateUnit() const { return Unit("B/s"); }
  std::string BitUnit() const { return Unit("bit"); }
  std::string BitRateUnit() const { return Unit("bit/s"); }

  constexpr bool operator==(const SizeSuffix& o) const { return v_ == o.v_; }
  constexpr auto operator<=>(const SizeSuffix& o) const { return v_ <=> o.v_; }

 private:
  std::string Unit(std::string_view unit) const;
  int64_t v_ = 0;
};

}  // namespace ferrow::fs
