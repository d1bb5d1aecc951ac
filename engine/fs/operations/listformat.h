// The line format of text listings: one listing record becomes one line of
// columns, joined by a separator or written as a CSV record.
//
//   operations::ListFormat lf;
//   lf.SetSeparator(";");
//   lf.SetDirSlash(true);
//   lf.AddModTime("");
//   lf.AddPath();
//   std::string line = lf.Format(item);   // "2024-03-05 14:07:09;photos/"
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/hash/hash.h"
#include "fs/operations/lsjson.h"

namespace ferrow::fs::operations {

class ListFormat {
 public:
  // One column: its text for an item, given the format it belongs to.
  using Column = std::function<std::string(const ListFormat& lf, const ListJSONItem& item)>;

  void SetSeparator(std::string separator) { separator_ = std::move(separator); }
  void SetDirSlash(bool dirSlash) { dirSlash_ = dirSlash; }
  void SetAbsolute(bool absolute) { absolute_ = absolute; }
  // SetCSV switches CSV records on or off; the delimiter is the first
  // character of the separator at the time of the call, "," when empty.
  void SetCSV(bool csv);
  void SetOutput(std::vector<Column> output) { output_ = std::move(output); }
  void AppendOutput(Column column) { output_.push_back(std::move(column)); }

  // The columns. An empty layout prints "2006-01-02 15:04:05" in local
  // time; another is first looked up as a named format.
  void AddModTime(std::string_view layout);
  void AddSize();
  void AddPath();
  void AddEncrypted();
  void AddHash(hash::Type type);
  void AddID();
  void AddOrigID();
  void AddTier();
  void AddMimeType();
  void AddMetadata();

  // Format renders one item as one line without its line end.
  std::string Format(const ListJSONItem& item) const;

  // The path as the path and encrypted columns show it: "/" in front when
  // absolute, "/" behind a directory when dirSlash.
  std::string normalisePath(const ListJSONItem& item, std::string_view path) const;

  const std::string& Separator() const { return separator_; }
  bool CSV() const { return csv_; }

 private:
  std::string separator_;
  bool dirSlash_ = false;
  bool absolute_ = false;
  std::vector<Column> output_;
  bool csv_ = false;
  std::string delimiter_;  // the CSV delimiter as UTF-8; "" when unusable
};

// WriteCSVRecord appends fields as one CSV record with its line feed, or
// nothing when the delimiter cannot delimit.
void WriteCSVRecord(std::string& out, const std::vector<std::string>& fields, std::string_view delimiter);

}  // namespace ferrow::fs::operations
