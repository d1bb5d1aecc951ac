// Secrets in the texts that name remotes, masked for errors and log lines.
//
//   MaskConnectionString(":crypt,remote=/x,password=pw:dir")
//       // ":crypt,remote=/x,password=xxxxx:dir"
#pragma once

#include <string>
#include <string_view>

namespace ferrow::fs {

// The text that stands in for a masked value.
inline constexpr std::string_view kMaskedValue = "xxxxx";

// IsSensitiveParameter tells whether a connection-string key holds a
// secret: an option that a registered backend marks as a password or
// sensitive, or, behind "override." or "global.", such a global option.
bool IsSensitiveParameter(std::string_view key);

// MaskConnectionString gives text with the value of every sensitive
// parameter (",KEY=value" up to the next "," or ":", or a quoted value up
// to its closing quote) replaced by kMaskedValue. It reads the text as
// written, so a remote text nested in another parameter's value is masked
// too, and a text that does not parse (the one an error is about) is
// masked as far as it goes; any other text comes back unchanged. Every
// remote text that goes into a log line or an error goes through this.
std::string MaskConnectionString(std::string_view text);

}  // namespace ferrow::fs
