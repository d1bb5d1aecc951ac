/*
 * Keeps the process-wide lists of backends and option blocks behind one mutex. Register and
 * RegisterGlobalOptions add to them, and the readers hand out copies of the containers, whose
 * shared pointers still lead to the same backends and blocks. A block is stored, checked against
 * its record and then loaded; GlobalOptionsInit later repeats only the load. Loading runs under
 * the block's own Writer mutex and not under the registry's.
 */
#include "fs/registry.h"

#include <algorithm>
#include <mutex>

#include "fs/configmap.h"
#include "fs/log.h"
#include "lib/errcount/errcount.h"

namespace ferrow::fs {

namespace {

struct State {
  std::mutex mu;
  std::vector<RegInfoPtr> backends;
  std::map<std::string, std::shared_ptr<OptionsInfo>> blocks;
};

// Built on the first call, so a backend that registers during static initialisation finds the
// lists ready, whatever the order of the source files.
State& GetState() {
  static State s;
  return s;
}

// A key of lower-case letters, digits and "_", not empty.
bool ValidOptionName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Option DescriptionOption() {
  Option o;
  o.Name = "description";
  o.Help = "Description of the remote.";
  o.Default = AnyValue::Of(std::string());
  o.Advanced = true;
  return o;
}

// Fills the record from the block's options, then applies it. A failed Fill returns before Reload,
// so values that did not parse are not applied. A block without options is logged and counts as
// success.
Error Load(const OptionsInfo& info) {
  if (!info.Options) {
    Errorf(nullptr, "No options defined for config block %q", info.Name);
    return {};
  }
  std::lock_guard writer(*info.Writer);
  if (info.Fill) {
    auto m = ConfigMap("", info.Options, "", nullptr);
    if (Error err = info.Fill(m)) return errors::New("failed to initialise %q options: %w", info.Name, err);
  }
  if (info.Reload) {
    if (Error err = info.Reload(Context())) return errors::New("failed to reload %q options: %w", info.Name, err);
  }
  return {};
}

}  // namespace

std::string RegInfo::FileName() const {
  std::string out;
  for (char c : Name) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Options must not be null. The description row is added before the aliases are made, so their
// tables contain it too.
void Register(RegInfo info) {
  info.Options->Complete();
  if (info.Prefix.empty()) info.Prefix = info.Name;
  info.Options->push_back(DescriptionOption());
  auto& s = GetState();
  std::lock_guard lock(s.mu);
  auto reg = std::make_shared<const RegInfo>(info);
  s.backends.push_back(reg);
  for (const std::string& alias : info.Aliases) {
    RegInfo copy = info;
    copy.Name = alias;
    copy.Prefix = alias;
    copy.Hide = true;
    // Copying a RegInfo copies only the pointer to its options. Without a table of its own, hiding
    // the alias's options would hide those of the backend itself.
    copy.Options = std::make_shared<Options>(*info.Options);
    for (Option& o : *copy.Options) o.Hide = OptionHideBoth;
    s.backends.push_back(std::make_shared<const RegInfo>(std::move(copy)));
  }
}

Result<RegInfoPtr> Find(std::string_view name) {
  auto& s = GetState();
  std::lock_guard lock(s.mu);
  for (const auto& r : s.backends) {
    if (r->Name == name || r->Prefix == name || r->FileName() == name) return r;
  }
  return Unexpected(errors::New("didn't find backend called %q", name));
}

std::vector<RegInfoPtr> Registry() {
  auto& s = GetState();
  std::lock_guard lock(s.mu);
  return s.backends;
}

std::string Type(const Fs& f) {
  std::string_view t = f.TypeName();
  if (t.starts_with("*")) t.remove_prefix(1);
  if (t.ends_with(".Fs")) t.remove_suffix(3);
  return std::string(t);
}

Error OptionsInfo::Check() {
  if (!Items || !Options) return {};
  std::vector<config::configstruct::Item> items = Items();
  lib::errcount::ErrCount errs;
  // Errors are logged and collected rather than returned at once, so one run reports every bad
  // name or missing key.
  auto count = [&](Error err) {
    Errorf(nullptr, "%s", err);
    errs.Add(err);
  };
  for (const auto& item : items) {
    if (!ValidOptionName(item.Name)) count(errors::New("invalid name in `config:%q` in Options struct", item.Name));
  }
  // The items by key; of a key given twice, the last.
  std::vector<const config::configstruct::Item*> by_key;
  by_key.reserve(items.size());
  for (const auto& item : items) by_key.push_back(&item);
  // The sort must be stable for the last of equal keys to win: upper_bound stops just past them,
  // and the element before it is the one given last. For items a, b, b and key b it gives the end,
  // and the step back lands on the second b.
  std::ranges::stable_sort(by_key, {}, &config::configstruct::Item::Name);
  auto find = [&](std::string_view key) -> const config::configstruct::Item* {
    auto it = std::ranges::upper_bound(by_key, key, std::less<>{},
                                       [](const config::configstruct::Item* i) -> std::string_view { return i->Name; });
    if (it == by_key.begin() || (*std::prev(it))->Name != key) return nullptr;
    return *std::prev(it);
  };
  for (Option& o : *Options) {
    if (!ValidOptionName(o.Name)) {
      count(errors::New("invalid Name: %q", o.Name));
      continue;
    }
    const config::configstruct::Item* item = find(o.Name);
    if (item == nullptr) {
      count(errors::New("key %q in OptionsInfo not found in Options struct", o.Name));
      continue;
    }
    if (!o.Default.SameType(item->Value)) {
      Errorf(nullptr, "%s",
             errors::New("key %q in has type %q in OptionsInfo.Default but type %q in Options struct", o.Name,
                         o.Default.TypeName(), item->Value.TypeName()));
    }
    o.FieldName = item->Field;
  }
  return errs.Err(strfmt::Sprintf("internal error: options block %q", Name));
}

// Compares the whole key exactly, so it expects the bare lower-case name without "override." or
// "global.".
bool IsUnsafeGlobalOption(std::string_view key) {
  static constexpr std::string_view kUnsafe[] = {"metadata_mapper", "password_command",     "name_transform",
                                                 "no_check_certificate", "ca_cert", "http_proxy", "rc_no_auth"};
  return std::ranges::find(kUnsafe, key) != std::end(kUnsafe);
}

void RegisterGlobalOptions(OptionsInfo info) {
  if (info.Options) info.Options->Complete();
  auto block = std::make_shared<OptionsInfo>(std::move(info));
  {
    auto& s = GetState();
    std::lock_guard lock(s.mu);
    // A block registered under a name already in use replaces the earlier one.
    s.blocks[block->Name] = block;
  }
  // The registry lock is released by now. Fill and Reload are callbacks, and one that called
  // OptionBlocks while it was held would lock the same mutex twice.
  if (block->Items && block->Options) {
    if (Error err = block->Check()) Fatalf(nullptr, "%v", err);
  }
  if (Error err = Load(*block)) Fatalf(nullptr, "Failed to load %q default values: %v", block->Name, err);
}

Error GlobalOptionsInit() {
  auto blocks = OptionBlocks();
  std::vector<std::string> names;
  for (const auto& [name, block] : blocks) names.push_back(name);
  // Puts filter, log, main, rc into the order main, filter, log, rc. "main" compared with itself
  // gives false, as a strict ordering requires.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    if (a == "main" || b == "main") return a == "main" && b != "main";
    return a < b;
  });
  for (const auto& name : names) {
    // The first failure ends the loop, leaving the blocks after it with the values they had.
    if (Error err = Load(*blocks[name])) return err;
  }
  return {};
}

std::map<std::string, std::shared_ptr<OptionsInfo>> OptionBlocks() {
  auto& s = GetState();
  std::lock_guard lock(s.mu);
  return s.blocks;
}

}  // namespace ferrow::fs
