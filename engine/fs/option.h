// Option tables: every setting of the engine is one row, and its flag,
// environment variables, configuration key and help are derived from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/anyvalue.h"

namespace ferrow::fs {

using config::configstruct::AnyValue;

// Where an option is shown.
using OptionVisibility = uint8_t;
inline constexpr OptionVisibility OptionHideFromCommandLine = 1;   // installed, hidden from help
inline constexpr OptionVisibility OptionHideFromConfigurator = 2;  // not asked by the dialogue
inline constexpr OptionVisibility OptionHideBoth = 3;

struct OptionExample {
  std::string Value;
  std::string Help;
  std::string Provider;
};

class OptionExamples : public std::vector<OptionExample> {
 public:
  using std::vector<OptionExample>::vector;
  // Sort orders the examples by their help, compared as bytes.
  void Sort();
};

// One row of an option table.
struct Option {
  std::string Name;       // key: lower case, digits and "_"
  std::string FieldName;  // path of the bound field of a global block's record
  std::string Help;       // first line is the flag's usage line
  std::string Groups;     // comma-separated flag groups
  std::string Provider;   // "", a list, or "!" and a list of providers it is not for
  AnyValue Default;
  AnyValue Value;         // set from the command line; absent when not given
  OptionExamples Examples;
  std::string ShortOpt;
  OptionVisibility Hide = 0;
  bool Required = false;
  bool IsPassword = false;
  bool NoPrefix = false;
  bool Advanced = false;
  bool Exclusive = false;
  bool Sensitive = false;

  // GetValue gives Value when given, else Default, else the empty text.
  AnyValue GetValue() const;
  // IsDefault is true when no Value was given or it equals the default.
  bool IsDefault() const;
  // String gives the text form of GetValue: lists as a comma-separated
  // record, sizes with a "B" after a bare number ("100B"), others as their
  // type prints them.
  std::string String() const;
  // Set parses text into Value (a list option collects one item per call,
  // the first call replacing the default list).
  Error Set(std::string_view text);
  // Type names the value type for help and flags.
  std::string Type() const;
  std::string FlagName(std::string_view prefix) const;
  std::string EnvVarName(std::string_view prefix) const;
  Option Copy() const { return *this; }
  std::string MarshalJSON() const;
  // Whether the value must not be shown: a password or a sensitive value.
  bool IsSecret() const { return IsPassword || Sensitive; }
};

class Options : public std::vector<Option> {
 public:
  using std::vector<Option>::vector;

  Options& Add(const Options& other);
  // AddPrefix appends a copy of each row of other named prefix_name, in
  // the given groups.
  Options& AddPrefix(const Options& other, std::string_view prefix, std::string_view groups);
  // Get gives the first row of that name, or nullptr.
  Option* Get(std::string_view name);
  const Option* Get(std::string_view name) const;
  // SetDefault replaces the default of the row of that name; a missing name
  // is logged at ERROR and changes nothing.
  Options& SetDefault(std::string_view name, AnyValue value);
  // Overridden gives every option that the lookup finds at the direct
  // priority (connection string, changed flags, environment).
  config::configmap::Simple Overridden(const config::configmap::Map& m) const;
  // NonDefault gives every option the getter finds with a text different
  // from its default's plain text.
  config::configmap::Simple NonDefault(const config::configmap::Getter& g) const;
  bool HasAdvanced() const;
  // Complete gives each row a default (the empty text) and turns a choice
  // default without examples into an exclusive, required list of examples.
  void Complete();
};

// ConfigToEnv gives "FERROW_CONFIG_" and the upper-cased section, "_" and
// name, with only the name's dashes as underscores.
std::string ConfigToEnv(std::string_view section, std::string_view name);
// OptionToEnv gives "FERROW_" and the upper-cased name, dashes as underscores.
std::string OptionToEnv(std::string_view name);

}  // namespace ferrow::fs
