/*
 * Turns command-line arguments into typed values written through the callers' pointers, and prints
 * the help text for them. Definitions pass through Define, Var and AddFlag, which file one shared
 * Flag by name, by short letter and in order added. ParseArgs hands each flag argument to
 * ParseLong or ParseShorts, which look it up and end in SetFlag, while positional arguments
 * collect in args_. A pending loader runs before a flag is reported missing. After that the
 * fallback set is asked, minus its flags whose name or short letter is taken here.
 */
#include "base/flagset/flagset.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/strconv/strconv.h"
#include "base/strfmt/format.h"

namespace ferrow::flagset {

const Error ErrHelp = errors::Sentinel("flag: help requested");

namespace {

// How a flag is named in an error: "-n, --name" or "--name".
std::string Display(const Flag& f) {
  if (f.Shorthand.empty()) return "--" + f.Name;
  return "-" + f.Shorthand + ", --" + f.Name;
}

// Defaults with these texts get no "(default ...)" in the usage; "[]" is how StringArrayValue
// prints an empty list.
bool IsZeroDefault(const Flag& f) {
  const std::string& d = f.DefValue;
  return d.empty() || d == "false" || d == "0" || d == "[]" || d == "0s";
}

}  // namespace

// ---- values

Error StringValue::Set(std::string_view text) {
  *p_ = std::string(text);
  return {};
}

// Like the Int, Int64 and Duration setters, this parses before it writes, so a refused text leaves
// the target as it was.
Error BoolValue::Set(std::string_view text) {
  auto v = strconv::ParseBool(text);
  if (!v) return v.error();
  *p_ = *v;
  return {};
}

Error IntValue::Set(std::string_view text) {
  auto v = strconv::ParseInt(text);
  if (!v) return v.error();
  // The parsed number can be wider than int, so it is checked before the cast: with a 32-bit int,
  // 2147483648 gives ErrRange instead of a wrapped value.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return errors::New("strconv.ParseInt: parsing %q: %w", text, strconv::ErrRange);
  }
  *p_ = static_cast<int>(*v);
  return {};
}

Error Int64Value::Set(std::string_view text) {
  auto v = strconv::ParseInt(text);
  if (!v) return v.error();
  *p_ = *v;
  return {};
}

Error DurationValue::Set(std::string_view text) {
  auto v = time::ParseDuration(text);
  if (!v) return v.error();
  *p_ = *v;
  return {};
}

Error StringArrayValue::Set(std::string_view text) {
  // The first Set replaces the default and later ones append: with default [a], setting b and then
  // c leaves [b,c].
  if (!set_) {
    p_->clear();
    set_ = true;
  }
  p_->emplace_back(text);
  return {};
}

std::string StringArrayValue::String() const {
  std::string out = "[";
  for (std::size_t i = 0; i < p_->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += (*p_)[i];
  }
  out.push_back(']');
  return out;
}

Error CountValue::Set(std::string_view text) {
  // "+1" is what CountVarP stores as NoOptDefVal, so a bare flag counts up: -vvv takes 0 to 3.
  // Other texts are absolute, so a value of 5 sets 5.
  if (text == "+1") {
    if (*p_ < std::numeric_limits<int>::max()) ++*p_;  // saturates
    return {};
  }
  IntValue n(p_);
  return n.Set(text);
}

// ---- definitions

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}

// The checks all come before the first insertion, so a refused flag leaves the name index, the
// letter index and the order as they were.
Error FlagSet::AddFlag(std::shared_ptr<Flag> flag) {
  Load();
  // One walk of the names finds both whether the name is taken and where it goes.
  auto at = by_name_.lower_bound(flag->Name);
  if (at != by_name_.end() && at->first == flag->Name) return errors::New("flag redefined: %s", flag->Name);
  if (flag->Shorthand.size() > 1) {
    return errors::New("%q shorthand is more than one ASCII character", flag->Shorthand);
  }
  if (!flag->Shorthand.empty()) {
    char c = flag->Shorthand[0];
    if (auto it = by_shorthand_.find(c); it != by_shorthand_.end()) {
      return errors::New("unable to redefine %q shorthand in %q flagset: it's already used for %q flag",
                         flag->Shorthand, name_, it->second->Name);
    }
    by_shorthand_.emplace(c, flag);
  }
  by_name_.emplace_hint(at, flag->Name, flag);
  order_.push_back(std::move(flag));
  return {};
}

