// printf-style formatting with the verbs the engine's messages use.
//
//   %v  a value in its ordinary text form (%+v adds field names for records)
//   %s  a text unchanged          %q  a double-quoted text with escapes
//   %d  decimal                   %x %X hexadecimal (numbers, texts, bytes)
//   %o %b %c %U  octal, binary, character, U+hex
//   %e %f %g  floating point      %t  true/false
//   %T  the name of a value's type
//   %w  the text of a wrapped error (errors::New keeps it as a cause)
//   %%  a percent sign
//
// Flags '+', '-', '#', ' ', '0', a width and a precision work as in C, with
// widths counted in characters. Mistakes show in the output, never crash:
// "%!d(string=x)" for a wrong verb, "%!d(MISSING)", "%!(EXTRA int=1)".
//
// A type of our own prints through, in this order of preference: a member
// `void Format(strfmt::State&) const`, a member `String()` (a "stringer"),
// or a specialisation of strfmt::Formatter<T>. Its %T name comes from a
// member `TypeName()` or a static `kTypeName`, else from the C++ type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ferrow {
class Error;
}

namespace ferrow::strfmt {

// One verb with its flags, width and precision.
struct Spec {
  char verb = 'v';
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
};

// State is what a value's own formatter writes to.
class State {
 public:
  State(std::string& out, const Spec& spec) : out_(out), spec_(spec) {}
  const Spec& spec() const { return spec_; }
  char verb() const { return spec_.verb; }
  bool Plus() const { return spec_.plus; }
  bool Sharp() const { return spec_.sharp; }

  // Write appends raw text, ignoring width.
  void Write(std::string_view s) { out_.append(s); }
  // Pad appends s padded to the width.
  void Pad(std::string_view s);
  // Text formats s under the verb: v and s plain, q quoted, x and X hex.
  void Text(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Bool(bool v);
  // BadVerb writes "%!c(type=value)" for a verb the value does not take.
  void BadVerb(std::string_view type_name, std::string_view value);

  std::string& out() { return out_; }

 private:
  std::string& out_;
  Spec spec_;
};

// Specialise for a type that cannot carry its own Format or String member.
template <class T>
struct Formatter;

namespace detail {

template <class T>
concept HasFormat = requires(const T& v, State& st) { v.Format(st); };
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasFormatter = requires(const T& v, State& st) { Formatter<T>::Format(st, v); };
template <class T>
concept HasTypeNameMember = requires(const T& v) {
  { v.TypeName() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasTypeNameConst = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};
template <class T>
concept IsErrorLike = std::is_base_of_v<Error, T>;
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && requires(const T& m) {
  m.begin();
  m.end();
};
template <class T>
concept RangeLike = requires(const T& r) {
  std::begin(r);
  std::end(r);
} && !StringLike<T>;
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

std::string Demangle(const std::type_info& ti);
void FormatError(State& st, const Error& err);
std::string_view ErrorTypeName(const Error& err);
void FormatPointer(State& st, const void* p, std::string_view type_name);
void FormatBytes(State& st, std::span<const uint8_t> bytes);

}  // namespace detail

// TypeName gives the %T name of a value.
template <class T>
std::string TypeName(const T& v);

// One argument, erased to what the formatter needs.
struct Arg {
  enum class Kind : uint8_t { kBool, kInt, kUint, kFloat, kChar, kString, kError, kCustom };
  Kind kind = Kind::kCustom;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const void* p;
  };
  std::string_view s;  // a text value, or the built-in type name
  void (*format)(State&, const void*) = nullptr;
  std::string (*type_name)(const void*) = nullptr;
  const Error* error = nullptr;

  Arg() : p(nullptr) {}
};

template <class T>
void FormatValue(State& st, const T& v);

namespace detail {
// FormatArg formats one erased argument under the state's verb.
void FormatArg(State& st, const Arg& a);
}  // namespace detail

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
    a.s = "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Arg::Kind::kChar;
    a.i = static_cast<unsigned char>(v);
    a.s = "uint8";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
    a.s = sizeof(U) == 8 ? "int64" : sizeof(U) == 4 ? "int" : sizeof(U) == 2 ? "int16" : "int8";
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
    a.s = sizeof(U) == 8 ? "uint64" : sizeof(U) == 4 ? "uint32" : sizeof(U) == 2 ? "uint16" : "uint8";
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
    a.s = "float64";
  } else if constexpr (detail::IsErrorLike<U>) {
    a.kind = Arg::Kind::kError;
    a.error = &v;
    a.p = &v;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = Arg::Kind::kString;
    a.s = "<nil>";
  } else if constexpr (detail::StringLike<U> && !detail::HasFormat<U> && !detail::HasString<U>) {
    a.kind = Arg::Kind::kString;
    std::string_view sv = v;
    a.s = sv;
  } else {
    a.kind = Arg::Kind::kCustom;
    a.p = &v;
    a.format = [](State& st, const void* p) { FormatValue(st, *static_cast<const U*>(p)); };
    a.type_name = [](const void* p) { return TypeName(*static_cast<const U*>(p)); };
  }
  return a;
}

// The core: formats into out. When wrapped is given, the indexes of the
// arguments consumed by %w are appended to it.
void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args,
              std::vector<std::size_t>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    FormatTo(out, format, {});
  } else {
    const Arg list[] = {MakeArg(args)...};
    FormatTo(out, format, list);
  }
  return out;
}

// SprintTo writes the operands in their %v form, with a space between two
// operands when neither is a text (as Go's Sprint).
void SprintTo(std::string& out, std::span<const Arg> args, bool line);

