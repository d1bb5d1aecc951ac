// Reading and writing decimal numbers, with the engine's error texts:
//   strconv.ParseFloat: parsing "1.5x": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::strconv {

// The causes wrapped by every parse error, for Is.
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// ParseFloat reads a decimal floating-point number: an optional sign, digits
// with an optional fraction, and an optional exponent ("-1.5", ".5", "2e3").
// Hexadecimal forms, infinities, not-a-number and digit separators are
// refused; a value beyond the double range is ErrRange.
Result<double> ParseFloat(std::string_view s);

// ParseInt reads a signed decimal 64-bit integer, with an optional sign.
Result<int64_t> ParseInt(std::string_view s);

// ParseBool reads "1", "t", "T", "TRUE", "true", "True" as true and "0",
// "f", "F", "FALSE", "false", "False" as false; anything else is ErrSyntax.
Result<bool> ParseBool(std::string_view s);

// FormatFloat writes v as the shortest decimal fraction that reads back to
// the same double, never with an exponent ("1.5", "1.1428571428571428",
// "3"). Infinities and not-a-number write "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double v);

}  // namespace ferrow::strconv
