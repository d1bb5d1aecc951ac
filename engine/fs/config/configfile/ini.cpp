#include "fs/config/configfile/ini.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/errors/new.h"
#include "fs/value.h"

namespace ferrow::fs::config::configfile {

namespace {

constexpr std::string_view kTripleQuote = R"(""")";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kEol = "\r\n";
constexpr int kMaxInterpolation = 200;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// White space at either end, which reading would trim.
bool HasOuterSpace(std::string_view s) { return fs::TrimSpace(s).size() != s.size(); }

bool Has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

std::string Quote(std::string_view s, std::string_view quote) {
  std::string out(quote);
  out += s;
  out += quote;
  return out;
}

std::string WriteValue(const std::string& value) {
  // A value in three double quotes, or in backticks, runs to the last such
  // quote of the line, so either reads back whatever is between.
  if (Has(value, '`') || Has(value, '\n') || Has(value, '\r')) return Quote(value, kTripleQuote);
  if (value.empty()) return value;
  if (HasOuterSpace(value) || value.starts_with(kTripleQuote)) return Quote(value, "`");
  return value;
}

void WriteComment(std::string& out, const std::string& comment) {
  if (comment.empty()) return;
  std::size_t at = 0;
  while (at <= comment.size()) {
    std::size_t end = comment.find('\n', at);
    if (end == std::string::npos) end = comment.size();
    out.append(comment, at, end - at).append(kEol);
    at = end + 1;
  }
}

// Splits "key = value" after a quoted or plain key; false when no separator.
bool SplitKey(std::string_view line, std::string_view& key, std::string_view& rest) {
  std::size_t after;
  for (std::string_view quote : {kTripleQuote, std::string_view("`"), std::string_view("\"")}) {
    if (!line.starts_with(quote)) continue;
    std::size_t close = line.find(quote, quote.size());
    if (close == std::string_view::npos) break;  // unclosed: read as a plain key
    key = line.substr(quote.size(), close - quote.size());
    after = close + quote.size();
    while (after < line.size() && IsSpace(line[after])) ++after;
    if (after == line.size() || (line[after] != '=' && line[after] != ':')) return false;
    rest = line.substr(after + 1);
    return true;
  }
  std::size_t sep = line.find_first_of("=:");
  if (sep == std::string_view::npos || sep == 0) return false;
  key = fs::TrimSpace(line.substr(0, sep));
  rest = line.substr(sep + 1);
  return true;
}

// Whether a line as written reads back as a key line of exactly that key
// (the key "-" is read as a numbered one).
bool ReadsBackAsKey(std::string_view line, std::string_view key) {
  if (Has(line, '\n')) return false;
  line = fs::TrimSpace(line);
  if (line.empty() || line.front() == '#' || line.front() == ';') return false;
  if (line.front() == '[' && line.back() == ']') return false;
  std::string_view read, rest;
  return SplitKey(line, read, rest) && read == key && read != "-";
}

// WriteKey gives the key as it goes before " = ": plain when nothing in it
// needs quoting, else in the first of backticks, double quotes and three
// double quotes that reads back as the key, else plain when that does;
// nothing when no form reads back. Keys that begin with "#" are the
// exception the format makes on purpose: written as "-", read back
// numbered.
std::optional<std::string> WriteKey(const std::string& key) {
  if (key.starts_with('#')) return "-";
  // Separators need quoting, and so does anything the reader would take as
  // something else (a comment, a header, a quote, the byte-order mark
  // before the first line) or trim away.
  const bool needs = Has(key, '=') || Has(key, ':') || Has(key, '`') || key.starts_with(';') ||
                     key.starts_with('[') || key.starts_with('"') || key.starts_with(kBom) || key.empty() ||
                     HasOuterSpace(key);
  std::vector<std::string> forms;
  if (!needs) forms.push_back(key);
  for (std::string_view quote : {std::string_view("`"), std::string_view("\""), kTripleQuote}) {
    forms.push_back(Quote(key, quote));
  }
  if (needs) forms.push_back(key);
  for (std::string& form : forms) {
    if (ReadsBackAsKey(form + " = x", key)) return std::move(form);
  }
  return std::nullopt;
}

// The forms of a value after " = ": the one WriteValue gives first, then
// the others the reader knows.
std::vector<std::string> ValueForms(const std::string& value) {
  std::vector<std::string> forms = {WriteValue(value)};
  for (std::string form : {value, Quote(value, "`"), Quote(value, kTripleQuote)}) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

}  // namespace

std::optional<std::string> IniDocument::WriteLine(const std::string& key, const std::string& value) {
  // Whether the line reads back as this key and value: a key written "-"
  // reads back as the first numbered one.
  auto readsBack = [&](const std::string& line) {
    std::string text = "[s]";
    text.append(kEol).append(line).append(kEol);
    auto doc = ParseText(text, false);
    if (!doc || doc->sections_.size() != 1) return false;
    const Section& s = doc->sections_.front();
    if (s.name != "s" || s.keys.size() != 1 || s.keys.front().value != value) return false;
    return s.keys.front().name == key || (key.starts_with('#') && s.keys.front().name == "#1");
  };
  std::vector<std::string> keys;
  if (std::optional<std::string> first = WriteKey(key)) keys.push_back(std::move(*first));
  if (!key.starts_with('#')) {
    for (std::string form : {key, Quote(key, "`"), Quote(key, "\""), Quote(key, kTripleQuote)}) {
      if (std::find(keys.begin(), keys.end(), form) == keys.end()) keys.push_back(std::move(form));
    }
  }
  const std::vector<std::string> values = ValueForms(value);
  for (const std::string& k : keys) {
    for (const std::string& v : values) {
      std::string line = k + " = " + v;
      if (readsBack(line)) return line;
    }
  }
  return std::nullopt;
}

IniDocument::Key* IniDocument::Section::Find(std::string_view key) {
  for (Key& k : keys) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

const IniDocument::Key* IniDocument::Section::Find(std::string_view key) const {
  return const_cast<Section*>(this)->Find(key);
}

IniDocument::Section* IniDocument::Find(std::string_view section) {
  if (section.empty()) section = kDefaultSection;
  for (Section& s : sections_) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

const IniDocument::Section* IniDocument::Find(std::string_view section) const {
  return const_cast<IniDocument*>(this)->Find(section);
}

IniDocument::Section& IniDocument::Add(std::string_view section) {
  if (section.empty()) section = kDefaultSection;
  if (Section* s = Find(section)) return *s;
  sections_.push_back(Section{std::string(section), {}, {}, 0});
  return sections_.back();
}

Result<IniDocument> IniDocument::Parse(std::string_view text) { return ParseText(text, true); }

Result<IniDocument> IniDocument::ParseText(std::string_view text, bool writable) {
  // An editor that adds the mark to a file that has one leaves two.
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  IniDocument doc;
  std::string section(kDefaultSection);
  bool empty_header = false;
  std::string comment;
  std::size_t at = 0;
  auto next_line = [&](std::string_view& raw) {
    if (at >= text.size()) return false;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    raw = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string_view raw;
  while (next_line(raw)) {
    std::string_view line = fs::TrimSpace(raw);
    if (line.empty()) continue;
    if (line.front() == '#' || line.front() == ';') {
      if (!comment.empty()) comment += '\n';
      comment += line;
      continue;
    }
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = std::string(fs::TrimSpace(line.substr(1, line.size() - 2)));
      empty_header = section.empty();
      if (!empty_header) {
        Section& s = doc.Add(section);
        if (!comment.empty()) s.comment = std::move(comment);
      }
      comment.clear();
      continue;
    }
    std::string_view key_text, rest;
    if (!SplitKey(line, key_text, rest)) {
      return Unexpected(errors::New("could not parse line: %s", line));
    }
    if (empty_header) return Unexpected(errors::New("empty section name not allowed"));
    std::string_view value = fs::TrimSpace(rest);
    std::string multi;
    for (std::string_view quote : {kTripleQuote, std::string_view("`")}) {
      if (!value.starts_with(quote)) continue;
      std::size_t close = value.rfind(quote);
      if (close >= quote.size()) {
        value = value.substr(quote.size(), close - quote.size());
      } else if (quote == kTripleQuote) {
        // A value in three double quotes may go on over the next lines,
        // which are taken as they are: a carriage return before a line
        // feed inside the value is the value's own (the file's line ends
        // are outside it).
        std::string_view first(value.data(), raw.data() + raw.size() - value.data());
        multi.assign(first.substr(quote.size()));
        bool closed = false;
        std::string_view more;
        while (next_line(more)) {
          multi += '\n';
          if (std::size_t end = more.rfind(kTripleQuote); end != std::string_view::npos) {
            multi += more.substr(0, end);
            closed = true;
            break;
          }
          multi += more;
        }
        if (!closed) return Unexpected(errors::New("could not parse line: %s", line));
        value = multi;
      }
      break;
    }
    // A key and value that no line writes back would make the file one
    // that does not load at the next save: refused like a line that does
    // not read.
    std::string name(key_text);
    if (writable && !WriteLine(name == "-" ? "#" : name, std::string(value))) {
      return Unexpected(errors::New("could not parse line: %s", line));
    }
    Section& s = doc.Add(section);
    if (name == "-") name = "#" + std::to_string(++s.auto_keys);
    if (Key* k = s.Find(name)) {
      k->value = std::string(value);
      if (!comment.empty()) k->comment = std::move(comment);
    } else {
      s.keys.push_back(Key{std::move(name), std::string(value), std::move(comment)});
    }
    comment.clear();
  }
  return doc;
}

std::string IniDocument::Write() const {
  std::string out;
  auto write_keys = [&](const Section& s) {
    for (const Key& k : s.keys) {
      WriteComment(out, k.comment);
      // Every key and value the document holds has a line that reads back
      // (Parse and Set see to it).
      out.append(WriteLine(k.name, k.value).value_or(k.name + " = " + k.value)).append(kEol);
    }
    out.append(kEol);
  };
  // DEFAULT has no header, so it must come first or its keys would join
  // the section before it.
  if (const Section* d = Find(kDefaultSection); d && (!d->keys.empty() || !d->comment.empty())) {
    WriteComment(out, d->comment);
    write_keys(*d);
  }
  for (const Section& s : sections_) {
    if (s.name == kDefaultSection) continue;
    WriteComment(out, s.comment);
    out.append("[").append(s.name).append("]").append(kEol);
    write_keys(s);
  }
  return out;
}

bool IniDocument::HasSection(std::string_view section) const { return Find(section) != nullptr; }

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

std::vector<std::string> IniDocument::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  if (const Section* s = Find(section)) {
    for (const Key& k : s->keys) names.push_back(k.name);
  }
  return names;
}

std::optional<std::string> IniDocument::Raw(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (!s) return std::nullopt;
  const Key* k = s->Find(key);
  if (!k) return std::nullopt;
  return k->value;
}

std::optional<std::string> IniDocument::Lookup(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (!s) return std::nullopt;
  const Key* k = s->Find(key);
  for (std::string_view parent = s->name; !k;) {
    std::size_t dot = parent.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    parent = parent.substr(0, dot);
    if (const Section* p = Find(parent)) k = p->Find(key);
  }
  std::string value = k->value;
  const Section* defaults = Find(kDefaultSection);
  for (int i = 0; i < kMaxInterpolation; ++i) {
    std::size_t open = value.find("%(");
    if (open == std::string::npos) break;
    std::size_t close = value.find(")s", open + 2);
    if (close == std::string::npos) break;
    std::string_view name = std::string_view(value).substr(open + 2, close - open - 2);
    const Key* ref = defaults ? defaults->Find(name) : nullptr;
    if (!ref) ref = s->Find(name);
    value.replace(open, close + 2 - open, ref ? ref->value : std::string());
  }
  return value;
}

Error IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (!WriteKey(std::string(key))) {
    return errors::New("invalid config key %q: the configuration file can't store it so that it reads back", key);
  }
  if (!WriteLine(std::string(key), std::string(value))) {
    return errors::New("invalid config value for key %q: the configuration file can't store it so that it reads back",
                       key);
  }
  Section& s = Add(section);
  if (Key* k = s.Find(key)) {
    k->value = std::string(value);
  } else {
    s.keys.push_back(Key{std::string(key), std::string(value), {}});
  }
  return {};
}

bool IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  Section* s = Find(section);
  if (!s) return false;
  auto it = std::find_if(s->keys.begin(), s->keys.end(), [&](const Key& k) { return k.name == key; });
  if (it == s->keys.end()) return false;
  s->keys.erase(it);
  return true;
}

void IniDocument::DeleteSection(std::string_view section) {
  if (section.empty()) section = kDefaultSection;
  std::erase_if(sections_, [&](const Section& s) { return s.name == section; });
}

}  // namespace ferrow::fs::config::configfile
