/*
 * Derives snake-case keys from field names and fills bound items from a getter; each Item.Set
 * writes through to the record the list was made from, so that record must outlive the items.
 */
#include "fs/config/configstruct/configstruct.h"

#include <cctype>

namespace ferrow::fs::config::configstruct {

std::string CamelToSnake(std::string_view name) {
  std::string out;
  bool in_caps = false;
  for (char c : name) {
    bool cap = c >= 'A' && c <= 'Z';
    if (cap && !in_caps) out.push_back('_');
    in_caps = cap;
    out.push_back(cap ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // A leading capital leaves "_" in front: "MaxDelete" is "_max_delete" until this trim.
  std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "";
  std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

Error SetItems(const configmap::Getter& getter, std::vector<Item>& items) {
  for (Item& item : items) {
    auto found = getter.Get(item.Name);
    if (!found) continue;
    auto parsed = item.Value.Parse(*found);
    if (!parsed) {
      if (found->empty()) continue;
      // Items earlier in the list are already stored here, so a failed fill leaves the record
      // partly updated.
      return errors::New("couldn't parse config item %q = %q as %s: %w", item.Name, *found, item.Value.TypeName(),
                         parsed.error());
    }
    item.Set(*parsed);
  }
  return {};
}

}  // namespace ferrow::fs::config::configstruct