// Both sets then hold the same Flag object, so a value or Changed mark set through one shows in
// the other.
void FlagSet::AddFlagSet(const FlagSet& other) {
  other.ForEachAdded([&](const std::shared_ptr<Flag>& f) {
    if (by_name_.contains(f->Name)) return;
    // A flag whose short form is taken here is left out of the merge.
    if (!f->Shorthand.empty() && by_shorthand_.contains(f->Shorthand[0])) return;
    (void)AddFlag(f);
  });
}

void FlagSet::SetLoader(std::function<void(FlagSet&)> load) {
  // A loader still waiting is run now, since storing the new one would lose its flags.
  Load();
  std::lock_guard lock(load_mu_);
  loader_ = std::move(load);
  load_state_.store(loader_ ? 1 : 0, std::memory_order_release);
}

// load_state_ is 0 with nothing to load, 1 with a loader waiting and 2 while it runs. The loader
// calls AddFlag, which calls Load again under the same lock, so load_mu_ must be one its holder
// can lock twice.
void FlagSet::Load() const {
  if (load_state_.load(std::memory_order_acquire) == 0) return;
  // Other threads wait here until the flags are defined; the loading thread
  // itself comes back through its own definitions and lookups and goes on.
  std::lock_guard lock(load_mu_);
  // Checked again under the lock: 0 means another thread finished the load meanwhile, and 2 means
  // this is the loading thread coming back in.
  if (load_state_.load(std::memory_order_relaxed) != 1) return;
  load_state_.store(2, std::memory_order_relaxed);
  auto load = std::move(loader_);
  loader_ = nullptr;
  load(const_cast<FlagSet&>(*this));
  // Stored last, so a thread that reads 0 without the lock also sees the flags the loader defined.
  load_state_.store(0, std::memory_order_release);
}

// One clash hides the whole flag: if -v means --version here, a fallback's "-v, --verbose" is not
// reachable by its long name either.
bool FlagSet::Shadowed(const Flag& flag) const {
  return by_name_.contains(flag.Name) || (!flag.Shorthand.empty() && by_shorthand_.contains(flag.Shorthand[0]));
}

// Own flags come first, then the fallback's. Each set filters what it passes up, so a chain of
// fallbacks yields a name at most once.
void FlagSet::ForEachAdded(const std::function<void(const std::shared_ptr<Flag>&)>& fn) const {
  Load();
  for (const auto& f : order_) fn(f);
  if (fallback_ != nullptr) {
    fallback_->ForEachAdded([&](const std::shared_ptr<Flag>& f) {
      if (!Shadowed(*f)) fn(f);
    });
  }
}

Result<Flag*> FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view shorthand,
                           std::string_view usage) {
  auto f = std::make_shared<Flag>();
  f->Name = std::string(name);
  f->Shorthand = std::string(shorthand);
  f->Usage = std::string(usage);
  f->DefValue = value->String();
  f->Value = std::move(value);
  // The set's shared_ptr keeps the Flag alive, so this pointer stays good after f is moved away.
  Flag* raw = f.get();
  if (Error err = AddFlag(std::move(f))) return Unexpected(err);
  return raw;
}

// The default goes into the target before Var runs, because Var takes DefValue from the target's
// text at that moment. NoOptDefVal is filled in only once the flag has been accepted.
template <class V, class T>
Result<Flag*> FlagSet::Define(T* target, T def, std::string_view name, std::string_view shorthand,
                              std::string_view usage, std::string_view no_opt) {
  auto value = std::make_unique<V>(target);
  *value->Target() = std::move(def);
  auto f = Var(std::move(value), name, shorthand, usage);
  if (f) (*f)->NoOptDefVal = std::string(no_opt);
  return f;
}

Result<Flag*> FlagSet::StringVarP(std::string* target, std::string_view name, std::string_view shorthand,
                                  std::string_view def, std::string_view usage) {
  return Define<StringValue>(target, std::string(def), name, shorthand, usage, "");
}

Result<Flag*> FlagSet::BoolVarP(bool* target, std::string_view name, std::string_view shorthand, bool def,
                                std::string_view usage) {
  return Define<BoolValue>(target, def, name, shorthand, usage, "true");
}

Result<Flag*> FlagSet::IntVarP(int* target, std::string_view name, std::string_view shorthand, int def,
                               std::string_view usage) {
  return Define<IntValue>(target, def, name, shorthand, usage, "");
}

Result<Flag*> FlagSet::Int64VarP(int64_t* target, std::string_view name, std::string_view shorthand, int64_t def,
                                 std::string_view usage) {
  return Define<Int64Value>(target, def, name, shorthand, usage, "");
}

Result<Flag*> FlagSet::DurationVarP(time::Duration* target, std::string_view name, std::string_view shorthand,
                                    time::Duration def, std::string_view usage) {
  return Define<DurationValue>(target, def, name, shorthand, usage, "");
}

