/*
 * Implements the parameter values, the map that holds them and the two error kinds its accessors
 * return. Each typed accessor looks its key up through Find, tries the kinds it accepts from the
 * most direct to a text that must be parsed, and otherwise reports the kind it found. Callers tell
 * a missing key from an unusable value by the type of the error, so an accessor built on another
 * passes that error on as it is. Structured targets go through GetStructAt, which takes either a
 * value of the right shape or the same thing as JSON text.
 */
#include "fs/rc/params.h"

#include <cmath>

#include "base/strconv/strconv.h"
#include "lib/http/request.h"

namespace ferrow::fs::rc {

// Each text becomes a Value through its converting constructor. An empty vector gives an empty
// list, not null.
Value::Value(const std::vector<std::string>& v) {
  List items(v.begin(), v.end());
  v_ = std::move(items);
}

Value::Value(Params v) : v_(detail::Box<Params>(std::move(v))) {}

// Points into the box, so the pointer is good only until this value is assigned or destroyed. A
// moved-from box shows a shared empty map.
const Params* Value::AsParams() const {
  const auto* box = std::get_if<detail::Box<Params>>(&v_);
  return box ? &box->Get() : nullptr;
}

// On a moved-from box this makes a new map, so that writes through the pointer land in this value.
Params* Value::AsParams() {
  auto* box = std::get_if<detail::Box<Params>>(&v_);
  return box ? &box->Get() : nullptr;
}

// These names end up in error messages, through WrongType and the JSON encoder.
std::string Value::TypeName() const {
  struct Names {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int64"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const List&) const { return "[]interface {}"; }
    std::string operator()(const detail::Box<Params>&) const { return "rc.Params"; }
    std::string operator()(const detail::InProcess& p) const { return p.type_name; }
  };
  return std::visit(Names{}, v_);
}

// Nested lists and objects print by recursion. Texts are not quoted, so the lists ["a b"] and
// ["a", "b"] both print as [a b]: the output is for people and cannot be read back.
void Value::Format(strfmt::State& st) const {
  struct Printer {
    strfmt::State& st;
    void operator()(std::monostate) const { st.Write("<nil>"); }
    void operator()(bool v) const { st.Write(v ? "true" : "false"); }
    void operator()(int64_t v) const { st.Write(std::to_string(v)); }
    void operator()(double v) const { st.Write(strfmt::Sprintf("%v", v)); }
    void operator()(const std::string& v) const { st.Write(v); }
    void operator()(const List& v) const {
      st.Write("[");
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) st.Write(" ");
        v[i].Format(st);
      }
      st.Write("]");
    }
    void operator()(const detail::Box<Params>& v) const { v.Get().Format(st); }
    // Prints the name alone and never touches the object, whose type is unknown here.
    void operator()(const detail::InProcess& p) const { st.Write("&" + p.type_name); }
  };
  std::visit(Printer{st}, v_);
}

// Both the kind and the content must match: the integer 1 and the double 1.0 differ, and a NaN is
// not equal to itself.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Looking up a missing key adds it with a null value, so use Contains or an accessor to test for
// one. The map compares string_view keys directly, and a std::string is built only for an
// insertion. The reference stays valid while other keys are added.
Value& Params::operator[](std::string_view key) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), Value()).first;
  return it->second;
}

