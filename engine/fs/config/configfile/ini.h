// The INI document of the configuration file: sections of keys in file
// order, with the comments written above each section and key kept, read
// and written by the rules the configuration file has always followed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::fs::config::configfile {

class IniDocument {
 public:
  // The section of keys written before the first header.
  static constexpr std::string_view kDefaultSection = "DEFAULT";

  // Parse reads an INI text; a line that is no header, comment or key fails
  // with "could not parse line: %s".
  static Result<IniDocument> Parse(std::string_view text);

  // Write gives the document as INI text with CRLF line ends: the DEFAULT
  // keys first without a header, then each section with its comment, its
  // header, its keys as "key = value" and an empty line.
  std::string Write() const;

  bool HasSection(std::string_view section) const;
  std::vector<std::string> SectionNames() const;
  // The section's keys in file order; none when it is absent.
  std::vector<std::string> KeyNames(std::string_view section) const;

  // Lookup finds a key as settings do: "" names DEFAULT; a key missing from
  // "a.b" is looked up in "a"; "%(name)s" references are filled from DEFAULT,
  // else from the same section.
  std::optional<std::string> Lookup(std::string_view section, std::string_view key) const;
  // Raw gives the value stored under exactly that section and key.
  std::optional<std::string> Raw(std::string_view section, std::string_view key) const;

  // Set adds the section at the end and the key at the end of its section
  // when they are new, else replaces the value in place. A key whose line
  // would not read back as the same key (a line break in it, quotes the
  // format can't enclose, "-"), or a value no quoting holds on the key's
  // line (a line break together with three double quotes), is refused and
  // nothing is set.
  Error Set(std::string_view section, std::string_view key, std::string_view value);
  bool DeleteKey(std::string_view section, std::string_view key);
  void DeleteSection(std::string_view section);

 private:
  struct Key {
    std::string name, value, comment;
  };
  struct Section {
    std::string name, comment;
    std::vector<Key> keys;
    int auto_keys = 0;  // "-" keys numbered so far
    Key* Find(std::string_view key);
    const Key* Find(std::string_view key) const;
  };
  // ParseText is Parse; with writable, a key and value that no line would
  // write back are refused like a line that does not read.
  static Result<IniDocument> ParseText(std::string_view text, bool writable);
  // The line "key = value" in the first form that reads back as exactly
  // that key and value; none when no form does.
  static std::optional<std::string> WriteLine(const std::string& key, const std::string& value);
  Section* Find(std::string_view section);
  const Section* Find(std::string_view section) const;
  Section& Add(std::string_view section);

  std::vector<Section> sections_;
};

}  // namespace ferrow::fs::config::configfile
