// Structured values of log lines: the attributes a log record carries and
// the JSON form a handler writes them in.
//
//   fs::Logf(nullptr, "Skipped %s as %s is set (size %v)",
//            fs::LogValue("skipped", "delete"), "--dry-run", fs::LogValue("size", size));
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/encoding/jsontext.h"
#include "base/errors/errors.h"
#include "base/strfmt/format.h"

namespace ferrow::fs {

using jsontext::Style;

// AppendJSONString appends s as a JSON string in the given style (by
// default as documents escape it: HTML characters escaped).
inline void AppendJSONString(std::string& out, std::string_view s, Style style = Style::kMarshal) {
  jsontext::AppendJSONString(out, s, style);
}

namespace detail {

template <class T>
concept HasMarshalJSON = requires(const T& v) { v.MarshalJSON(); };

template <class T>
concept TextKeyMap = strfmt::detail::MapLike<T> && strfmt::detail::StringLike<typename T::key_type>;

// A value of the JSON library: every element of it is again a JSON value.
template <class T>
concept JSONValue = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

}  // namespace detail

// AppendJSON appends the JSON form of a value: a value's own MarshalJSON
// where it has one; booleans, numbers and texts as themselves; an optional
// or a reference as its target or null; a JSON library value as itself; a
// map with text keys as an object with its keys sorted, whatever the map's
// own order; a range as an array; anything else as its text form (%v) in a
// string.
template <class T>
void AppendJSON(std::string& out, const T& v, Style style = Style::kMarshal) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::JSONValue<U>) {
    jsontext::AppendJSONValue(out, v, style);
  } else if constexpr (detail::HasMarshalJSON<U>) {
    auto j = v.MarshalJSON();
    if constexpr (requires { j.has_value(); *j; }) {
      if (j.has_value()) {
        out += *j;
      } else {
        fs::AppendJSONString(out, strfmt::Sprintf("%v", v), style);
      }
    } else {
      out += j;
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    jsontext::AppendJSONFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_base_of_v<Error, U>) {
    fs::AppendJSONString(out, v.Message(), style);
  } else if constexpr (strfmt::detail::StringLike<U> && !strfmt::detail::HasString<U>) {
    fs::AppendJSONString(out, std::string_view(v), style);
  } else if constexpr (strfmt::detail::IsOptional<U>::value || strfmt::detail::IsSmartPtr<U>::value) {
    if (v) {
      AppendJSON(out, *v, style);
    } else {
      out += "null";
    }
  } else if constexpr (detail::TextKeyMap<U>) {
    std::vector<const typename U::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    out += '{';
    bool first = true;
    for (const auto* e : entries) {
      if (!first) out += ',';
      first = false;
      fs::AppendJSONString(out, std::string_view(e->first), style);
      out += ':';
      AppendJSON(out, e->second, style);
    }
    out += '}';
  } else if constexpr (strfmt::detail::RangeLike<U> && !strfmt::detail::HasString<U> &&
                       !strfmt::detail::MapLike<U>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      AppendJSON(out, e, style);
    }
    out += ']';
  } else {
    fs::AppendJSONString(out, strfmt::Sprintf("%v", v), style);
  }
}

// One attribute value of a log record: any value, kept as it was given so
// that a handler writes a number as a number and a map as a map.
class LogAttrValue {
 public:
  LogAttrValue() = default;

  template <class T>
  static LogAttrValue Of(T v) {
    using U = std::remove_cvref_t<T>;
    LogAttrValue a;
    if constexpr (std::is_convertible_v<const U&, std::string_view> && !strfmt::detail::HasString<U> &&
                  !std::is_same_v<U, std::nullptr_t>) {
      // Keep texts as owned strings: a caller's buffer may not outlive the record.
      a.ptr_ = std::make_shared<const std::string>(std::string_view(v));
      a.ops_ = &kOps<std::string>;
    } else {
      a.ptr_ = std::make_shared<const U>(std::move(v));
      a.ops_ = &kOps<U>;
    }
    return a;
  }

  bool IsNull() const { return ops_ == nullptr; }
  // The value in its ordinary text form (%v).
  std::string String() const;
  // The value formatted under a verb, as strfmt prints it.
  void Format(strfmt::State& st) const;
  // The %T name of the value.
  std::string TypeName() const { return ops_ ? ops_->type_name(ptr_.get()) : "<nil>"; }
  // The JSON form of the value (AppendJSON).
  void AppendJSON(std::string& out, Style style = Style::kMarshal) const;
  std::string JSON() const {
    std::string out;
    AppendJSON(out);
    return out;
  }
  // The value itself when it is a T, else nullptr.
  template <class T>
  const T* Get() const {
    return ops_ == &kOps<T> ? static_cast<const T*>(ptr_.get()) : nullptr;
  }

 private:
  struct Ops {
    void (*format)(strfmt::State&, const void*);
    void (*json)(std::string&, const void*, Style);
    std::string (*type_name)(const void*);
  };
  template <class U>
  static constexpr Ops kOps = {
      [](strfmt::State& st, const void* p) {
        if constexpr (detail::JSONValue<U>) {
          // Its text form is its JSON text: as a range it would never end.
          std::string text;
          jsontext::AppendJSONValue(text, *static_cast<const U*>(p));
          st.Text(text);
        } else {
          strfmt::FormatValue(st, *static_cast<const U*>(p));
        }
      },
      [](std::string& out, const void* p, Style style) { fs::AppendJSON(out, *static_cast<const U*>(p), style); },
      [](const void* p) { return strfmt::TypeName(*static_cast<const U*>(p)); },
  };

  std::shared_ptr<const void> ptr_;
  const Ops* ops_ = nullptr;
};

// One structured value among the arguments of a log call: it becomes an
// attribute of the record and, when render is set, prints its value where
// the format places it.
struct LogValueItem {
  std::string key;
  LogAttrValue value;
  bool render = true;

  // The value's text form when render is set, else the empty text.
  std::string String() const { return render ? value.String() : std::string(); }
};

// LogValue gives an item that prints its value; LogValueHide one that only
// carries it as an attribute.
template <class T>
LogValueItem LogValue(std::string key, T value) {
  return LogValueItem{std::move(key), LogAttrValue::Of(std::move(value)), true};
}
template <class T>
LogValueItem LogValueHide(std::string key, T value) {
  return LogValueItem{std::move(key), LogAttrValue::Of(std::move(value)), false};
}

}  // namespace ferrow::fs
