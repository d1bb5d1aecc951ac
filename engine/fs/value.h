// The interface of option values: what option tables, flags, the settings
// chain and the remote-control calls use of every value type.
//
// A value parses a user's text (Set), prints itself back in a form Set reads
// (String), names its type for help (Type), reads itself from formatted text
// (Scan) and has a JSON form. Texts come from flags, environment variables,
// configuration files, connection strings and remote-control parameters,
// always in the same syntax.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::fs {

class Value {
 public:
  constexpr virtual ~Value() = default;

  // Set parses text into the value; on an error the value is unchanged.
  virtual Error Set(std::string_view text) = 0;
  // String prints the value so that Set reads it back.
  virtual std::string String() const = 0;
  // Type is the type name shown in help and flag listings.
  virtual std::string Type() const = 0;
  // Scan reads the value from formatted text: by default the first
  // white-space-delimited word, handed to Set.
  virtual Error Scan(std::string_view input);
  // The value's JSON form.
  virtual std::string MarshalJSON() const = 0;
  virtual Error UnmarshalJSON(std::string_view json) = 0;

 protected:
  constexpr Value() = default;
  constexpr Value(const Value&) = default;
  constexpr Value& operator=(const Value&) = default;
};

// ScanWord skips leading white space and gives the word that follows it.
std::string_view ScanWord(std::string_view input);
// ScanRest skips leading white space and gives the rest of the input.
std::string_view ScanRest(std::string_view input);
// TrimSpace removes white space (Unicode's) at both ends.
std::string_view TrimSpace(std::string_view s);

// UnmarshalJSONFlag reads a value given in JSON either as a string, which is
// handed to the value's Set, or as a signed 64-bit integer, which is handed
// to from_int. Anything else gives the JSON decoder's error.
Error UnmarshalJSONFlag(std::string_view json, Value& value, const std::function<Error(int64_t)>& from_int);

// Small JSON codecs for the value types, so that only one translation unit
// compiles the JSON library. Decoding errors never quote the input.
namespace json {
std::string EncodeString(std::string_view s);
std::string EncodeInt(int64_t v);
std::string EncodeStringArray(const std::vector<std::string>& items);
Result<std::string> DecodeString(std::string_view json);
Result<int64_t> DecodeInt(std::string_view json);
Result<uint64_t> DecodeUint(std::string_view json);
Result<bool> DecodeBool(std::string_view json);
Result<double> DecodeFloat(std::string_view json);
Result<std::vector<std::string>> DecodeStringArray(std::string_view json);
}  // namespace json

}  // namespace ferrow::fs
