/*
 * Defines command-line flags and completes each with a preset from the environment and a place in
 * the help groups. Single definitions and option tables take the same path: the set makes the
 * flag, Defined ends the process if that failed, and installFlag looks the flag up again by name
 * to apply its variable and note its groups. Group places of main-set flags wait in a
 * mutex-guarded list until All() files them, so code that reads memberships must go through All()
 * and not AllGroups(). Option rows are reached by pointer and must stay in place while the flag
 * set lives.
 */
#include "fs/config/flags/flags.h"

#include <re2/re2.h>

#include <mutex>
#include <utility>

#include "base/environ/environ.h"
#include "base/strfmt/utf8.h"
#include "fs/config_list.h"
#include "fs/log.h"
#include "fs/parseduration.h"

namespace ferrow::fs::config::flags {

namespace {

// Splits a comma-separated list; the empty text has no items.
std::vector<std::string_view> SplitCommas(std::string_view list) {
  std::vector<std::string_view> out;
  if (list.empty()) return out;
  for (;;) {
    // With "Logging,Important" the first pass yields "Logging" and drops eight characters; the
    // second finds no comma, so substr takes the rest and the loop ends. Empty items are kept:
    // "Copy," gives "Copy" and "".
    std::size_t comma = list.find(',');
    out.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// The option row behind a flag, when it was installed from a table.
Option* OptionOf(const Flag& flag) {
  // The cast gives null for a value of another type, such as FsValue. Such a flag skips the list
  // branch of SetFromEnvironment and is secret only if the flag itself is marked Sensitive.
  auto* v = dynamic_cast<OptionValue*>(flag.Value.get());
  return v != nullptr ? v->GetOption() : nullptr;
}

// Gives the flag the value of its environment variable. The value of a
// password or sensitive option is never logged nor shown as the default.
void SetFromEnvironment(FlagSet& set, Flag& flag, const std::string& env, const std::string& value) {
  Option* opt = OptionOf(flag);
  const bool secret = flag.Sensitive || (opt != nullptr && opt->IsSecret());
  // The type held by the default decides. A flag from StringArrayVarP has no row, so it goes
  // through set.Set below and takes "X-A: 1,X-B: 2" as one item.
  if (opt != nullptr && opt->Default.As<std::vector<std::string>>() != nullptr) {
    // A list option takes the variable as a comma-separated list, without
    // marking the flag changed.
    CommaSepList list;
    if (Error err = list.Set(value)) {
      if (secret) Fatalf(nullptr, "Invalid value when setting stringArray --%s from environment variable %s (value hidden)", flag.Name, env);
      Fatalf(nullptr, "Invalid value when setting stringArray --%s from environment variable %s=%q: %v", flag.Name,
             env, value, err);
    }
    // Written straight into the row, replacing the default list, because set.Set would mark the
    // flag changed. The text a,"b,c" gives two items, a and b,c.
    opt->Value = AnyValue::Of(list.Items());
    if (secret) {
      Debugf(nullptr, "Setting --%s from environment variable %s (value hidden)", flag.Name, env);
      return;
    }
    flag.DefValue = list.String();
    for (const std::string& item : list) {
      Debugf(nullptr, "Setting --%s %q from environment variable %s=%q", flag.Name, item, env, value);
    }
    return;
  }
  // Going through the set rather than the flag's value marks the flag changed, as if the user had
  // given it.
  if (Error err = set.Set(flag.Name, value)) {
    if (secret) Fatalf(nullptr, "Invalid value when setting --%s from environment variable %s (value hidden)", flag.Name, env);
    Fatalf(nullptr, "Invalid value when setting --%s from environment variable %s=%q: %v", flag.Name, env, value, err);
  }
  if (secret) {
    Debugf(nullptr, "Setting --%s from environment variable %s (value hidden)", flag.Name, env);
    return;
  }
  // Shows the value as parsed beside the raw text of the variable; the raw text then becomes the
  // default that help prints.
  Debugf(nullptr, "Setting --%s %q from environment variable %s=%q", flag.Name, flag.Value->String(), env, value);
  flag.DefValue = value;
}

// The process-wide groups, as made.
Groups& AllGroups() {
  // Built by the first call and kept for the process. A function-local static is ready even for
  // flags defined during static initialization, and its construction is thread-safe. The order of
  // these calls is the order of List.
  static Groups groups = [] {
    Groups g;
    g.NewGroup("Copy", "Flags for anything which can copy a file");
    g.NewGroup("Sync", "Flags used for sync commands");
    g.NewGroup("Important", "Important flags useful for most commands");
    g.NewGroup("Check", "Flags used for check commands");
    g.NewGroup("Networking", "Flags for general networking and HTTP stuff");
    g.NewGroup("Performance", "Flags helpful for increasing performance");
    g.NewGroup("Config", "Flags for general configuration of ferrow");
    g.NewGroup("Debugging", "Flags for developers");
    g.NewGroup("Filter", "Flags for filtering directory listings");
    g.NewGroup("Listing", "Flags for listing directories");
    g.NewGroup("Logging", "Flags for logging and statistics");
    g.NewGroup("Metadata", "Flags to control metadata");
    g.NewGroup("RC", "Flags to control the Remote Control API");
    g.NewGroup("Metrics", "Flags to control the Metrics HTTP endpoint.");
    return g;
  }();
  return groups;
}

// The group places of installed flags, noted in order and filled in when
// the groups are first looked at (help): a start does not build them.
struct PendingMembers {
  // Guards adds; both installFlag and All() hold it while touching the list.
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Group>, std::shared_ptr<Flag>>> adds;
};

PendingMembers& Pending() {
  static PendingMembers pending;
  return pending;
}

// Applies the environment preset and the group list to a defined flag.
void installFlag(FlagSet& set, std::string_view name, std::string_view groups) {
  std::shared_ptr<Flag> flag = set.Lookup(name);
  if (!flag) Fatalf(nullptr, "Couldn't find flag --%q", name);
  std::string env = OptionToEnv(name);
  // Comes before the group check, so flags without groups and flags of a command's own set get
  // their preset too. A variable set to the empty text counts as present and is applied.
  if (auto value = environ::Lookup(env)) SetFromEnvironment(set, *flag, env, *value);
  if (groups.empty() || &set != &MainFlagSet()) return;
  // AllGroups() and not All(), which would file the waiting flags now, the very work being put
  // off.
  Groups& all = AllGroups();
  PendingMembers& pending = Pending();
  for (std::string_view group : SplitCommas(groups)) {
    if (group == "rc-") group = "RC";
    // The match is exact in case, so "copy" is fatal although "Copy" exists, whereas
    // Groups::Filter ignores case.
    auto it = all.ByName.find(group);
    if (it == all.ByName.end()) Fatalf(nullptr, "Couldn't find group %q for flag --%s", group, name);
    std::lock_guard lock(pending.mu);
    pending.adds.emplace_back(it->second, flag);
  }
}

// The dereference relies on Fatalf ending the process. The reference points at the flag kept by
// the set.
Flag& Defined(Result<Flag*> flag, std::string_view name) {
  if (!flag) Fatalf(nullptr, "Couldn't define flag --%s: %v", name, flag.error());
  return **flag;
}

// The target of a value that keeps its own storage.
template <class V>
auto* HolderOf(Flag& flag) {
  // Unchecked cast: V must be the very type the set made for this flag, here the one StringVarP
  // creates.
  return static_cast<V*>(flag.Value.get())->Target();
}

// An option value type as a flag value.
class FsValue final : public flagset::Value {
 public:
  explicit FsValue(fs::Value* value) : value_(value) {}
  Error Set(std::string_view text) override { return value_->Set(text); }
  std::string String() const override { return value_->String(); }
  std::string Type() const override { return value_->Type(); }

 private:
  fs::Value* value_;
};

// An option value type as a flag value that keeps the value itself.
template <class T>
struct OwnedValue final : flagset::Value {
  explicit OwnedValue(T v) : held(std::move(v)) {}
  Error Set(std::string_view text) override { return held.Set(text); }
  std::string String() const override { return held.String(); }
  std::string Type() const override { return held.Type(); }
  // DurationP hands out the address of this member, so the object must not be moved or replaced
  // while the flag is in use.
  T held;
};

// The flag's help: the first line of the option's help, without closing
// punctuation; a password says that it takes the obscured form.
std::string FlagHelp(const Option& opt) {
  std::string_view help = TrimSpace(opt.Help);
  // For help of one line, find gives npos and substr keeps it all.
  help = TrimSpace(help.substr(0, help.find('\n')));
  while (!help.empty() && (help.back() == '.' || help.back() == '!' || help.back() == '?')) help.remove_suffix(1);
  std::string out(help);
  // Added after the punctuation is stripped, so "The password?" becomes "The password (obscured)".
  if (opt.IsPassword) out += " (obscured)";
  return out;
}

}  // namespace

FlagSet& MainFlagSet() {
  static FlagSet set("ferrow");
  return set;
}

// ---- single flags

std::string* StringP(std::string_view name, std::string_view shorthand, std::string_view def, std::string_view help,
                     std::string_view groups) {
  // The null target makes the flag value keep its own string, whose address is what the caller
  // gets.
  Flag& flag = Defined(MainFlagSet().StringVarP(nullptr, name, shorthand, def, help), name);
  installFlag(MainFlagSet(), name, groups);
  return HolderOf<flagset::StringValue>(flag);
}

void StringVarP(FlagSet& set, std::string* target, std::string_view name, std::string_view shorthand,
                std::string_view def, std::string_view help, std::string_view groups) {
  Defined(set.StringVarP(target, name, shorthand, def, help), name);
  installFlag(set, name, groups);
}

void BoolVarP(FlagSet& set, bool* target, std::string_view name, std::string_view shorthand, bool def,
              std::string_view help, std::string_view groups) {
  Defined(set.BoolVarP(target, name, shorthand, def, help), name);
  installFlag(set, name, groups);
}

void Int64VarP(FlagSet& set, int64_t* target, std::string_view name, std::string_view shorthand, int64_t def,
               std::string_view help, std::string_view groups) {
  Defined(set.Int64VarP(target, name, shorthand, def, help), name);
  installFlag(set, name, groups);
}

void IntVarP(FlagSet& set, int* target, std::string_view name, std::string_view shorthand, int def,
             std::string_view help, std::string_view groups) {
  Defined(set.IntVarP(target, name, shorthand, def, help), name);
  installFlag(set, name, groups);
}

Duration* DurationP(std::string_view name, std::string_view shorthand, Duration def, std::string_view help,
                    std::string_view groups) {
  auto value = std::make_unique<OwnedValue<Duration>>(def);
  // Taken before the move below. Moving the unique_ptr passes on ownership but leaves the object
  // at its address, so the pointer stays good while the flag set keeps the value.
  Duration* holder = &value->held;
  FVarP(MainFlagSet(), std::move(value), name, shorthand, help, groups);
  return holder;
}

void FVarP(FlagSet& set, std::unique_ptr<flagset::Value> value, std::string_view name, std::string_view shorthand,
           std::string_view help, std::string_view groups) {
  Defined(set.Var(std::move(value), name, shorthand, help), name);
  installFlag(set, name, groups);
}

void FVarP(FlagSet& set, fs::Value* value, std::string_view name, std::string_view shorthand, std::string_view help,
           std::string_view groups) {
  FVarP(set, std::make_unique<FsValue>(value), name, shorthand, help, groups);
}

void StringArrayVarP(FlagSet& set, std::vector<std::string>* target, std::string_view name, std::string_view shorthand,
                     std::vector<std::string> def, std::string_view help, std::string_view groups, bool sensitive) {
  Defined(set.StringArrayVarP(target, name, shorthand, std::move(def), help), name);
  // Must come before installFlag, which may apply and log a preset at once; marked any later, a
  // secret header would already be in the log.
  if (auto flag = set.Lookup(name)) flag->Sensitive = sensitive;
  installFlag(set, name, groups);
}

void CountVarP(FlagSet& set, int* target, std::string_view name, std::string_view shorthand, std::string_view help,
               std::string_view groups) {
  Defined(set.CountVarP(target, name, shorthand, help), name);
  installFlag(set, name, groups);
}

// ---- option tables

void AddFlagsFromOptions(FlagSet& set, std::string_view prefix, Options& options) {
  // Views into the rows' own names, valid because the loop neither renames nor moves rows.
  std::set<std::string_view> seen;
  for (Option& opt : options) {
    if (!seen.insert(opt.Name).second) continue;
    // Changes the caller's table, and does so before FlagName is asked for the name.
    if (prefix.empty()) opt.NoPrefix = true;
    std::string name = opt.FlagName(prefix);
    // Checked here because Defined would treat the clash as fatal. The first definition stays, and
    // the later row gets no flag.
    if (set.Lookup(name)) {
      Errorf(nullptr, "Not adding duplicate flag --%s", name);
      continue;
    }
    Flag& flag = Defined(set.Var(std::make_unique<OptionValue>(&opt), name, opt.ShortOpt, FlagHelp(opt)), name);
    installFlag(set, name, opt.Groups);
    // Lets a bare --drive-use-trash mean true; other options still need a value.
    if (opt.Default.As<bool>() != nullptr) flag.NoOptDefVal = "true";
    // A hidden flag is left out of the usage text but still parses.
    if ((opt.Hide & OptionHideFromCommandLine) != 0) flag.Hidden = true;
  }
}

std::set<std::string> InstallBackendFlags(FlagSet& set, std::span<const BackendOptions> backends) {
  std::set<std::string> names;
  for (const BackendOptions& b : backends) {
    // Names are taken from each row, even one that is skipped below as a duplicate; the set folds
    // equal names.
    for (const Option& opt : *b.Options) names.insert(opt.FlagName(b.Prefix));
  }
  for (const BackendOptions& b : backends) AddFlagsFromOptions(set, b.Prefix, *b.Options);
  return names;
}

// ---- groups

void Group::Add(std::shared_ptr<Flag> flag) {
  // A group listed twice for a flag holds it once.
  (void)Flags->AddFlag(std::move(flag));
}

std::shared_ptr<Group> Groups::NewGroup(std::string name, std::string help) {
  auto g = std::make_shared<Group>();
  // Copies name, so it has to precede the move into g->Name.
  g->Flags = std::make_shared<FlagSet>(name, flagset::ErrorHandling::kExitOnError);
  g->Name = std::move(name);
  g->Help = std::move(help);
  List.push_back(g);
  // A repeated name would replace the entry here while List kept both groups.
  ByName[g->Name] = g;
  return g;
}

Groups Groups::Filter(std::string_view group, const re2::RE2* re, bool names_only) const {
  Groups out;
  for (const auto& g : List) {
    if (!group.empty() && !utf8::EqualFold(g->Name, group)) continue;
    // Made before any flag is tested, which is why a group without matches still appears, empty.
    auto copy = out.NewGroup(g->Name, g->Help);
    g->Flags->VisitAll([&](Flag& f) {
      bool pass = re == nullptr || re2::RE2::PartialMatch(f.Name, *re) ||
                  (!names_only && re2::RE2::PartialMatch(f.Usage, *re));
      // VisitAll gives only a reference; Lookup fetches the shared pointer, so the copy holds the
      // same flag and not a duplicate.
      if (pass) copy->Add(g->Flags->Lookup(f.Name));
    });
  }
  return out;
}

Groups Groups::Include(std::string_view names) const {
  if (names.empty()) return *this;
  std::set<std::string_view> wanted;
  for (std::string_view name : SplitCommas(names)) {
    // Checked against the process-wide groups and not this object's, so a known group that is
    // absent here is simply left out.
    if (!All().ByName.contains(name)) Fatalf(nullptr, "Couldn't find group %q in command annotation", name);
    wanted.insert(name);
  }
  Groups out;
  for (const auto& g : List) {
    if (!wanted.contains(g->Name)) continue;
    // Copies the Group but shares its Flags pointer, so flags filed later show up here too.
    auto copy = std::make_shared<Group>(*g);
    out.List.push_back(copy);
    out.ByName[copy->Name] = copy;
  }
  return out;
}

std::set<const Flag*> Groups::AllRegistered() const {
  std::set<const Flag*> out;
  // Collected by address, so a flag in two groups counts once.
  for (const auto& g : List) g->Flags->VisitAll([&](Flag& f) { out.insert(&f); });
  return out;
}

Groups& All() {
  Groups& all = AllGroups();
  PendingMembers& pending = Pending();
  std::lock_guard lock(pending.mu);
  // Runs under the lock and empties the list afterwards, so each noted place is filed once.
  // Group::Add drops the error for a flag listed twice in one group.
  for (auto& [group, flag] : pending.adds) group->Add(std::move(flag));
  pending.adds.clear();
  return all;
}

}  // namespace ferrow::fs::config::flags
