// The parameters every remote-control call takes and gives: a map from
// names to values, as a JSON object decodes to, plus values of the process
// that callers put in (the HTTP exchange, objects of their own).
//
//   Result<std::string> remote = in.GetString("remote");
//   if (!remote) return Unexpected(remote.error());   // typed, see below
//   out["count"] = 3;
//
// A missing key is an ErrParamNotFound, a value of the wrong kind an
// ErrParamInvalid; the server answers both with status 400.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors/errors.h"
#include "base/strfmt/format.h"
#include "base/time/duration.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/parseduration.h"

namespace ferrow::lib::http {
class Request;
class ResponseWriter;
}  // namespace ferrow::lib::http

namespace ferrow::fs::rc {

class Params;
class Value;
using List = std::vector<Value>;

namespace detail {

// A deep-copied heap value, so that a value can hold the map it is part of.
template <class T>
class Box {
 public:
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  // A moved-from box reads as an empty value.
  T& Get() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  const T& Get() const;

  friend bool operator==(const Box& a, const Box& b) { return a.Get() == b.Get(); }

 private:
  std::unique_ptr<T> p_;
};

// A value of the process: shared, never copied, shown by its type name.
struct InProcess {
  std::shared_ptr<void> ptr;
  const std::type_info* type = nullptr;
  std::string type_name;

  // The same object.
  friend bool operator==(const InProcess& a, const InProcess& b) { return a.ptr == b.ptr; }
};

}  // namespace detail

// One parameter value: null, a flag, an integer, a floating-point number, a
// text, a list, a nested object, or a value of the process.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: values convert freely
  Value(bool v) : v_(v) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) {  // NOLINT
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      // Beyond the integer range a count is kept as a JSON number would be.
      if (v > static_cast<T>(INT64_MAX)) {
        v_ = static_cast<double>(v);
        return;
      }
    }
    v_ = static_cast<int64_t>(v);
  }
  Value(double v) : v_(v) {}                         // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(List v) : v_(std::move(v)) {}                // NOLINT
  Value(const std::vector<std::string>& v);          // NOLINT: a list of texts
  Value(Params v);                                   // NOLINT

  // Of wraps a value of the process; type_name is what %T shows of it.
  template <class T>
  static Value Of(std::shared_ptr<T> p, std::string type_name) {
    Value v;
    v.v_ = detail::InProcess{std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(p)),
                             &typeid(T), std::move(type_name)};
    return v;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  const Params* AsParams() const;
  Params* AsParams();
  bool IsInProcess() const { return std::holds_alternative<detail::InProcess>(v_); }
  // The value of the process when it is a T, else nullptr.
  template <class T>
  std::shared_ptr<T> AsInProcess() const {
    const auto* p = std::get_if<detail::InProcess>(&v_);
    if (p == nullptr || *p->type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(p->ptr);
  }

  // The name %T shows: "<nil>", "bool", "int64", "float64", "string",
  // "[]interface {}", "rc.Params", or a value of the process's own.
  std::string TypeName() const;
  // %v: texts unquoted, lists as [a b], objects as map[k:v k2:v2] in key
  // order, null as <nil>.
  void Format(strfmt::State& st) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, detail::Box<Params>, detail::InProcess> v_;
};

class Params {
 public:
  using Map = std::map<std::string, Value, std::less<>>;

  Params() = default;
  Params(std::initializer_list<Map::value_type> init) : m_(init) {}

  Value& operator[](std::string_view key);
  bool Contains(std::string_view key) const { return m_.find(key) != m_.end(); }
  void Erase(std::string_view key);
  bool empty() const { return m_.empty(); }
  std::size_t size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

  // Copy gives a new map with the same entries; values of the process are
  // shared.
  Params Copy() const { return *this; }

  // The typed accessors. A missing key gives ErrParamNotFound; any other
  // failure an ErrParamInvalid. None changes the map.
  Result<Value> Get(std::string_view key) const;
  Result<std::string> GetString(std::string_view key) const;
  // An integer; a float cut toward zero within the int64 range; a text of a
  // decimal integer.
  Result<int64_t> GetInt64(std::string_view key) const;
  // A number; a text of a floating-point number.
  Result<double> GetFloat64(std::string_view key) const;
  // A flag; a number (true when not zero); a text such as "true" or "0".
  Result<bool> GetBool(std::string_view key) const;
  // A text read as a duration: "off", "1h30m", "2d", a date counted back.
  Result<time::Duration> GetDuration(std::string_view key) const;
  Result<fs::Duration> GetFsDuration(std::string_view key) const;
  // The HTTP request under "_request" and the response writer under
  // "_response", which the server puts in for the calls that ask.
  Result<std::shared_ptr<lib::http::Request>> GetHTTPRequest() const;
  Result<std::shared_ptr<lib::http::ResponseWriter>> GetHTTPResponseWriter() const;

  // GetStruct reads the value into target by Reshape, or, when that fails
  // and the value is a text, by parsing the text as JSON: "key %q: %w".
  template <class T>
  Error GetStruct(std::string_view key, T& target) const;
  // GetStructMissingOK is GetStruct where a missing key leaves target as it
  // is and is no error.
  template <class T>
  Error GetStructMissingOK(std::string_view key, T& target) const;