void Params::Erase(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

void Params::Format(strfmt::State& st) const {
  st.Write("map[");
  bool first = true;
  for (const auto& [k, v] : m_) {
    if (!first) st.Write(" ");
    first = false;
    st.Write(k);
    st.Write(":");
    v.Format(st);
  }
  st.Write("]");
}

// nullptr means the key is absent. A key that holds null is found, so GetString on it gives an
// ErrParamInvalid (was <nil>) and not an ErrParamNotFound.
const Value* Params::Find(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

Result<Value> Params::Get(std::string_view key) const {
  const Value* v = Find(key);
  if (v == nullptr) return Unexpected(NewErrParamNotFound(key));
  return *v;
}

namespace {

std::unexpected<Error> Invalid(Error cause) { return Unexpected(NewErrParamInvalid(std::move(cause))); }

// For GetString on the integer 3 under "n" the message is: expecting string value for key "n" (was
// int64).
std::unexpected<Error> WrongType(std::string_view want, std::string_view key, const Value& v) {
  return Invalid(errors::New("expecting %s value for key %q (was %s)", want, key, v.TypeName()));
}

}  // namespace

// Numbers and flags are not turned into texts; only a string is accepted.
Result<std::string> Params::GetString(std::string_view key) const {
  const Value* v = Find(key);
  if (v == nullptr) return Unexpected(NewErrParamNotFound(key));
  if (const std::string* s = v->AsString()) return *s;
  return WrongType("string", key, *v);
}

Result<int64_t> Params::GetInt64(std::string_view key) const {
  const Value* v = Find(key);
  if (v == nullptr) return Unexpected(NewErrParamNotFound(key));
  // Taken before the float case, so a stored integer never passes through a double and keeps all
  // its digits.
  if (const int64_t* i = v->AsInt()) return *i;
  if (const double* f = v->AsFloat()) {
    // 2^63 itself is out of range; -2^63 is the smallest int64. NaN has no
    // integer value.
    constexpr double kLimit = 9223372036854775808.0;
    // Written as a negated range test because every comparison with NaN is false, which sends NaN
    // here too. The check must come before the cast, which is undefined for values out of range.
    // 2.9 gives 2, -2.9 gives -2, and 1e19 fails.
    if (!(*f < kLimit && *f >= -kLimit)) return Invalid(errors::New("key %q (%v) overflows int64 ", key, *f));
    return static_cast<int64_t>(*f);
  }
  if (const std::string* s = v->AsString()) {
    auto n = strconv::ParseInt(*s);
    if (!n) return Invalid(errors::New("couldn't parse key %q (%v) as int64: %w", key, *s, n.error()));
    return *n;
  }
  return WrongType("int64", key, *v);
}

Result<double> Params::GetFloat64(std::string_view key) const {
  const Value* v = Find(key);
  if (v == nullptr) return Unexpected(NewErrParamNotFound(key));
  // Integers beyond 2^53 may be rounded here.
  if (const int64_t* i = v->AsInt()) return static_cast<double>(*i);
  if (const double* f = v->AsFloat()) return *f;
  if (const std::string* s = v->AsString()) {
    auto n = strconv::ParseFloat(*s);
    if (!n) return Invalid(errors::New("couldn't parse key %q (%v) as float64: %w", key, *s, n.error()));
    return *n;
  }
  return WrongType("float64", key, *v);
}

Result<bool> Params::GetBool(std::string_view key) const {
  const Value* v = Find(key);
  if (v == nullptr) return Unexpected(NewErrParamNotFound(key));
  if (const bool* b = v->AsBool()) return *b;
  if (const int64_t* i = v->AsInt()) return *i != 0;
  // Any fraction counts as true, 0.5 for one, and so does NaN.
  if (const double* f = v->AsFloat()) return *f != 0;
  if (const std::string* s = v->AsString()) {
    auto b = strconv::ParseBool(*s);
    if (!b) return Invalid(errors::New("couldn't parse key %q (%v) as bool: %w", key, *s, b.error()));
    return *b;
  }
  return WrongType("bool", key, *v);
}

// Only a text is read as a duration; a plain number fails in GetString. The error from there is
// returned unwrapped, so a missing key still shows as ErrParamNotFound.
Result<time::Duration> Params::GetDuration(std::string_view key) const {
  auto s = GetString(key);
  if (!s) return Unexpected(s.error());
  auto d = ParseDuration(*s);
  if (!d) return Invalid(errors::New("parse duration: %w", d.error()));
  return *d;
}

Result<fs::Duration> Params::GetFsDuration(std::string_view key) const {
  auto d = GetDuration(key);
  if (!d) return Unexpected(d.error());
  return fs::Duration(*d);
}

Result<std::shared_ptr<lib::http::Request>> Params::GetHTTPRequest() const {
  constexpr std::string_view key = "_request";
  const Value* v = Find(key);
  if (v == nullptr) return Unexpected(NewErrParamNotFound(key));
  // The stored type must be exactly the one asked for: an object wrapped under a derived type is
  // refused, and so is a null pointer.
  if (auto r = v->AsInProcess<lib::http::Request>()) return r;
  return WrongType("http.request", key, *v);
}

Result<std::shared_ptr<lib::http::ResponseWriter>> Params::GetHTTPResponseWriter() const {
  constexpr std::string_view key = "_response";
  const Value* v = Find(key);
  if (v == nullptr) return Unexpected(NewErrParamNotFound(key));
  if (auto w = v->AsInProcess<lib::http::ResponseWriter>()) return w;
  return WrongType("http.ResponseWriter", key, *v);
}

// The part of GetStruct that does not depend on the target's type; reshape hides the target and
// may be called twice.
Error Params::GetStructAt(std::string_view key, const Value& v,
                          const std::function<Error(const Value&)>& reshape) const {
  // The value is tried as it stands first, so a target that takes a text gets it unparsed even if
  // it looks like JSON.
  Error err = reshape(v);
  if (!err) return nullptr;
  if (const std::string* s = v.AsString()) {
    auto parsed = ParseJSON(*s);
    if (!parsed) return NewErrParamInvalid(errors::New("key %q: %w", key, parsed.error()));
    // Replaces the first error, so the message is about the parsed content and not about having
    // received a text.
    err = reshape(*parsed);
    if (!err) return nullptr;
  }
  return NewErrParamInvalid(errors::New("key %q: %w", key, err));
}

std::string ErrParamNotFound::Message() const { return strfmt::Sprintf("Didn't find key %q in input", key_); }

Error NewErrParamNotFound(std::string_view key) { return errors::Make<ErrParamNotFound>(std::string(key)); }

Error NewErrParamInvalid(Error cause) { return errors::Make<ErrParamInvalid>(std::move(cause)); }

bool IsErrParamNotFound(const Error& err) { return dynamic_cast<const ErrParamNotFound*>(err.Node()) != nullptr; }

// False for success as well as for a missing key, so a caller with an optional parameter can
// return early on exactly the errors that matter.
bool NotErrParamNotFound(const Error& err) { return err && !IsErrParamNotFound(err); }

bool IsErrParamInvalid(const Error& err) { return dynamic_cast<const ErrParamInvalid*>(err.Node()) != nullptr; }

}  // namespace ferrow::fs::rc
