/*
 * Looks settings up through getters held in priority order and saves them through all attached
 * setters. The sorting is done when a getter is added, so a lookup is a plain walk that ends at
 * the first getter with a value. The in-memory map can be printed as quoted pairs, or packed into
 * one base64 word and merged back from it. Getters and setters are held by shared pointer, while
 * the wrapper for other mappers holds a bare reference.
 */
#include "fs/config/configmap/configmap.h"

#include <utf8proc.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/encoding/base64.h"
#include "base/strfmt/utf8.h"

namespace ferrow::fs::config::configmap {

Map& Map::AddGetter(std::shared_ptr<const Getter> getter, Priority priority) {
  getters_.push_back({std::move(getter), priority});
  // GetPriority stops at the first getter above its bound, so an unsorted list would hide later
  // getters of better rank. The sort must be stable, or two getters of equal priority could swap
  // places.
  std::stable_sort(getters_.begin(), getters_.end(),
                   [](const GetPrio& a, const GetPrio& b) { return a.priority < b.priority; });
  return *this;
}

Map& Map::AddSetter(std::shared_ptr<Setter> setter) {
  setters_.push_back(std::move(setter));
  return *this;
}

Map& Map::ClearGetters(Priority priority) {
  std::erase_if(getters_, [&](const GetPrio& g) { return g.priority == priority; });
  return *this;
}

Map& Map::ClearSetters() {
  setters_.clear();
  return *this;
}

std::optional<std::string> Map::GetPriority(std::string_view key, Priority highest) const {
  for (const auto& g : getters_) {
    // With highest 1, getters of priority 0 and 1 are asked and the walk ends at the first one of
    // priority 2.
    if (g.priority > highest) break;
    if (auto v = g.getter->Get(key)) return v;
  }
  return std::nullopt;
}

void Map::Set(std::string_view key, std::string_view value) {
  for (const auto& s : setters_) s->Set(key, value);
}

std::optional<std::string> Simple::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Simple::Set(std::string_view key, std::string_view value) { values_[std::string(key)] = std::string(value); }

std::string Simple::String() const {
  std::string out;
  for (const auto& [k, v] : values_) {
    if (!out.empty()) out.push_back(',');
    out += k;
    out += "='";
    for (char c : v) {
      // A quote in the value is written twice, so it's becomes 'it''s'.
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    out.push_back('\'');
  }
  return out;
}

Result<std::string> Simple::Encode() const {
  if (values_.empty()) return std::string();
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : values_) obj[k] = v;
  std::string text;
  try {
    // dump throws when a key or value is not valid UTF-8; the exception becomes an ordinary error
    // here.
    text = obj.dump();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(errors::New("encode simple map: %w", errors::Text(e.what())));
  }
  return base64::Encode(base64::RawStdEncoding, text);
}

Error Simple::Decode(std::string_view text) {
  std::string compact;
  for (std::size_t i = 0; i < text.size();) {
    auto [r, n] = utf8::DecodeRune(text.substr(i));
    bool space = r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xa0 ||
                 (n > 1 && utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ZS) ||
                 r == 0x2028 || r == 0x2029;
    if (!space) compact.append(text.substr(i, n));
    i += n;
  }
  if (compact.empty()) return {};
  auto raw = base64::Decode(base64::RawStdEncoding, compact);
  if (!raw) return errors::New("decode simple map: %w", raw.error());
  // The false turns parse exceptions off, so bad JSON comes back as a discarded value and is
  // caught by the next test.
  auto parsed = nlohmann::json::parse(*raw, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return errors::New("parse simple map: %w", errors::Text("not a JSON object of texts"));
  }
  // All values are checked before the first is stored, so a failed Decode leaves values_ as it
  // was.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it.value().is_string()) {
      return errors::New("parse simple map: %w", errors::New("value of %q is not a text", it.key()));
    }
  }
  for (auto it = parsed.begin(); it != parsed.end(); ++it) values_[it.key()] = it.value().get<std::string>();
  return {};
}

namespace {

class BorrowedMapper final : public Mapper {
 public:
  explicit BorrowedMapper(Mapper& m) : m_(m) {}
  std::optional<std::string> Get(std::string_view key) const override { return m_.Get(key); }
  void Set(std::string_view key, std::string_view value) override { m_.Set(key, value); }

 private:
  Mapper& m_;
};

}  // namespace

std::shared_ptr<Mapper> Keep(Mapper& m) {
  // The copy has its own lists but shares the getters and setters in them. Clearing or adding on
  // the caller's Map later does not affect it.
  if (auto* map = dynamic_cast<Map*>(&m)) return std::make_shared<Map>(*map);
  return std::make_shared<BorrowedMapper>(m);
}

}  // namespace ferrow::fs::config::configmap
