// Command-line flag sets: named flags with optional one-letter short forms,
// typed values that parse text, a default text for help, a changed mark and
// a value used when a flag stands without one.
//
// The argument forms Parse reads:
//
//   --name value   --name=value      a flag that takes a value; the value may
//   -n value  -n=value  -nvalue      begin with "-" ("--offset -5")
//   --dry-run  -n                    a flag with a no-value default (booleans
//                                    take "true", counters add one)
//   -vvP                             short flags grouped; the last may take a
//                                    value from the rest or the next argument
//   --                               ends the flags: the rest are arguments
//   -                                an argument
//
// Flags and arguments may be interspersed. A flag is a shared object: the
// same flag may sit in several sets at once (a command's own set, the set it
// inherits, a help group), and its value and changed mark are the same in
// all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/time/duration.h"

namespace ferrow::flagset {

// What a flag holds: parses a text, prints itself, names its type for help.
class Value {
 public:
  virtual ~Value() = default;
  // Set parses text into the value; on an error the value is unchanged.
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string Name;       // the long name, without "--"
  std::string Shorthand;  // one ASCII character, or empty
  std::string Usage;      // the one-line help
  std::unique_ptr<flagset::Value> Value;
  std::string DefValue;     // the default as help shows it
  std::string NoOptDefVal;  // the text set when the flag stands without a value
  bool Changed = false;     // set on the command line (or through FlagSet::Set)
  bool Hidden = false;      // left out of help
  bool Sensitive = false;   // its value is a secret: never logged

  // Whether the flag reads a value from the argument that follows it.
  bool TakesValue() const { return NoOptDefVal.empty(); }
};

// What Parse does with an error.
enum class ErrorHandling {
  kContinueOnError,  // return it
  kExitOnError,      // print it and the usage on standard error, exit 2
};

// Returned by Parse for "--help" or "-h" when the set defines no such flag.
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name = "", ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }
  // Whether visits and usage go in name order (the default) or in the order
  // the flags were added.
  void SetSortFlags(bool sort) { sort_ = sort; }
  // With interspersed off, the first argument that is not a flag ends the
  // flags.
  void SetInterspersed(bool interspersed) { interspersed_ = interspersed; }

  // AddFlag adds a flag; a name or short form already taken is an error.
  Error AddFlag(std::shared_ptr<Flag> flag);
  // AddFlagSet adds every flag of other whose name is not taken here yet.
  void AddFlagSet(const FlagSet& other);
  // SetFallback makes this set stand for itself with other merged in last
  // (as AddFlagSet would), without copying other's flags: a lookup that finds
  // nothing here goes on to other, and a flag of other whose name or short
  // form is taken here is not seen. Visits, usage and merges from this set
  // see other's flags too. other must outlive this set.
  void SetFallback(const FlagSet* other) { fallback_ = other; }

  // SetLoader defers definitions that are seldom needed: load runs once, on
  // the thread that first needs the whole set (a lookup that finds nothing,
  // a visit, usage, a merge from this set, or a definition in it), and
  // defines the flags it stands for. A loader still pending runs first.
  void SetLoader(std::function<void(FlagSet&)> load);
  // Load runs the pending loader now.
  void Load() const;

  // Var defines a flag of any value; its default text is the value's text
  // now.
  Result<Flag*> Var(std::unique_ptr<Value> value, std::string_view name, std::string_view shorthand,
                    std::string_view usage);
  // Typed definitions: each sets the target to the default first. A null
  // target makes the value keep its own storage, reached through
  // the returned flag's value.
  Result<Flag*> StringVarP(std::string* target, std::string_view name, std::string_view shorthand,
                           std::string_view def, std::string_view usage);
  Result<Flag*> BoolVarP(bool* target, std::string_view name, std::string_view shorthand, bool def,
                         std::string_view usage);
  Result<Flag*> IntVarP(int* target, std::string_view name, std::string_view shorthand, int def,
                        std::string_view usage);
  Result<Flag*> Int64VarP(int64_t* target, std::string_view name, std::string_view shorthand, int64_t def,
                          std::string_view usage);
  Result<Flag*> DurationVarP(time::Duration* target, std::string_view name, std::string_view shorthand,
                             time::Duration def, std::string_view usage);
  // A list flag: the first occurrence replaces the default, each further
  // one appends its whole text as one item.
  Result<Flag*> StringArrayVarP(std::vector<std::string>* target, std::string_view name, std::string_view shorthand,
                                std::vector<std::string> def, std::string_view usage);
  // A counter starting at 0: each occurrence adds one ("-vv" is 2), and
  // "--name=N" sets N.
  Result<Flag*> CountVarP(int* target, std::string_view name, std::string_view shorthand, std::string_view usage);

  // The flag of that long name, or nullptr.
  std::shared_ptr<Flag> Lookup(std::string_view name) const;
  // The flag of that one-character short form, or nullptr.
  std::shared_ptr<Flag> ShorthandLookup(char shorthand) const;
  // Set gives the named flag a value as the command line would, marking it
  // changed.
  Error Set(std::string_view name, std::string_view value);
  // Whether the named flag is defined and changed.
  bool Changed(std::string_view name) const;
  Error MarkHidden(std::string_view name);

  // VisitAll calls fn for every flag; Visit only for the changed ones.
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  void Visit(const std::function<void(Flag&)>& fn) const;
  bool HasFlags() const;
  // Whether any flag is not hidden.
  bool HasAvailableFlags() const;

  // Parse reads the arguments that follow the program or command name.
  Error Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }
  // The arguments that are not flags, in order.
  const std::vector<std::string>& Args() const { return args_; }
  // How many of Args came before a "--", or -1 when there was none.
  int ArgsLenAtDash() const { return args_len_at_dash_; }

  // FlagUsages lists the visible flags, one per line, in two aligned
  // columns: "  -n, --name type" and the usage with its default.
  std::string FlagUsages() const;

 private:
  Error ParseArgs(std::span<const std::string> args);
  Error ParseLong(std::string_view arg, std::span<const std::string>& rest);
  Error ParseShorts(std::string_view arg, std::span<const std::string>& rest);
  Error SetFlag(Flag& flag, std::string_view value);
  template <class V, class T>
  Result<Flag*> Define(T* target, T def, std::string_view name, std::string_view shorthand,
                       std::string_view usage, std::string_view no_opt);
  // Calls fn for every flag in the order added, the fallback's unshadowed
  // ones last.
  void ForEachAdded(const std::function<void(const std::shared_ptr<Flag>&)>& fn) const;
  // Whether a flag of the fallback is hidden by one of this set's own.
  bool Shadowed(const Flag& flag) const;

  std::string name_;
  ErrorHandling handling_;
  bool sort_ = true;
  bool interspersed_ = true;
  bool parsed_ = false;
  std::vector<std::shared_ptr<Flag>> order_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> by_name_;
  std::map<char, std::shared_ptr<Flag>> by_shorthand_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
  const FlagSet* fallback_ = nullptr;
  // The loader and its state: 0 none pending, 1 pending, 2 running.
  mutable std::recursive_mutex load_mu_;
  mutable std::function<void(FlagSet&)> loader_;
  mutable std::atomic<int> load_state_{0};
};

