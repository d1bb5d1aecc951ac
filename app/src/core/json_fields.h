// Reading JSON records with failures that say what is wrong and where (the
// key, the byte offset) and never quote the text that was read: a damaged
// token entry or key file must not carry its secrets into a message. Used by
// the few files that read the app's JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/failure.h"
#include "src/core/models/datetime.h"

namespace pellumar::json {

using Json = nlohmann::ordered_json;

// The text as JSON whose top level is an object. `what` names the file or
// entry in the message ("Profile file").
inline Json parseObject(std::string_view text, std::string_view what) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw FormatException(std::string(what) + " is not valid JSON (at byte " + std::to_string(e.byte) + ").");
  }
  if (!j.is_object()) throw FormatException(std::string(what) + " is not a JSON object.");
  return j;
}

// One object of a record and where it sits ("pairs[1].lastRun").
class Fields {
 public:
  Fields(const Json& object, std::string what, std::string path = "")
      : o_(object), what_(std::move(what)), path_(std::move(path)) {}

  // The value of a key, or none when it is absent or null.
  const Json* find(std::string_view key) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  [[noreturn]] void fail(std::string_view key, std::string_view problem) const {
    throw FormatException(what_ + ": \"" + where(key) + "\" " + std::string(problem) + ".");
  }
  std::string where(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  const Json& required(std::string_view key) const {
    const Json* v = find(key);
    if (!v) fail(key, "is missing");
    return *v;
  }

  std::string text(std::string_view key) const { return textOf(key, required(key)); }
  std::optional<std::string> optText(std::string_view key) const {
    const Json* v = find(key);
    return v ? std::optional(textOf(key, *v)) : std::nullopt;
  }
  bool boolean(std::string_view key) const { return boolOf(key, required(key)); }
  bool boolean(std::string_view key, bool absent) const {
    const Json* v = find(key);
    return v ? boolOf(key, *v) : absent;
  }
  int64_t integer(std::string_view key) const { return intOf(key, required(key)); }
  int64_t integer(std::string_view key, int64_t absent) const {
    const Json* v = find(key);
    return v ? intOf(key, *v) : absent;
  }
  DateTime dateTime(std::string_view key) const {
    auto t = parseIso(text(key));
    if (!t) fail(key, "is not an ISO 8601 date-time");
    return *t;
  }
  Fields object(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_object()) fail(key, "must be an object");
    return Fields(v, what_, where(key));
  }
  // The elements of an array (none when absent or null), each an object.
  template <class F>
  void eachObject(std::string_view key, F f) const {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) fail(key, "must be an array");
    for (size_t i = 0; i < v->size(); ++i) {
      std::string at = where(key) + "[" + std::to_string(i) + "]";
      if (!(*v)[i].is_object()) throw FormatException(what_ + ": \"" + at + "\" must be an object.");
      f(Fields((*v)[i], what_, at));
    }
  }

 private:
  std::string textOf(std::string_view key, const Json& v) const {
    if (!v.is_string()) fail(key, "must be a text");
    return v.get<std::string>();
  }
  bool boolOf(std::string_view key, const Json& v) const {
    if (!v.is_boolean()) fail(key, "must be true or false");
    return v.get<bool>();
  }
  int64_t intOf(std::string_view key, const Json& v) const {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      fail(key, "is out of range");
    if (!v.is_number_integer()) fail(key, "must be an integer");
    return v.get<int64_t>();
  }

  const Json& o_;
  std::string what_;
  std::string path_;
};

}  // namespace pellumar::json
