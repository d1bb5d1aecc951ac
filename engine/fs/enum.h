// Enum: one name out of a fixed list, as an option value.
//
// The list is a type with a static `Choices()` giving its names in order;
// the position of a name is its value. It may also give a static `Type()`
// shown in help instead of the names joined with "|".
//
//   struct cutoffModeChoices {
//     static constexpr std::array<std::string_view, 3> Choices() { return {"HARD", "SOFT", "CAUTIOUS"}; }
//   };
//   using CutoffMode = Enum<cutoffModeChoices>;
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fs/value.h"

namespace ferrow::fs {

// A list of names: a static constexpr Choices() giving a std::array of
// std::string_view.
template <class C>
concept EnumChoices = requires {
  { std::span<const std::string_view>(C::Choices()) };
};

template <class C>
concept HasTypeName = requires {
  { C::Type() } -> std::convertible_to<std::string_view>;
};

namespace detail {
using Names = std::span<const std::string_view>;
std::string JoinNames(Names names, std::string_view sep);
Error InvalidChoice(std::string_view text, std::string_view help);
// FindName gives the index of the first name equal to text under case
// folding, or -1.
int FindName(Names names, std::string_view text);
std::string EnumString(Names names, uint8_t index);
Error EnumFromInt(int64_t n, std::size_t count, uint8_t& index);
}  // namespace detail

template <EnumChoices C>
class Enum final : public Value {
 public:
  static_assert(C::Choices().size() <= 256, "an Enum holds at most 256 choices");

  constexpr Enum() = default;
  constexpr explicit Enum(uint8_t index) : index_(index) {}
  constexpr ~Enum() override = default;
  constexpr Enum(const Enum&) = default;
  constexpr Enum& operator=(const Enum&) = default;

  constexpr uint8_t Index() const { return index_; }

  static detail::Names Choices() {
    static constexpr auto kNames = C::Choices();
    return kNames;
  }
  // Help lists the names: "HARD, SOFT, CAUTIOUS".
  static std::string Help() { return detail::JoinNames(Choices(), ", "); }

  Error Set(std::string_view text) override {
    int i = detail::FindName(Choices(), text);
    if (i < 0) return detail::InvalidChoice(text, Help());
    index_ = static_cast<uint8_t>(i);
    return nullptr;
  }
  // The name at the index; an index beyond the list prints "Unknown(n)".
  std::string String() const override { return detail::EnumString(Choices(), index_); }
  std::string Type() const override {
    if constexpr (HasTypeName<C>) {
      return std::string(C::Type());
    } else {
      return detail::JoinNames(Choices(), "|");
    }
  }
  std::string MarshalJSON() const override { return json::EncodeString(String()); }
  // A JSON string is a name; a JSON integer is the index.
  Error UnmarshalJSON(std::string_view json) override {
    return UnmarshalJSONFlag(json, *this, [this](int64_t n) {
      return detail::EnumFromInt(n, Choices().size(), index_);
    });
  }

  constexpr bool operator==(const Enum& o) const { return index_ == o.index_; }

 private:
  uint8_t index_ = 0;
};

}  // namespace ferrow::fs