// The typed values of the definitions above, for wrapping or reuse. Each
// writes through a target, or holds its own storage when given none.
template <class T>
class TypedValue : public Value {
 public:
  explicit TypedValue(T* target) : p_(target != nullptr ? target : &own_) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;
  T* Target() const { return p_; }

 protected:
  T own_{};
  T* p_;
};

class StringValue final : public TypedValue<std::string> {
 public:
  using TypedValue::TypedValue;
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }
};

class BoolValue final : public TypedValue<bool> {
 public:
  using TypedValue::TypedValue;
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
};

class IntValue final : public TypedValue<int> {
 public:
  using TypedValue::TypedValue;
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "int"; }
};

class Int64Value final : public TypedValue<int64_t> {
 public:
  using TypedValue::TypedValue;
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "int64"; }
};

class DurationValue final : public TypedValue<time::Duration> {
 public:
  using TypedValue::TypedValue;
  Error Set(std::string_view text) override;
  std::string String() const override { return p_->String(); }
  std::string Type() const override { return "duration"; }
};

class StringArrayValue final : public TypedValue<std::vector<std::string>> {
 public:
  using TypedValue::TypedValue;
  Error Set(std::string_view text) override;
  // "[a,b]", for help only.
  std::string String() const override;
  std::string Type() const override { return "stringArray"; }

 private:
  bool set_ = false;  // whether the default has been replaced
};

class CountValue final : public TypedValue<int> {
 public:
  using TypedValue::TypedValue;
  // "+1" adds one; a number sets it.
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "count"; }
};

}  // namespace ferrow::flagset