template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) > 0) {
    const Arg list[] = {MakeArg(args)...};
    SprintTo(out, list, false);
  }
  return out;
}

// Sprintln writes the operands in their %v form separated by spaces, with a
// line break at the end.
template <class... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) > 0) {
    const Arg list[] = {MakeArg(args)...};
    SprintTo(out, list, true);
  } else {
    out = "\n";
  }
  return out;
}

// Quote gives s in double quotes with backslash escapes: \" \\ \a \b \f \n
// \r \t \v, \xNN for a byte that is not UTF-8 or a control character below
// space, \uNNNN or \UNNNNNNNN for another character that cannot be printed.
std::string Quote(std::string_view s);
// QuoteRune gives one character in single quotes with the same escapes.
std::string QuoteRune(char32_t r);
// QuoteASCII is Quote that also escapes every character above 0x7e.
std::string QuoteASCII(std::string_view s);
// IsPrint reports whether a character prints as itself (letters, marks,
// numbers, punctuation, symbols and the ASCII space).
bool IsPrint(char32_t r);

// FormatValue dispatches a value of any type to its formatter.
template <class T>
void FormatValue(State& st, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasFormat<U>) {
    v.Format(st);
  } else if constexpr (detail::IsErrorLike<U>) {
    detail::FormatError(st, v);
  } else if constexpr (detail::HasString<U>) {
    if constexpr (std::is_enum_v<U>) {
      if (st.verb() == 'd') {
        st.Int(static_cast<int64_t>(v));
        return;
      }
    }
    if (st.verb() == 'v' || st.verb() == 's' || st.verb() == 'q' || st.verb() == 'x' ||
               st.verb() == 'X') {
      st.Text(std::string_view(v.String()));
    } else {
      st.BadVerb(TypeName(v), std::string_view(v.String()));
    }
  } else if constexpr (detail::HasFormatter<U>) {
    Formatter<U>::Format(st, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    st.Bool(v);
  } else if constexpr (std::is_same_v<U, char>) {
    detail::FormatArg(st, MakeArg(v));
  } else if constexpr (std::is_enum_v<U>) {
    st.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    st.Int(v);
  } else if constexpr (std::is_integral_v<U>) {
    st.Uint(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    st.Float(v);
  } else if constexpr (detail::StringLike<U>) {
    st.Text(std::string_view(v));
  } else if constexpr (detail::IsSmartPtr<U>::value) {
    if (!v) {
      st.Pad("<nil>");
    } else {
      FormatValue(st, *v);
    }
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_class_v<P> && (detail::HasFormat<P> || detail::HasString<P> ||
                                          detail::IsErrorLike<P> || detail::HasFormatter<P>)) {
      if (v == nullptr) {
        st.Pad("<nil>");
      } else {
        FormatValue(st, *v);
      }
    } else {
      detail::FormatPointer(st, static_cast<const void*>(v), TypeName(v));
    }
  } else if constexpr (detail::IsOptional<U>::value) {
    if (!v) {
      st.Pad("<nil>");
    } else {
      FormatValue(st, *v);
    }
  } else if constexpr (detail::IsPair<U>::value) {
    st.Write("{");
    FormatValue(st, v.first);
    st.Write(" ");
    FormatValue(st, v.second);
    st.Write("}");
  } else if constexpr (detail::MapLike<U>) {
    st.Write("map[");
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) st.Write(" ");
      first = false;
      FormatValue(st, k);
      st.Write(":");
      FormatValue(st, val);
    }
    st.Write("]");
  } else if constexpr (detail::RangeLike<U>) {
    using E = std::remove_cvref_t<decltype(*std::begin(v))>;
    if constexpr (std::is_same_v<E, uint8_t> || std::is_same_v<E, std::byte>) {
      if (st.verb() == 's' || st.verb() == 'x' || st.verb() == 'X' || st.verb() == 'q') {
        std::vector<uint8_t> bytes;
        for (const auto& b : v) bytes.push_back(static_cast<uint8_t>(b));
        detail::FormatBytes(st, bytes);
        return;
      }
    }
    st.Write("[");
    bool first = true;
    for (const auto& e : v) {
      if (!first) st.Write(" ");
      first = false;
      FormatValue(st, e);
    }
    st.Write("]");
  } else {
    static_assert(sizeof(U) == 0, "strfmt: this type has no text form (give it String() or Format())");
  }
}

template <class T>
std::string TypeName(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasTypeNameMember<U>) {
    return std::string(v.TypeName());
  } else if constexpr (detail::HasTypeNameConst<U>) {
    return std::string(U::kTypeName);
  } else if constexpr (detail::IsErrorLike<U>) {
    return std::string(detail::ErrorTypeName(v));
  } else if constexpr (detail::IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_reference_t<decltype(*v)>>;
    if (v) return TypeName(*v);
    if constexpr (detail::HasTypeNameConst<P>) {
      return std::string(P::kTypeName);
    } else {
      return "*" + detail::Demangle(typeid(P));
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "uint8";
  } else if constexpr (std::is_integral_v<U>) {
    return std::string(MakeArg(v).s);
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (detail::StringLike<U>) {
    return "string";
  } else if constexpr (detail::MapLike<U>) {
    return "map[" + TypeName(typename U::key_type{}) + "]" + TypeName(typename U::mapped_type{});
  } else if constexpr (detail::RangeLike<U>) {
    using E = std::remove_cvref_t<decltype(*std::begin(v))>;
    if constexpr (std::is_default_constructible_v<E>) {
      return "[]" + TypeName(E{});
    } else {
      return detail::Demangle(typeid(U));
    }
  } else {
    return detail::Demangle(typeid(U));
  }
}

}  // namespace ferrow::strfmt
