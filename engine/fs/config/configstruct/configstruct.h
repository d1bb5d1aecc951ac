// Binding of options records to settings: a record lists its fields once,
// next to itself, and items, fills from a Getter and option tables are all
// derived from that list.
//
//   struct Options {
//     SizeSuffix ChunkSize;
//     bool NoCheckUpdated = false;
//     static constexpr auto Fields() {
//       return std::tuple{Field{"chunk_size", &Options::ChunkSize, "ChunkSize"},
//                         Field{"no_check_updated", &Options::NoCheckUpdated, "NoCheckUpdated"}};
//     }
//   };
//
// A field whose type is itself a record with Fields() (and no Set of its
// own) is flattened into its own fields; with a key, that key and "_" go
// in front of the inner keys; with an empty key the inner keys stand as
// they are. A field left out of the list is never touched.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/errors/errors.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/anyvalue.h"

namespace ferrow::fs::config::configstruct {

template <class Rec, class T>
struct Field {
  std::string_view key;    // the configuration key ("" for a nested record's own keys)
  T Rec::*member;
  std::string_view name = {};  // the field's own name, e.g. "ChunkSize"
};
template <class Rec, class T>
Field(std::string_view, T Rec::*) -> Field<Rec, T>;
template <class Rec, class T>
Field(std::string_view, T Rec::*, std::string_view) -> Field<Rec, T>;

template <class T>
concept Record = requires { T::Fields(); };

// One bindable field.
struct Item {
  std::string Name;   // configuration key
  std::string Field;  // field name, dotted for nested records
  AnyValue Value;     // the field's value when the list was made
  std::function<void(const AnyValue&)> Set;  // stores a value of the field's type
};

// CamelToSnake gives the key of a field name: each run of capitals starts a
// word, all lower case ("MaxDelete" gives "max_delete", "UseJSONLog"
// "use_jsonlog").
std::string CamelToSnake(std::string_view name);

namespace detail {

template <class Rec>
void CollectItems(Rec& rec, std::string_view key_prefix, std::string_view field_prefix, std::vector<Item>& out) {
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(rec.*(field.member))>;
              auto& member = rec.*(field.member);
              std::string name = field.name.empty() ? std::string(field.key) : std::string(field.name);
              if constexpr (Record<F> && !TextValue<F>) {
                std::string keys = field.key.empty() ? std::string(key_prefix)
                                                     : std::string(key_prefix) + std::string(field.key) + "_";
                CollectItems(member, keys, std::string(field_prefix) + name + ".", out);
              } else {
                Item item;
                item.Name = std::string(key_prefix) + std::string(field.key);
                item.Field = std::string(field_prefix) + name;
                item.Value = AnyValue::Of<F>(member);
                item.Set = [&member](const AnyValue& v) {
                  if (const F* typed = v.As<F>()) member = *typed;
                };
                out.push_back(std::move(item));
              }
            }(),
            ...);
      },
      Rec::Fields());
}

}  // namespace detail

// Items lists the leaf fields of a record in declaration order.
template <Record Rec>
std::vector<Item> Items(Rec& rec) {
  std::vector<Item> out;
  detail::CollectItems(rec, "", "", out);
  return out;
}

// SetItems fills items from the getter: a found text is parsed into the
// item's type; a parse failure of a non-empty text stops the fill with
// "couldn't parse config item %q = %q as %T: %w", of an empty text keeps
// the current value.
Error SetItems(const configmap::Getter& getter, std::vector<Item>& items);

// Set fills a record from a getter.
template <Record Rec>
Error Set(const configmap::Getter& getter, Rec& rec) {
  auto items = Items(rec);
  return SetItems(getter, items);
}

}  // namespace ferrow::fs::config::configstruct
