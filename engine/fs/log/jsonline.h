// The JSON text of log lines, written byte for byte as their readers expect:
// no white space between tokens, object keys in sorted order, HTML
// characters left as they are, U+2028 and U+2029 escaped, and invalid UTF-8
// replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ferrow::fs::log {

// AppendJSONString appends s as a JSON string.
void AppendJSONString(std::string& out, std::string_view s);

// AppendJSONValue appends any JSON value; objects come out with their keys
// in sorted order.
void AppendJSONValue(std::string& out, const nlohmann::json& v);

}  // namespace ferrow::fs::log
