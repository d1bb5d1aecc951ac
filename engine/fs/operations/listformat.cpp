/*
 * Renders a listing record as one line of text. The Add methods append column functions to the
 * output list; Format runs them in order on an item and joins the results with the separator, or
 * passes them to WriteCSVRecord. Column functions receive the format as an argument instead of
 * capturing it, so a copied or moved ListFormat applies its own path flags.
 */
#include "fs/operations/listformat.h"

#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "fs/log_value.h"
#include "lib/transform/transform.h"

namespace ferrow::fs::operations {

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool NeedsQuotes(std::string_view field, std::string_view delimiter) {
  // An empty field stays unquoted, so three columns with empty ends come out as ",x,".
  if (field.empty()) return false;
  // A field that is exactly backslash and dot is quoted because some database loaders take a bare
  // one as the end of the data.
  if (field == "\\.") return true;
  if (field.find(delimiter) != std::string_view::npos) return true;
  if (field.find_first_of("\"\r\n") != std::string_view::npos) return true;
  // White space forces quotes only at the front: " lead.txt" is quoted, "trail .txt" is not.
  return IsSpaceRune(utf8::DecodeRune(field).first);
}

std::string DelimiterOf(std::string_view separator) {
  if (separator.empty()) return ",";
  // Keeps the whole first character, whatever its byte length: "|;" gives "|". An unusable one
  // gives "", on which WriteCSVRecord writes nothing.
  auto [r, n] = utf8::DecodeRune(separator);
  if (r == utf8::kRuneError || r == 0 || r == '"' || r == '\r' || r == '\n') return {};
  return std::string(separator.substr(0, n));
}

}  // namespace

void WriteCSVRecord(std::string& out, const std::vector<std::string>& fields, std::string_view delimiter) {
  if (delimiter.empty()) return;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += delimiter;
    const std::string& field = fields[i];
    if (!NeedsQuotes(field, delimiter)) {
      out += field;
      continue;
    }
    out += '"';
    // Inner quotes are doubled, so say "hi" becomes "say ""hi""" in the record.
    out += strfmt::ReplaceAll(field, "\"", "\"\"");
    out += '"';
  }
  out += '\n';
}

void ListFormat::SetCSV(bool csv) {
  csv_ = csv;
  // Derived once here. A later SetSeparator changes plain joins but not the CSV delimiter.
  delimiter_ = csv ? DelimiterOf(separator_) : std::string();
}

void ListFormat::AddModTime(std::string_view layout) {
  // The layout is resolved once when the column is added; the lambda keeps its own copy, as the
  // view may not outlive this call.
  std::string resolved = layout.empty() ? std::string("2006-01-02 15:04:05") : lib::transform::TimeFormat(layout);
  AppendOutput([resolved](const ListFormat&, const ListJSONItem& item) {
    return item.ModTime.When.Local().Format(resolved);
  });
}

void ListFormat::AddSize() {
  AppendOutput([](const ListFormat&, const ListJSONItem& item) { return std::to_string(item.Size); });
}

void ListFormat::AddPath() {
  AppendOutput([](const ListFormat& lf, const ListJSONItem& item) { return lf.normalisePath(item, item.Path); });
}

void ListFormat::AddEncrypted() {
  AppendOutput([](const ListFormat& lf, const ListJSONItem& item) { return lf.normalisePath(item, item.Encrypted); });
}

void ListFormat::AddHash(hash::Type type) {
  const std::string name = type.String();
  AppendOutput([name](const ListFormat&, const ListJSONItem& item) {
    // Directories and files without this sum still yield an empty column, which keeps the later
    // columns in place.
    if (item.IsDir) return std::string();
    auto it = item.Hashes.find(name);
    return it == item.Hashes.end() ? std::string() : it->second;
  });
}

void ListFormat::AddID() {
  AppendOutput([](const ListFormat&, const ListJSONItem& item) { return item.ID; });
}

void ListFormat::AddOrigID() {
  AppendOutput([](const ListFormat&, const ListJSONItem& item) { return item.OrigID; });
}

void ListFormat::AddTier() {
  AppendOutput([](const ListFormat&, const ListJSONItem& item) { return item.Tier; });
}

void ListFormat::AddMimeType() {
  AppendOutput([](const ListFormat&, const ListJSONItem& item) { return item.MimeType; });
}

void ListFormat::AddMetadata() {
  AppendOutput([](const ListFormat&, const ListJSONItem& item) {
    std::string out;
    AppendJSON(out, item.Metadata, Style::kMarshal);
    return out;
  });
}

std::string ListFormat::normalisePath(const ListJSONItem& item, std::string_view path) const {
  std::string out(path);
  if (absolute_ && !out.starts_with('/')) out.insert(out.begin(), '/');
  if (item.IsDir && dirSlash_) out += '/';
  return out;
}

std::string ListFormat::Format(const ListJSONItem& item) const {
  std::vector<std::string> columns;
  columns.reserve(output_.size());
  for (const Column& column : output_) columns.push_back(column(*this, item));
  if (!csv_) return strfmt::Join(columns, separator_);
  std::string out;
  // The loop below strips the record's line feed. Field content is not cut, since a field holding
  // a line feed is quoted and so ends in a quote.
  WriteCSVRecord(out, columns, delimiter_);
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace ferrow::fs::operations
