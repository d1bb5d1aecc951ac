// Installing command-line flags from option tables and single definitions.
//
// Every flag installed here gets, beyond its plain definition:
//  - an environment preset: FERROW_<NAME> (the flag name upper-cased, dashes
//    as underscores; `--drive-chunk-size` reads FERROW_DRIVE_CHUNK_SIZE),
//    read once, at installation, and applied as if given on the command line;
//  - a place in the named help groups of its group list ("Logging,Important"),
//    when it is defined in the main flag set.
//
// Faults of the program's own definitions (a flag that is not defined, a
// group that does not exist) and preset values that do not parse end the
// process with a CRITICAL line and exit code 1.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flagset/flagset.h"
#include "fs/option.h"
#include "fs/parseduration.h"
#include "fs/value.h"

namespace re2 {
class RE2;
}

namespace ferrow::fs::config::flags {

using flagset::Flag;
using flagset::FlagSet;

// The process-wide flag set of the global flags; commands inherit it.
FlagSet& MainFlagSet();

// ---- groups of flags for help

// One named group: a flag set of its own, used only to collect and print
// flags. A flag may sit in several groups and in the main set at once.
struct Group {
  std::string Name;
  std::string Help;
  std::shared_ptr<FlagSet> Flags;

  void Add(std::shared_ptr<Flag> flag);
};

class Groups {
 public:
  // The groups in order, and the same groups by name.
  std::vector<std::shared_ptr<Group>> List;
  std::map<std::string, std::shared_ptr<Group>, std::less<>> ByName;

  // NewGroup appends a group with an empty flag set.
  std::shared_ptr<Group> NewGroup(std::string name, std::string help);
  // Filter copies, in order, every group whose name equals group ignoring
  // case (every group when group is empty), each with a new flag set holding
  // its flags whose name matches re — or, without names_only, whose usage
  // does; all its flags when re is null. Copies may be empty.
  Groups Filter(std::string_view group, const re2::RE2* re, bool names_only) const;
  // Include gives the groups named in a comma-separated list, in this
  // order, sharing their flag sets; the empty list gives them all. A name
  // that is not a group of All() is fatal.
  Groups Include(std::string_view names) const;
  // Every flag that is in any group.
  std::set<const Flag*> AllRegistered() const;
};

// The process-wide groups: "Copy", "Sync", "Important", "Check",
// "Networking", "Performance", "Config", "Debugging", "Filter", "Listing",
// "Logging", "Metadata", "RC", "Metrics".
Groups& All();

// ---- single flags
//
// Each defines one flag and installs it with the group list. A name or short
// form already taken in the set is fatal. An empty short form means none.

std::string* StringP(std::string_view name, std::string_view shorthand, std::string_view def, std::string_view help,
                     std::string_view groups);
void StringVarP(FlagSet& set, std::string* target, std::string_view name, std::string_view shorthand,
                std::string_view def, std::string_view help, std::string_view groups);
void BoolVarP(FlagSet& set, bool* target, std::string_view name, std::string_view shorthand, bool def,
              std::string_view help, std::string_view groups);
void Int64VarP(FlagSet& set, int64_t* target, std::string_view name, std::string_view shorthand, int64_t def,
               std::string_view help, std::string_view groups);
void IntVarP(FlagSet& set, int* target, std::string_view name, std::string_view shorthand, int def,
             std::string_view help, std::string_view groups);
// A duration option value (unit letters, "off") in the main flag set.
Duration* DurationP(std::string_view name, std::string_view shorthand, Duration def, std::string_view help,
                    std::string_view groups);
// A flag of any flag value.
void FVarP(FlagSet& set, std::unique_ptr<flagset::Value> value, std::string_view name, std::string_view shorthand,
           std::string_view help, std::string_view groups);
// A flag bound to an option value (SizeSuffix, Enum, Bits, lists ...), which
// must outlive the flag set.
void FVarP(FlagSet& set, fs::Value* value, std::string_view name, std::string_view shorthand, std::string_view help,
           std::string_view groups);
// A list flag that may be repeated, each occurrence adding one item whole.
// With sensitive, the values are secrets (HTTP headers carry credentials):
// the flag is marked so, and no log line shows them.
void StringArrayVarP(FlagSet& set, std::vector<std::string>* target, std::string_view name, std::string_view shorthand,
                     std::vector<std::string> def, std::string_view help, std::string_view groups,
                     bool sensitive = false);
// A counter: each occurrence adds one ("-v", "-vv").
void CountVarP(FlagSet& set, int* target, std::string_view name, std::string_view shorthand, std::string_view help,
               std::string_view groups);

// ---- option tables

// The flag value of an option row: parsing the flag sets the option's
// Value. The row must outlive the flag set.
class OptionValue final : public flagset::Value {
 public:
  explicit OptionValue(Option* option) : option_(option) {}
  Error Set(std::string_view text) override { return option_->Set(text); }
  std::string String() const override { return option_->String(); }
  std::string Type() const override { return option_->Type(); }
  Option* GetOption() const { return option_; }

 private:
  Option* option_;
};

// AddFlagsFromOptions defines one flag per option of the table, named by
// the option's FlagName for the prefix (an empty prefix marks every option
// NoPrefix). An option name met before in the table is skipped; a flag name
// already in the set is logged at ERROR and skipped. The table must outlive
// the flag set.
void AddFlagsFromOptions(FlagSet& set, std::string_view prefix, Options& options);

// One backend's option table, as the backend registry holds it.
struct BackendOptions {
  std::string Name;    // "drive"
  std::string Prefix;  // the flag prefix, "drive"
  fs::Options* Options = nullptr;
};

// InstallBackendFlags installs every backend's table with its prefix, in
// the order given, and gives the flag names of all their options (the
// backend flag names, which help lists in a group of their own).
std::set<std::string> InstallBackendFlags(FlagSet& set, std::span<const BackendOptions> backends);

}  // namespace ferrow::fs::config::flags
