// The JSON form of parameters: written by hand (sorted keys, tab indents,
// HTML-safe texts), read through the JSON library.
#include <nlohmann/json.hpp>

#include <cmath>

#include "base/encoding/jsontext.h"
#include "fs/rc/params.h"

namespace ferrow::fs::rc {

namespace {

using Json = nlohmann::json;

// With floats every number becomes a double, as the values from clients are;
// else integers stay integers, for JSON the process wrote itself.
Value FromJSON(const Json& j, bool floats) {
  // The library marks a non-negative integer as unsigned and a negative one as signed, so both
  // cases are needed for plain integers. Recursion is bounded, as Parse refuses deep texts before
  // calling this.
  switch (j.type()) {
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer:
      // A double holds integers exactly only up to 2^53: 9007199254740993 becomes
      // 9007199254740992.
      if (floats) return j.get<double>();
      return j.get<int64_t>();
    case Json::value_t::number_unsigned:
      if (floats) return j.get<double>();
      // Value keeps this as int64 where it fits; above INT64_MAX it becomes a double.
      return j.get<uint64_t>();
    case Json::value_t::number_float: return j.get<double>();
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::array: {
      List out;
      out.reserve(j.size());
      for (const auto& item : j) out.push_back(FromJSON(item, floats));
      return out;
    }
    case Json::value_t::object: {
      Params out;
      for (const auto& [k, item] : j.items()) out[k] = FromJSON(item, floats);
      return out;
    }
    default: return nullptr;
  }
}

// Appends the text of a value to out, calling itself for each element. After an error out holds an
// unfinished text, so the caller must check the error before using it.
class Encoder {
 public:
  explicit Encoder(bool indent) : indent_(indent) {}

  Error Encode(const Value& v, int depth) {
    if (v.IsNull()) {
      out += "null";
    } else if (const bool* b = v.AsBool()) {
      out += *b ? "true" : "false";
    } else if (const int64_t* i = v.AsInt()) {
      out += std::to_string(*i);
    } else if (const double* f = v.AsFloat()) {
      // JSON has no form for NaN or the infinities, so they fail the whole encoding.
      if (!std::isfinite(*f)) return errors::New("json: unsupported value: %v", *f);
      jsontext::AppendJSONFloat(out, *f);
    } else if (const std::string* s = v.AsString()) {
      jsontext::AppendJSONString(out, *s, jsontext::Style::kMarshal);
    } else if (const List* l = v.AsList()) {
      // An empty list stays "[]" in indented output too; the path below would put a line break
      // between the brackets.
      if (l->empty()) {
        out += "[]";
        return nullptr;
      }
      out += '[';
      for (std::size_t i = 0; i < l->size(); ++i) {
        if (i > 0) out += ',';
        NewLine(depth + 1);
        if (Error err = Encode((*l)[i], depth + 1)) return err;
      }
      // Back at the depth of the list itself, so the closing bracket lines up with the line that
      // opened it. Indented, [1] at depth 0 is "[", a line with one tab and 1, then "]".
      NewLine(depth);
      out += ']';
    } else if (const Params* p = v.AsParams()) {
      if (p->empty()) {
        out += "{}";
        return nullptr;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, item] : *p) {
        if (!first) out += ',';
        first = false;
        NewLine(depth + 1);
        jsontext::AppendJSONString(out, k, jsontext::Style::kMarshal);
        out += indent_ ? ": " : ":";
        if (Error err = Encode(item, depth + 1)) return err;
      }
      NewLine(depth);
      out += '}';
    } else {
      // Only a value of the process gets here.
      return errors::New("json: unsupported type: %s", v.TypeName());
    }
    return nullptr;
  }

  std::string out;

 private:
  void NewLine(int depth) {
    if (!indent_) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth), '\t');
  }

  bool indent_;
};

}  // namespace

namespace {

Result<Value> Parse(std::string_view text, bool floats) {
  // The library parses without recursion; a list or object that would nest
  // too deep is dropped and the whole text refused.
  bool too_deep = false;
  // The outermost list or object has depth 0, so depth 999 is the 1000th level and the last one
  // accepted. Other events pass at once.
  auto limit_depth = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) return true;
    if (static_cast<std::size_t>(depth) < kMaxJSONDepth) return true;
    too_deep = true;
    return false;
  };
  // The library's own messages quote the input, which may hold secrets.
  Json j = Json::parse(text.begin(), text.end(), limit_depth, false);
  // Dropping a nested element does not make the library's parse fail, so without the flag a
  // shortened document would pass as valid. Tested first, so a text both too deep and malformed
  // reports its depth.
  if (too_deep) return Unexpected(errors::New("invalid JSON: nested too deeply"));
  if (j.is_discarded()) return Unexpected(errors::New("invalid JSON"));
  return FromJSON(j, floats);
}

}  // namespace

Result<Value> ParseJSON(std::string_view text) { return Parse(text, true); }

namespace {

// Counts the parser's events and keeps nothing.
struct Counter final : nlohmann::json_sax<Json> {
  JSONCounts n;
  // Returning true tells the parser to go on.
  bool value() {
    n.values++;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // Lists and objects count when they open and add nothing when they close: {"a":[1,2]} gives 4
  // values and 1 key.
  bool start_object(std::size_t) override { return value(); }
  bool key(string_t&) override {
    n.keys++;
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return value(); }
  bool end_array() override { return true; }
  // Stops the parse without an exception; the counts so far remain.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

// The parse result is dropped because the counts are wanted for a malformed text too. No depth
// limit applies here, unlike in ParseJSON.
JSONCounts CountJSON(std::string_view text) {
  Counter c;
  (void)Json::sax_parse(text.begin(), text.end(), &c);
  return c.n;
}

namespace detail {

Result<Value> DecodeJSON(std::string_view text) { return Parse(text, false); }

Result<std::string> EncodeJSON(const Value& v, bool indent) {
  Encoder e(indent);
  if (Error err = e.Encode(v, 0)) return Unexpected(err);
  // out is a member, not a local variable, so without the move the text would be copied.
  return std::move(e.out);
}

}  // namespace detail

}  // namespace ferrow::fs::rc
