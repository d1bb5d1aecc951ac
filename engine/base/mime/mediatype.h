// Media types with parameters, as the Content-Type and Content-Disposition
// headers carry them:
//
//   auto mt = mime::ParseMediaType("multipart/form-data; boundary=\"x y\"");
//   mt->type;                    // "multipart/form-data"
//   mt->params.at("boundary");   // "x y"
//
// A value is a token or a quoted string with backslash escapes; type and
// parameter names come back in lower case.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::mime {

struct MediaType {
  std::string type;  // "text/plain", or a disposition such as "form-data"
  std::map<std::string, std::string> params;
};

// ParseMediaType reads a header value. The type is a token, optionally a
// slash and a second token. Failures: "mime: no media type", "mime:
// expected token after slash", "mime: unexpected content after media
// subtype", "mime: invalid media parameter", "mime: duplicate parameter
// name".
Result<MediaType> ParseMediaType(std::string_view v);

// FormatMediaType writes a media type and its parameters back as a header
// value: names in lower case, parameters in name order, a value quoted
// (with backslash escapes) unless it is a token. "" when the type or a
// parameter name is not made of tokens, or a value holds a control byte.
std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params);

}  // namespace ferrow::mime