Result<Flag*> FlagSet::StringArrayVarP(std::vector<std::string>* target, std::string_view name,
                                       std::string_view shorthand, std::vector<std::string> def,
                                       std::string_view usage) {
  return Define<StringArrayValue>(target, std::move(def), name, shorthand, usage, "");
}

Result<Flag*> FlagSet::CountVarP(int* target, std::string_view name, std::string_view shorthand,
                                 std::string_view usage) {
  return Define<CountValue>(target, 0, name, shorthand, usage, "+1");
}

// ---- lookup and visits

std::shared_ptr<Flag> FlagSet::Lookup(std::string_view name) const {
  auto it = by_name_.find(name);
  // A name already defined is found without running the loader; a miss runs it and looks again.
  if (it == by_name_.end() && load_state_.load(std::memory_order_acquire) != 0) {
    Load();
    it = by_name_.find(name);
  }
  if (it != by_name_.end()) return it->second;
  if (fallback_ == nullptr) return nullptr;
  auto f = fallback_->Lookup(name);
  // Applies the rule of Shadowed; the name is known to be free here, so only the letter is left to
  // test.
  if (f && !f->Shorthand.empty() && by_shorthand_.contains(f->Shorthand[0])) return nullptr;
  return f;
}

std::shared_ptr<Flag> FlagSet::ShorthandLookup(char shorthand) const {
  auto it = by_shorthand_.find(shorthand);
  if (it == by_shorthand_.end() && load_state_.load(std::memory_order_acquire) != 0) {
    Load();
    it = by_shorthand_.find(shorthand);
  }
  if (it != by_shorthand_.end()) return it->second;
  if (fallback_ == nullptr) return nullptr;
  auto f = fallback_->ShorthandLookup(shorthand);
  // The mirror case: the letter is free here, so only the name can hide the fallback's flag.
  if (f && by_name_.contains(f->Name)) return nullptr;
  return f;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto f = Lookup(name);
  if (!f) return errors::New("no such flag -%s", name);
  return SetFlag(*f, value);
}

bool FlagSet::Changed(std::string_view name) const {
  auto f = Lookup(name);
  return f && f->Changed;
}

