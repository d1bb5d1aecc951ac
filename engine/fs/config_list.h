// CommaSepList and SpaceSepList: lists of texts as option values, written as
// one record of delimiter-separated values: `a,"b,c",d` holds three items,
// the middle one with a comma; `"a b" c` is a space-separated list of two.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "fs/value.h"

namespace ferrow::fs {

template <char Sep>
class SepList final : public Value {
 public:
  SepList() = default;
  SepList(std::initializer_list<std::string> items) : items_(items) {}
  explicit SepList(std::vector<std::string> items) : items_(std::move(items)) {}

  const std::vector<std::string>& Items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::string& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Set reads the first record of the text (the empty text is the empty
  // list); quoted fields may hold the separator, "" and line breaks.
  Error Set(std::string_view text) override;
  // String writes the record back, quoting where Set needs it to; white
  // space at both ends of the whole text is dropped.
  std::string String() const override;
  std::string Type() const override { return Sep == ',' ? "CommaSepList" : "SpaceSepList"; }
  // Scan reads the rest of the input, trimmed at both ends.
  Error Scan(std::string_view input) override { return Set(TrimSpace(input)); }
  // In JSON a list is an array of strings.
  std::string MarshalJSON() const override { return json::EncodeStringArray(items_); }
  Error UnmarshalJSON(std::string_view json) override;

  bool operator==(const SepList& o) const { return items_ == o.items_; }

 private:
  std::vector<std::string> items_;
};

using CommaSepList = SepList<','>;
using SpaceSepList = SepList<' '>;

extern template class SepList<','>;
extern template class SepList<' '>;

}  // namespace ferrow::fs
