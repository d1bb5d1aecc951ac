/*
 * Holds the behaviour of a single option and of a list of them: reading and setting values,
 * deriving flag and environment names, and writing options as JSON. An option's effective value is
 * its Value, else its Default, else an empty string, and the type of that value decides how new
 * text is parsed and how the option is printed. Lists find options by exact name and compare them
 * with config maps to see which were set or changed. Complete fills in the defaults and choices
 * that a definition left out.
 */
#include "fs/option.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/encoding/jsontext.h"
#include "base/strfmt/utf8.h"
#include "fs/config_list.h"
#include "fs/log.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs {

namespace {

// Upper-cases UTF-8 text one code point at a time, so a letter never turns into several. Bytes
// that are not valid UTF-8 are copied as they are.
std::string Upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and pass for
    // ASCII.
    if (const char c = s[i]; static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      ++i;
      continue;
    }
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    // A length of 1 marks a byte that could not be decoded; the error rune properly encoded in the
    // text is longer and takes the other branch.
    if (r == utf8::kRuneError && n == 1) {
      out.push_back(s[i]);
    } else {
      utf8::AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
    }
    i += n;
  }
  return out;
}

std::string Dashes(std::string_view s, char from, char to) {
  std::string out(s);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// Null means the value is of another type. The pointer refers to the list inside v, so v has to
// outlive it.
const std::vector<std::string>* AsList(const AnyValue& v) { return v.As<std::vector<std::string>>(); }

}  // namespace

// Orders by help text, not by value; the stable sort keeps examples with equal help in the order
// they were added.
void OptionExamples::Sort() {
  std::stable_sort(begin(), end(), [](const OptionExample& a, const OptionExample& b) { return a.Help < b.Help; });
}

// Never gives an empty holder, so callers can ask for the type or parse with the result without
// checking.
AnyValue Option::GetValue() const {
  if (Value.has_value()) return Value;
  if (Default.has_value()) return Default;
  return AnyValue::Of(std::string());
}

// A value set explicitly but equal to the default still counts as default.
bool Option::IsDefault() const {
  if (!Value.has_value()) return true;
  AnyValue def = Default.has_value() ? Default : AnyValue::Of(std::string());
  return Value == def;
}

std::string Option::String() const {
  AnyValue v = GetValue();
  if (const auto* list = AsList(v)) {
    if (list->empty()) return "";
    return CommaSepList(*list).String();
  }
  if (v.As<SizeSuffix>() != nullptr) {
    std::string s = v.String();
    // A size ending in a digit has no unit, so 512 is shown as 512B. Zero stays "0", and text
    // ending in a letter is left alone.
    if (!s.empty() && s != "0" && s.back() >= '0' && s.back() <= '9') s += "B";
    return s;
  }
  return v.String();
}

// The current value supplies the type. Scalars are replaced, lists grow by one item per call: with
// default {a}, setting b gives {b}, then setting c gives {b, c}.
Error Option::Set(std::string_view text) {
  AnyValue v = GetValue();
  if (const auto* list = AsList(v)) {
    std::vector<std::string> items;
    // The first value given replaces the default list.
    if (Value.has_value() && !Value.SameStorage(Default)) items = *list;
    // The text becomes one item as it stands; commas in it do not split it.
    items.emplace_back(text);
    Value = AnyValue::Of(std::move(items));
    return {};
  }
  auto parsed = v.Parse(text);
  // Returning before the assignment leaves the earlier value in place when the text does not
  // parse.
  if (!parsed) return parsed.error();
  Value = std::move(*parsed);
  return {};
}

std::string Option::Type() const { return GetValue().OptionType(); }

// For example, chunk_size with prefix mem becomes mem-chunk-size. Only the name has its
// underscores turned into dashes; the prefix is used as given.
std::string Option::FlagName(std::string_view prefix) const {
  std::string name = Dashes(Name, '_', '-');
  if (NoPrefix || prefix.empty()) return name;
  return std::string(prefix) + "-" + name;
}

// For example, chunk_size with prefix mem gives FERROW_MEM_CHUNK_SIZE. NoPrefix has no say here,
// unlike in FlagName.
std::string Option::EnvVarName(std::string_view prefix) const {
  if (prefix.empty()) return OptionToEnv(Name);
  return OptionToEnv(std::string(prefix) + "-" + Name);
}