Error FlagSet::MarkHidden(std::string_view name) {
  auto f = Lookup(name);
  if (!f) return errors::New("flag %q does not exist", name);
  // The Flag may belong to the fallback, in which case it is hidden there too.
  f->Hidden = true;
  return {};
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  Load();
  // Without a fallback nothing can be shadowed, so the indexes are walked directly; by_name_ is
  // already in name order.
  if (fallback_ == nullptr) {
    if (sort_) {
      for (const auto& [_, f] : by_name_) fn(*f);
    } else {
      for (const auto& f : order_) fn(*f);
    }
    return;
  }
  std::vector<Flag*> all;
  ForEachAdded([&](const std::shared_ptr<Flag>& f) { all.push_back(f.get()); });
  // Names are unique after shadowing, so an unstable sort still gives one fixed order.
  if (sort_) std::ranges::sort(all, [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  for (Flag* f : all) fn(*f);
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) const {
  VisitAll([&](Flag& f) {
    if (f.Changed) fn(f);
  });
}

bool FlagSet::HasFlags() const {
  bool any = false;
  ForEachAdded([&](const std::shared_ptr<Flag>&) { any = true; });
  return any;
}

bool FlagSet::HasAvailableFlags() const {
  bool any = false;
  ForEachAdded([&](const std::shared_ptr<Flag>& f) { any = any || !f->Hidden; });
  return any;
}

// ---- parsing

Error FlagSet::SetFlag(Flag& flag, std::string_view value) {
  if (Error err = flag.Value->Set(value)) {
    return errors::New("invalid argument %q for %q flag: %w", value, Display(flag), err);
  }
  // Reached only when the value was accepted, so Changed stays as it was after a bad argument.
  flag.Changed = true;
  return {};
}

Error FlagSet::ParseLong(std::string_view arg, std::span<const std::string>& rest) {
  std::string_view body = arg.substr(2);
  // The first '=' splits, so "--define=a=b" gives the name "define" and the value "a=b", and
  // "--define=" gives an empty value.
  std::size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  if (name.empty() || name[0] == '-') return errors::New("bad flag syntax: %s", arg);
  auto f = Lookup(name);
  if (!f) {
    // Tested only after the lookup fails, so a set may define a help flag of its own.
    if (name == "help") return ErrHelp;
    return errors::New("unknown flag: --%s", name);
  }
  if (eq != std::string_view::npos) return SetFlag(*f, body.substr(eq + 1));
  if (!f->TakesValue()) return SetFlag(*f, f->NoOptDefVal);
  if (rest.empty()) return errors::New("flag needs an argument: %s", arg);
  // The next argument is the value even when it begins with "-".
  std::string_view value = rest.front();
  rest = rest.subspan(1);
  return SetFlag(*f, value);
}

// Reads a group letter by letter. With -a and -b needing no value and -n taking one, "-abn5" sets
// a, then b, then n to 5. Flags set before an error in the group stay set.
Error FlagSet::ParseShorts(std::string_view arg, std::span<const std::string>& rest) {
  std::string_view shorts = arg.substr(1);
  while (!shorts.empty()) {
    char c = shorts[0];
    std::string_view after = shorts.substr(1);
    auto f = ShorthandLookup(c);
    if (!f) {
      if (c == 'h') return ErrHelp;
      return errors::New("unknown shorthand flag: %q in %s", std::string(1, c), arg);
    }
    // Comes before the TakesValue test so that a flag needing no value can still be given one, as
    // in "-a=false".
    if (!after.empty() && after[0] == '=') return SetFlag(*f, after.substr(1));
    if (!f->TakesValue()) {
      if (Error err = SetFlag(*f, f->NoOptDefVal)) return err;
      shorts = after;
      continue;
    }
    // A flag that takes a value takes the rest of the group, else the next
    // argument.
    if (!after.empty()) return SetFlag(*f, after);
    if (rest.empty()) return errors::New("flag needs an argument: %q in %s", std::string(1, c), arg);
    std::string_view value = rest.front();
    // rest is the caller's own span, so ParseArgs will not see the consumed value again as an
    // argument.
    rest = rest.subspan(1);
    return SetFlag(*f, value);
  }
  return {};
}

Error FlagSet::ParseArgs(std::span<const std::string> args) {
  while (!args.empty()) {
    std::string_view arg = args.front();
    args = args.subspan(1);
    // A lone "-" is too short to be a flag and counts as positional, as does an empty argument.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.emplace_back(arg);
      if (!interspersed_) break;
      continue;
    }
    if (arg == "--") {
      // Records how many positionals came before the "--": for "a -- -b" it is 1, and args_ ends
      // as a, -b.
      args_len_at_dash_ = static_cast<int>(args_.size());
      break;
    }
    Error err = arg[1] == '-' ? ParseLong(arg, args) : ParseShorts(arg, args);
    if (err) return err;
  }
  // Non-empty only after a break: what follows "--", or the first positional when flags may not be
  // mixed in, is taken unread.
  args_.insert(args_.end(), args.begin(), args.end());
  return {};
}

// Positionals and the dash position start afresh on each call, but flag values and Changed marks
// carry over from an earlier one.
Error FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.clear();
  args_len_at_dash_ = -1;
  Error err = ParseArgs(args);
  // Past this point the process ends: with status 0 when help was asked for, else with 2 after the
  // error text.
  if (!err || handling_ == ErrorHandling::kContinueOnError) return err;
  if (Is(err, ErrHelp)) {
    std::fputs(FlagUsages().c_str(), stderr);
    std::exit(0);
  }
  std::fprintf(stderr, "%s\n%s", err.Message().c_str(), FlagUsages().c_str());
  std::exit(2);
}

// ---- usage

std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string left;
    std::string right;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  VisitAll([&](Flag& f) {
    if (f.Hidden) return;
    Line l;
    // Six spaces stand in for "  -n, ", so long names line up whether or not there is a short
    // form.
    l.left = f.Shorthand.empty() ? "      --" + f.Name : "  -" + f.Shorthand + ", --" + f.Name;
    std::string type = f.Value->Type();
    if (type != "bool") l.left += " " + type;
    // Shows the value used when none is given; bool and count are left out, as their bare form
    // needs no explaining.
    if (!f.NoOptDefVal.empty() && type != "bool" && type != "count") l.left += "[=" + f.NoOptDefVal + "]";
    l.right = f.Usage;
    if (!IsZeroDefault(f)) {
      l.right += type == "string" ? strfmt::Sprintf(" (default %q)", f.DefValue) : " (default " + f.DefValue + ")";
    }
    width = std::max(width, l.left.size());
    lines.push_back(std::move(l));
  });
  std::string out;
  for (const Line& l : lines) {
    out += l.left;
    // Pads to the widest left part plus three: with a width of 20, a left part of 12 gets 11
    // spaces. The subtraction cannot go below zero, since width is the maximum over these same
    // lines.
    out.append(width - l.left.size() + 3, ' ');
    out += l.right;
    out.push_back('\n');
  }
  return out;
}

}  // namespace ferrow::flagset
