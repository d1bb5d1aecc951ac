// JSON text written byte for byte as the engine's readers expect (the log
// lines the app parses among them): no white space between tokens, object
// keys in sorted order, HTML characters left as they are unless asked,
// U+2028 and U+2029 escaped, and invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace ferrow::jsontext {

// How strings are escaped. Both escape quotes, backslashes, control
// characters, U+2028 and U+2029.
enum class Style {
  // Log lines: "<", ">" and "&" as they are; a byte that is not UTF-8
  // becomes the character U+FFFD.
  kLog,
  // Documents: "<", ">" and "&" as \u003c, \u003e and \u0026; a byte that
  // is not UTF-8 becomes the escape \ufffd.
  kMarshal,
};

// AppendJSONString appends s as a JSON string.
void AppendJSONString(std::string& out, std::string_view s, Style style = Style::kLog);

// AppendJSONFloat appends a number in its shortest form, with an exponent
// below 1e-6 and from 1e21 on ("1e-7", "1e+21"); NaN and the infinities,
// which JSON lacks, become a string saying so.
void AppendJSONFloat(std::string& out, double f);

// AppendJSONValue appends any JSON value; objects come out with their keys
// in sorted order, texts escaped in the given style.
void AppendJSONValue(std::string& out, const nlohmann::json& v, Style style = Style::kLog);
void AppendJSONValue(std::string& out, const nlohmann::ordered_json& v, Style style = Style::kLog);

}  // namespace ferrow::jsontext