std::string Option::MarshalJSON() const {
  std::string out = "{";
  auto key = [&](std::string_view k) {
    // More than the opening brace means a field came before, so a comma is due.
    if (out.size() > 1) out.push_back(',');
    jsontext::AppendJSONString(out, k);
    out.push_back(':');
  };
  // With omit_empty an empty field is left out entirely; otherwise it is written as "".
  auto text = [&](std::string_view k, std::string_view v, bool omit_empty = false) {
    if (omit_empty && v.empty()) return;
    key(k);
    jsontext::AppendJSONString(out, v);
  };
  auto flag = [&](std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  };
  text("Name", Name);
  text("FieldName", FieldName);
  text("Help", Help);
  text("Groups", Groups, true);
  text("Provider", Provider, true);
  key("Default");
  out += Default.has_value() ? Default.MarshalJSON() : "\"\"";
  key("Value");
  // An unset value is null, so a reader can tell it from one set to the empty string.
  out += Value.has_value() ? Value.MarshalJSON() : "null";
  if (!Examples.empty()) {
    key("Examples");
    out.push_back('[');
    for (std::size_t i = 0; i < Examples.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += "{\"Value\":";
      jsontext::AppendJSONString(out, Examples[i].Value);
      out += ",\"Help\":";
      jsontext::AppendJSONString(out, Examples[i].Help);
      if (!Examples[i].Provider.empty()) {
        out += ",\"Provider\":";
        jsontext::AppendJSONString(out, Examples[i].Provider);
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  text("ShortOpt", ShortOpt, true);
  key("Hide");
  out += std::to_string(Hide);
  flag("Required", Required);
  flag("IsPassword", IsPassword);
  flag("NoPrefix", NoPrefix);
  flag("Advanced", Advanced);
  flag("Exclusive", Exclusive);
  flag("Sensitive", Sensitive);
  text("DefaultStr", Default.has_value() ? Default.String() : "");
  text("ValueStr", String());
  text("Type", Type());
  out.push_back('}');
  return out;
}

Options& Options::Add(const Options& other) {
  insert(end(), other.begin(), other.end());
  return *this;
}

// Appends copies, so the options in other keep their names and groups. It must be a different
// list, as appending while walking the same one could move its elements.
Options& Options::AddPrefix(const Options& other, std::string_view prefix, std::string_view groups) {
  for (const Option& o : other) {
    Option copy = o.Copy();
    copy.Name = std::string(prefix) + "_" + o.Name;
    copy.Groups = std::string(groups);
    push_back(std::move(copy));
  }
  return *this;
}

// The first option of that name wins. The pointer leads into the list, so adding options may
// invalidate it.
Option* Options::Get(std::string_view name) {
  for (Option& o : *this) {
    if (o.Name == name) return &o;
  }
  return nullptr;
}

// The cast is sound because the other overload only reads the list.
const Option* Options::Get(std::string_view name) const { return const_cast<Options*>(this)->Get(name); }

Options& Options::SetDefault(std::string_view name, AnyValue value) {
  Option* o = Get(name);
  // An unknown name is logged and skipped, so a chain of calls carries on.
  if (o == nullptr) {
    Errorf(nullptr, "Couldn't find option %q to SetDefault on", name);
    return *this;
  }
  o->Default = std::move(value);
  return *this;
}

config::configmap::Simple Options::Overridden(const config::configmap::Map& m) const {
  config::configmap::Simple out;
  for (const Option& o : *this) {
    if (auto v = m.GetPriority(o.Name, config::configmap::PriorityDirect)) out.Set(o.Name, *v);
  }
  return out;
}

// Compares text with the printed default, so another spelling of the same value counts as changed.
// Names the getter does not know are skipped.
config::configmap::Simple Options::NonDefault(const config::configmap::Getter& g) const {
  config::configmap::Simple out;
  for (const Option& o : *this) {
    auto v = g.Get(o.Name);
    if (!v) continue;
    std::string def = o.Default.has_value() ? o.Default.String() : "";
    if (*v != def) out.Set(o.Name, *v);
  }
  return out;
}

bool Options::HasAdvanced() const {
  return std::any_of(begin(), end(), [](const Option& o) { return o.Advanced; });
}

void Options::Complete() {
  for (Option& o : *this) {
    // Comes first because the choices are asked of the default.
    if (!o.Default.has_value()) o.Default = AnyValue::Of(std::string());
    auto choices = o.Default.Choices();
    // Examples already given are kept and the flags left alone, which also makes a second call
    // change nothing.
    if (choices && o.Examples.empty()) {
      o.Exclusive = true;
      o.Required = true;
      for (const auto& c : *choices) o.Examples.push_back({c, "", ""});
    }
  }
}

std::string ConfigToEnv(std::string_view section, std::string_view name) {
  // Only the name has its dashes replaced: section my-disk with name chunk-size gives
  // FERROW_CONFIG_MY-DISK_CHUNK_SIZE.
  return "FERROW_CONFIG_" + Upper(std::string(section) + "_" + Dashes(name, '-', '_'));
}

std::string OptionToEnv(std::string_view name) {
  // Every flag's variable is made at start: the ASCII part of a name is
  // written in place in one pass, the rest from the first other byte on
  // as usual.
  constexpr std::string_view kPrefix = "FERROW_";
  std::size_t ascii = 0;
  while (ascii < name.size() && static_cast<unsigned char>(name[ascii]) < 0x80) ++ascii;
  std::string out(kPrefix.size() + ascii, '\0');
  std::copy(kPrefix.begin(), kPrefix.end(), out.begin());
  char* p = out.data() + kPrefix.size();
  for (std::size_t i = 0; i < ascii; ++i) {
    const char c = name[i];
    // For example, dry-run becomes DRY_RUN, giving FERROW_DRY_RUN.
    p[i] = c == '-' ? '_' : c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // The cut falls before the first non-ASCII byte, so no character of valid UTF-8 is split.
  if (ascii < name.size()) out += Upper(Dashes(name.substr(ascii), '-', '_'));
  return out;
}

}  // namespace ferrow::fs