  // %v: map[k:v ...] in key order.
  void Format(strfmt::State& st) const;

  friend bool operator==(const Params& a, const Params& b) { return a.m_ == b.m_; }

 private:
  const Value* Find(std::string_view key) const;
  Error GetStructAt(std::string_view key, const Value& v, const std::function<Error(const Value&)>& reshape) const;

  Map m_;
};

// ErrParamNotFound: the key a call needed and did not find.
class ErrParamNotFound final : public ErrorNode {
 public:
  explicit ErrParamNotFound(std::string key) : key_(std::move(key)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "rc.ErrParamNotFound"; }
  const std::string& Key() const { return key_; }

 private:
  std::string key_;
};

// ErrParamInvalid: a value of the wrong kind; its message is the cause's.
class ErrParamInvalid final : public ErrorNode {
 public:
  explicit ErrParamInvalid(Error err) : error_(std::move(err)) {}
  std::string Message() const override { return error_.Message(); }
  const Error* Cause(std::size_t i) const override { return i == 0 ? &error_ : nullptr; }
  std::string_view TypeName() const override { return "rc.ErrParamInvalid"; }

 private:
  Error error_;
};

Error NewErrParamNotFound(std::string_view key);
Error NewErrParamInvalid(Error cause);

// These look at the error itself, never along its chain.
bool IsErrParamNotFound(const Error& err);
// NotErrParamNotFound: an error that is not an ErrParamNotFound.
bool NotErrParamNotFound(const Error& err);
bool IsErrParamInvalid(const Error& err);

namespace detail {

// The readers behind Reshape, one per kind of target. A value of the
// process fails "Reshape failed to Marshal: %w", a value of the wrong shape
// "Reshape failed to Unmarshal: %w".
Error ReshapeInto(Value& target, const Value& v);
Error ReshapeInto(Params& target, const Value& v);
Error ReshapeInto(std::string& target, const Value& v);
Error ReshapeInto(std::vector<std::string>& target, const Value& v);
Error ReshapeInto(std::map<std::string, std::string>& target, const Value& v);
Error ReshapeInto(config::configmap::Simple& target, const Value& v);
// EncodeJSON writes v as JSON: compact, or indented by one tab per level
// with a line feed after each element. Object keys come sorted; "<", ">"
// and "&" in texts are escaped. A value of the process fails
// "json: unsupported type: %s".
Result<std::string> EncodeJSON(const Value& v, bool indent = false);
// DecodeJSON is ParseJSON for JSON the process wrote itself: integers stay
// integers, so that no 64-bit value loses digits.
Result<Value> DecodeJSON(std::string_view text);
// ReadItems reads the fields of a record that v names, matched by their
// field names without regard to case, into new values of the fields' types
// (each by its type's JSON reading), without writing them; unknown names
// are ignored. The errors are Reshape's.
struct ItemValue {
  std::size_t index;  // into items
  config::configstruct::AnyValue value;
};
Result<std::vector<ItemValue>> ReadItems(const std::vector<config::configstruct::Item>& items, const Value& v);
// ReshapeItems writes the fields of a record that v names, matched by their
// field names without regard to case; unknown names are ignored.
Error ReshapeItems(std::vector<config::configstruct::Item>& items, const Value& v);

}  // namespace detail

// Reshape reads v into target as if v were written as JSON and read back:
// records take the fields v names, maps merge, lists and texts replace,
// null leaves the target as it is.
template <class T>
Error Reshape(T& target, const Value& v) {
  if constexpr (config::configstruct::Record<T>) {
    auto items = config::configstruct::Items(target);
    return detail::ReshapeItems(items, v);
  } else {
    return detail::ReshapeInto(target, v);
  }
}

// The deepest nesting of lists and objects ParseJSON reads. Values are
// walked by recursion (copies, output, destruction), so a client's input
// must not nest deeper than the stack of a request thread allows.
inline constexpr std::size_t kMaxJSONDepth = 1000;

// ParseJSON reads a JSON text from a client into a value, every number as
// a 64-bit float; the error does not quote the text. Nesting beyond
// kMaxJSONDepth fails "invalid JSON: nested too deeply".
Result<Value> ParseJSON(std::string_view text);

// What ParseJSON makes of a text, counted without making it: the values
// (lists and objects among them) and the keys of its objects; for a text
// that is no JSON, what comes before the fault.
struct JSONCounts {
  int64_t values = 0;
  int64_t keys = 0;
};
JSONCounts CountJSON(std::string_view text);

template <class T>
Error Params::GetStruct(std::string_view key, T& target) const {
  const Value* v = Find(key);
  if (v == nullptr) return NewErrParamNotFound(key);
  return GetStructAt(key, *v, [&target](const Value& from) { return Reshape(target, from); });
}

template <class T>
Error Params::GetStructMissingOK(std::string_view key, T& target) const {
  const Value* v = Find(key);
  if (v == nullptr) return nullptr;
  return GetStructAt(key, *v, [&target](const Value& from) { return Reshape(target, from); });
}

template <class T>
const T& detail::Box<T>::Get() const {
  static const T empty;
  return p_ ? *p_ : empty;
}

}  // namespace ferrow::fs::rc
