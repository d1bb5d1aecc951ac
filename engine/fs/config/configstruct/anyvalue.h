// AnyValue: one option value of any of the types options are made of, with
// what option tables and record binding need of it — its text form, its
// type's name, parsing a text into a new value of the same type, its JSON
// form and equality by contents.
//
// The types: bool, integers, floating point, text, lists of texts,
// time::Duration, and every option value type (a type with
// `Error Set(std::string_view)` and `std::string String() const`, such as
// SizeSuffix, Enum and Bits).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/errors/errors.h"
#include "base/strfmt/format.h"
#include "base/time/duration.h"
#include "fs/value.h"

namespace ferrow::fs::config::configstruct {

// A type that parses itself from text: the option value types.
template <class T>
concept TextValue = requires(T& v, const T& c, std::string_view s) {
  { v.Set(s) } -> std::same_as<Error>;
  { c.String() } -> std::convertible_to<std::string>;
};

namespace detail {

template <class T>
concept HasOptionType = requires(const T& v) {
  { v.Type() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasUnmarshalJSON = requires(T& v, std::string_view json) {
  { v.UnmarshalJSON(json) } -> std::same_as<Error>;
};
// A choice type: a static list of names (Enum; Bits lists records, not
// names, and is no choice type).
template <class T>
concept HasChoices = requires {
  { *std::begin(T::Choices()) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasEquality = requires(const T& a, const T& b) {
  { a == b } -> std::convertible_to<bool>;
};

// The plain types' operations, written once in anyvalue.cpp.
std::string BoolString(bool v);
std::string FloatString(double v);
std::string ListString(const std::vector<std::string>& v);
Result<bool> ParseBool(std::string_view text);
Result<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max);
Result<uint64_t> ParseUint(std::string_view text, uint64_t max);
Result<double> ParseFloat(std::string_view text);
Result<std::vector<std::string>> ParseList(std::string_view text);
std::string JSONString(std::string_view s);
std::string JSONList(const std::vector<std::string>& v);
std::string IntTypeName(std::size_t size, bool is_signed);

}  // namespace detail

class AnyValue {
 public:
  // No value.
  AnyValue() = default;

  template <class T>
  static AnyValue Of(T v);

  bool has_value() const { return impl_ != nullptr; }

  // The value as its type prints itself: decimal numbers, "true"/"false",
  // text unchanged, lists as [a b], option values through their String.
  // No value gives "".
  std::string String() const { return impl_ ? impl_->String() : ""; }
  // The type's name as %T shows it: "string", "bool", "int", "int64",
  // "float64", "[]string", "time.Duration", or the value type's own name.
  std::string TypeName() const { return impl_ ? impl_->TypeName() : "string"; }
  // The type's name for help and flags: an option value type's Type(),
  // "stringArray" for a list of texts, else TypeName.
  std::string OptionType() const { return impl_ ? impl_->OptionType() : "string"; }
  // Parse reads text into a new value of this value's type, wrapped as
  // "parsing %q as %T failed: %w". No value parses as text.
  Result<AnyValue> Parse(std::string_view text) const;
  std::string MarshalJSON() const { return impl_ ? impl_->MarshalJSON() : "\"\""; }
  // UnmarshalJSON reads one JSON value into a new value of this value's
  // type, the way that type reads its JSON form (a size or a duration also
  // from a number, an option value type from its text). No value reads a
  // JSON string.
  Result<AnyValue> UnmarshalJSON(std::string_view json) const;
  // The choice names of a choice type, in order.
  std::optional<std::vector<std::string>> Choices() const { return impl_ ? impl_->Choices() : std::nullopt; }

  // Same type and equal contents.
  bool operator==(const AnyValue& o) const;
  // Whether the two are of one type (TypeName equal), without naming it.
  bool SameType(const AnyValue& o) const {
    if (impl_ && o.impl_ && impl_->Type() == o.impl_->Type()) return true;
    return TypeName() == o.TypeName();
  }
  // Whether the two hold the very same storage (a copy shares it).
  bool SameStorage(const AnyValue& o) const { return impl_ == o.impl_; }

  template <class T>
  const T* As() const {
    if (!impl_ || impl_->Type() != typeid(T)) return nullptr;
    return static_cast<const T*>(impl_->Ptr());
  }

  // %v prints String.
  void Format(strfmt::State& st) const { st.Text(String()); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual const std::type_info& Type() const = 0;
    virtual const void* Ptr() const = 0;
    virtual std::string String() const = 0;
    virtual std::string TypeName() const = 0;
    virtual std::string OptionType() const = 0;
    virtual Result<AnyValue> Parse(std::string_view text) const = 0;
    virtual std::string MarshalJSON() const = 0;
    virtual Result<AnyValue> UnmarshalJSON(std::string_view json) const = 0;
    virtual std::optional<std::vector<std::string>> Choices() const = 0;
    virtual bool Equal(const Concept& o) const = 0;
  };
  template <class T>
  struct Model;

  std::shared_ptr<const Concept> impl_;
};

template <class T>
struct AnyValue::Model final : AnyValue::Concept {
  explicit Model(T v) : value(std::move(v)) {}
  T value;

  const std::type_info& Type() const override { return typeid(T); }
  const void* Ptr() const override { return &value; }

  std::string String() const override {
    if constexpr (std::is_same_v<T, bool>) {
      return detail::BoolString(value);
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      return detail::FloatString(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return value;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return detail::ListString(value);
    } else {
      return std::string(value.String());
    }
  }

  std::string TypeName() const override {
    if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_integral_v<T>) {
      return detail::IntTypeName(sizeof(T), std::is_signed_v<T>);
    } else if constexpr (std::is_same_v<T, float>) {
      return "float32";
    } else if constexpr (std::is_floating_point_v<T>) {
      return "float64";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return "[]string";
    } else {
      return strfmt::TypeName(value);
    }
  }

  std::string OptionType() const override {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return "stringArray";
    } else if constexpr (detail::HasOptionType<T>) {
      return std::string(value.Type());
    } else {
      return TypeName();
    }
  }

  Result<AnyValue> Parse(std::string_view text) const override {
    auto wrap = [&](const Error& err) {
      return Unexpected(errors::New("parsing %q as %s failed: %w", text, TypeName(), err));
    };
    if constexpr (std::is_same_v<T, bool>) {
      auto v = detail::ParseBool(text);
      if (!v) return wrap(v.error());
      return AnyValue::Of<T>(*v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      auto v = detail::ParseInt(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!v) return wrap(v.error());
      return AnyValue::Of<T>(static_cast<T>(*v));
    } else if constexpr (std::is_integral_v<T>) {
      auto v = detail::ParseUint(text, std::numeric_limits<T>::max());
      if (!v) return wrap(v.error());
      return AnyValue::Of<T>(static_cast<T>(*v));
    } else if constexpr (std::is_floating_point_v<T>) {
      auto v = detail::ParseFloat(text);
      if (!v) return wrap(v.error());
      return AnyValue::Of<T>(static_cast<T>(*v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return AnyValue::Of<T>(std::string(text));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      auto v = detail::ParseList(text);
      if (!v) return wrap(v.error());
      return AnyValue::Of<T>(std::move(*v));
    } else if constexpr (std::is_same_v<T, time::Duration>) {
      auto v = time::ParseDuration(text);
      if (!v) return wrap(v.error());
      return AnyValue::Of<T>(*v);
    } else {
      T fresh{};
      if (Error err = fresh.Set(text)) return wrap(err);
      return AnyValue::Of<T>(std::move(fresh));
    }
  }

  std::string MarshalJSON() const override {
    if constexpr (detail::HasMarshalJSON<T>) {
      return std::string(value.MarshalJSON());
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
      return String();
    } else if constexpr (std::is_floating_point_v<T>) {
      return detail::FloatString(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return detail::JSONList(value);
    } else if constexpr (std::is_same_v<T, time::Duration>) {
      return std::to_string(value.Nanoseconds());
    } else {
      return detail::JSONString(String());
    }
  }

  Result<AnyValue> UnmarshalJSON(std::string_view json) const override {
    if constexpr (detail::HasUnmarshalJSON<T>) {
      T fresh = value;
      if (Error err = fresh.UnmarshalJSON(json)) return Unexpected(err);
      return AnyValue::Of<T>(std::move(fresh));
    } else if constexpr (std::is_same_v<T, bool>) {
      auto v = fs::json::DecodeBool(json);
      if (!v) return Unexpected(v.error());
      return AnyValue::Of<T>(*v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      auto v = fs::json::DecodeInt(json);
      if (!v) return Unexpected(v.error());
      if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
        return Unexpected(errors::New("json: cannot unmarshal number %d into %s", *v, TypeName()));
      }
      return AnyValue::Of<T>(static_cast<T>(*v));
    } else if constexpr (std::is_integral_v<T>) {
      auto v = fs::json::DecodeUint(json);
      if (!v) return Unexpected(v.error());
      if (*v > std::numeric_limits<T>::max()) {
        return Unexpected(errors::New("json: cannot unmarshal number %d into %s", *v, TypeName()));
      }
      return AnyValue::Of<T>(static_cast<T>(*v));
    } else if constexpr (std::is_floating_point_v<T>) {
      auto v = fs::json::DecodeFloat(json);
      if (!v) return Unexpected(v.error());
      return AnyValue::Of<T>(static_cast<T>(*v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      auto v = fs::json::DecodeString(json);
      if (!v) return Unexpected(v.error());
      return AnyValue::Of<T>(std::move(*v));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      auto v = fs::json::DecodeStringArray(json);
      if (!v) return Unexpected(v.error());
      return AnyValue::Of<T>(std::move(*v));
    } else if constexpr (std::is_same_v<T, time::Duration>) {
      auto v = fs::json::DecodeInt(json);
      if (!v) return Unexpected(v.error());
      return AnyValue::Of<T>(time::Duration(*v));
    } else {
      auto text = fs::json::DecodeString(json);
      if (!text) return Unexpected(text.error());
      T fresh{};
      if (Error err = fresh.Set(*text)) return Unexpected(err);
      return AnyValue::Of<T>(std::move(fresh));
    }
  }

  std::optional<std::vector<std::string>> Choices() const override {
    if constexpr (detail::HasChoices<T>) {
      std::vector<std::string> out;
      for (const auto& c : T::Choices()) out.emplace_back(c);
      return out;
    } else {
      return std::nullopt;
    }
  }

  bool Equal(const Concept& o) const override {
    if (o.Type() != typeid(T)) return false;
    const T& other = static_cast<const Model&>(o).value;
    if constexpr (detail::HasEquality<T>) {
      return value == other;
    } else {
      return String() == o.String();
    }
  }
};

template <class T>
AnyValue AnyValue::Of(T v) {
  static_assert(std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                    std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, time::Duration> ||
                    TextValue<T>,
                "AnyValue: not an option value type");
  AnyValue a;
  a.impl_ = std::make_shared<const Model<T>>(std::move(v));
  return a;
}

inline bool AnyValue::operator==(const AnyValue& o) const {
  if (!impl_ || !o.impl_) return impl_ == o.impl_;
  return impl_ == o.impl_ || impl_->Equal(*o.impl_);
}

// StringToInterface parses text into a new value of the example's type.
inline Result<AnyValue> StringToInterface(const AnyValue& example, std::string_view text) {
  return example.Parse(text);
}

}  // namespace ferrow::fs::config::configstruct
