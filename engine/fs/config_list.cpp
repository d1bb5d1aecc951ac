#include "fs/config_list.h"

#include "base/strfmt/utf8.h"

namespace ferrow::fs {

namespace {

const Error ErrBareQuote = errors::Sentinel("bare \" in non-quoted-field");
const Error ErrQuote = errors::Sentinel("extraneous or missing \" in quoted-field");

// LineEndAt gives the length of the line break at s[i] ("\n" or "\r\n"), or 0.
std::size_t LineEndAt(std::string_view s, std::size_t i) {
  if (s[i] == '\n') return 1;
  if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') return 2;
  return 0;
}

// AppendQuoted appends quoted text, with "\r\n" read as one line feed.
void AppendQuoted(std::string& field, std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (chunk[i] == '\r' && i + 1 < chunk.size() && chunk[i + 1] == '\n') continue;
    field += chunk[i];
  }
}

// ReadRecord reads the first record of s, fields separated by sep.
Result<std::vector<std::string>> ReadRecord(std::string_view s, char sep) {
  std::size_t i = 0;
  // Empty lines hold no record.
  while (i < s.size() && LineEndAt(s, i) > 0) i += LineEndAt(s, i);
  std::vector<std::string> fields;
  if (i == s.size()) return fields;
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        std::size_t q = s.find('"', i);
        if (q == std::string_view::npos) return Unexpected(ErrQuote);
        AppendQuoted(field, s.substr(i, q - i));
        i = q + 1;
        if (i < s.size() && s[i] == '"') {
          field += '"';
          ++i;
          continue;
        }
        break;
      }
      fields.push_back(std::move(field));
      if (i == s.size() || LineEndAt(s, i) > 0) return fields;
      if (s[i] != sep) return Unexpected(ErrQuote);
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && s[i] != sep && LineEndAt(s, i) == 0) ++i;
    std::string_view raw = s.substr(start, i - start);
    if (raw.find('"') != std::string_view::npos) return Unexpected(ErrBareQuote);
    fields.emplace_back(raw);
    if (i == s.size() || s[i] != sep) return fields;
    ++i;
  }
}

bool StartsWithSpace(std::string_view s) {
  return !s.empty() && TrimSpace(s.substr(0, utf8::DecodeRune(s).second)).empty();
}

bool NeedsQuotes(std::string_view field, char sep) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == sep || c == '"' || c == '\r' || c == '\n') return true;
  }
  return StartsWithSpace(field);
}

std::string WriteRecord(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    const std::string& f = items[i];
    if (!NeedsQuotes(f, sep)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return std::string(TrimSpace(out));
}

// An item must read back the same from the text form and from JSON: JSON
// holds no bytes that are not UTF-8, the command line and the environment
// no NUL, and a quoted field's CR LF reads as LF. Tab and line feed are
// held by both.
Error CheckItems(const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    bool control = false;
    for (char c : item) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) control = true;
    }
    if (control || !utf8::Valid(item)) {
      return errors::New("list item %q holds a control character or bytes that are not UTF-8", item);
    }
  }
  return nullptr;
}

}  // namespace

template <char Sep>
Error SepList<Sep>::Set(std::string_view text) {
  auto record = ReadRecord(text, Sep);
  if (!record) return record.error();
  if (Error err = CheckItems(*record)) return err;
  items_ = std::move(*record);
  return nullptr;
}

template <char Sep>
std::string SepList<Sep>::String() const {
  return WriteRecord(items_, Sep);
}

template <char Sep>
Error SepList<Sep>::UnmarshalJSON(std::string_view json) {
  auto items = json::DecodeStringArray(json);
  if (!items) return items.error();
  if (Error err = CheckItems(*items)) return err;
  items_ = std::move(*items);
  return nullptr;
}

template class SepList<','>;
template class SepList<' '>;

}  // namespace ferrow::fs
