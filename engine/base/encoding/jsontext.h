// JSON text written byte for byte as the engine's readers expect (the log
// lines the app parses among them): no white space between tokens, object
// keys in sorted order, HTML characters left as they are unless asked,
// U+2028 and U+2029 escaped, and invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ferrow::jsontext {

// AppendJSONString appends s as a JSON string; with escape_html, "<", ">"
// and "&" are written as \u003c, \u003e and \u0026.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = false);

// AppendJSONValue appends any JSON value; objects come out with their keys
// in sorted order.
void AppendJSONValue(std::string& out, const nlohmann::json& v);

}  // namespace ferrow::jsontext
