// Base64 in the four forms the engine's formats use: standard or URL- and
// file-name-safe alphabet, with or without "=" padding.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::base64 {

enum class Alphabet { kStd, kURL };

struct Encoding {
  Alphabet alphabet;
  bool padded;
};

inline constexpr Encoding StdEncoding{Alphabet::kStd, true};
inline constexpr Encoding RawStdEncoding{Alphabet::kStd, false};
inline constexpr Encoding URLEncoding{Alphabet::kURL, true};
inline constexpr Encoding RawURLEncoding{Alphabet::kURL, false};

std::string Encode(Encoding enc, std::string_view data);

// Decode reads text of the encoding, skipping carriage returns and line
// feeds. A character outside the alphabet, padding where the encoding has
// none, missing padding where it has, or a stray last character fails with
// "illegal base64 data at input byte N".
Result<std::string> Decode(Encoding enc, std::string_view text);

}  // namespace ferrow::base64
