// Bits: any set of names out of a fixed list, as an option value.
//
// The list is a type with a static `Choices()` giving BitsChoicesInfo
// records in order (a mask, as a rule one bit, and a name; the mask 0 names
// the empty set). It may also give a static `Type()` for help; else the type
// shows as "Bits". Text form: names joined with ",", "headers,bodies".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fs/enum.h"
#include "fs/value.h"

namespace ferrow::fs {

struct BitsChoicesInfo {
  uint64_t Bit;
  std::string_view Name;
};

template <class C>
concept BitsChoices = requires {
  { std::span<const BitsChoicesInfo>(C::Choices()) };
};

namespace detail {
using BitsInfos = std::span<const BitsChoicesInfo>;
std::string BitsHelp(BitsInfos choices);
std::string BitsString(BitsInfos choices, uint64_t bits);
Result<uint64_t> BitsParse(BitsInfos choices, std::string_view text);
}  // namespace detail

template <BitsChoices C>
class Bits final : public Value {
 public:
  constexpr Bits() = default;
  constexpr explicit Bits(uint64_t bits) : bits_(bits) {}
  constexpr ~Bits() override = default;
  constexpr Bits(const Bits&) = default;
  constexpr Bits& operator=(const Bits&) = default;

  constexpr uint64_t Uint64() const { return bits_; }
  // IsSet reports whether every bit of mask is set.
  constexpr bool IsSet(Bits mask) const { return (bits_ & mask.bits_) == mask.bits_; }

  static detail::BitsInfos Choices() {
    static constexpr auto kChoices = C::Choices();
    return kChoices;
  }
  // Help lists every name, those of mask 0 included: "headers, bodies, ...".
  static std::string Help() { return detail::BitsHelp(Choices()); }

  // Set reads names separated by ","; it replaces the bits, it does not add.
  Error Set(std::string_view text) override {
    auto bits = detail::BitsParse(Choices(), text);
    if (!bits) return bits.error();
    bits_ = *bits;
    return nullptr;
  }
  // Unnamed bits print last as "Unknown-0x400".
  std::string String() const override { return detail::BitsString(Choices(), bits_); }
  std::string Type() const override {
    if constexpr (HasTypeName<C>) {
      return std::string(C::Type());
    } else {
      return "Bits";
    }
  }
  std::string MarshalJSON() const override { return json::EncodeString(String()); }
  // A JSON string is parsed with Set; a JSON integer is taken as the bits.
  Error UnmarshalJSON(std::string_view json) override {
    return UnmarshalJSONFlag(json, *this, [this](int64_t n) -> Error {
      bits_ = static_cast<uint64_t>(n);
      return nullptr;
    });
  }

  constexpr Bits operator|(Bits o) const { return Bits(bits_ | o.bits_); }
  constexpr Bits operator&(Bits o) const { return Bits(bits_ & o.bits_); }
  constexpr bool operator==(const Bits& o) const { return bits_ == o.bits_; }

 private:
  uint64_t bits_ = 0;
};

}  // namespace ferrow::fs
