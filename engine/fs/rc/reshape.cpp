// Reshape: a value read into a target of another shape, with the results
// of writing it as JSON and reading that back, without the text between.
#include <cmath>

#include "fs/rc/params.h"

namespace ferrow::fs::rc::detail {

namespace {

// What JSON would make of a value: the values of the process and numbers
// JSON cannot write fail.
Error CheckMarshal(const Value& v) {
  if (v.IsInProcess()) return errors::New("json: unsupported type: %s", v.TypeName());
  if (const double* f = v.AsFloat(); f != nullptr && !std::isfinite(*f)) {
    return errors::New("json: unsupported value: %v", *f);
  }
  if (const List* l = v.AsList()) {
    for (const Value& item : *l) {
      if (Error err = CheckMarshal(item)) return err;
    }
  }
  if (const Params* p = v.AsParams()) {
    for (const auto& [k, item] : *p) {
      if (Error err = CheckMarshal(item)) return err;
    }
  }
  return nullptr;
}

Error Marshal(const Value& v) {
  if (Error err = CheckMarshal(v)) return errors::New("Reshape failed to Marshal: %w", err);
  return nullptr;
}

std::string_view Kind(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.AsBool()) return "bool";
  if (v.AsString()) return "string";
  if (v.AsList()) return "array";
  if (v.AsParams()) return "object";
  // What is left is a number: the callers run Marshal first, which has already refused the values
  // of the process.
  return "number";
}

Error CannotUnmarshal(const Value& v, std::string_view into) {
  return errors::New("Reshape failed to Unmarshal: %w",
                     errors::New("json: cannot unmarshal %s into %s", Kind(v), into));
}

// Folds ASCII letters only; other bytes must be equal as they are, and the result does not depend
// on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member of an object for a field name: the exact name first, else the
// first name equal without regard to case.
const Value* Member(const Params& p, std::string_view name) {
  const Value* folded = nullptr;
  for (const auto& [k, v] : p) {
    if (k == name) return &v;
    // The loop goes on after such a match because the exact name may still follow: with both
    // "NAME" and "name" present, "name" gives the value of "name".
    if (folded == nullptr && EqualFold(k, name)) folded = &v;
  }
  return folded;
}

// The value v gives for a dotted field path, nullptr when it gives none.
Result<const Value*> Lookup(const Params& p, std::string_view path) {
  // Goes down one object for each dot: "a.b" finds "a", which must be an object, then "b" in it. A
  // null at any level counts as absent, so the field is left alone. The pointer given back points
  // into p, which must outlive it.
  const Params* at = &p;
  while (true) {
    std::size_t dot = path.find('.');
    const Value* v = Member(*at, path.substr(0, dot));
    if (v == nullptr || v->IsNull()) return nullptr;
    if (dot == std::string_view::npos) return v;
    at = v->AsParams();
    if (at == nullptr) return Unexpected(CannotUnmarshal(*v, "record field " + std::string(path.substr(0, dot))));
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

Error ReshapeInto(Value& target, const Value& v) {
  // The check comes before the assignment, so a value that has no JSON form leaves the target as
  // it was.
  if (Error err = Marshal(v)) return err;
  target = v;
  return nullptr;
}

Error ReshapeInto(Params& target, const Value& v) {
  if (Error err = Marshal(v)) return err;
  if (v.IsNull()) {
    target = Params();
    return nullptr;
  }
  const Params* p = v.AsParams();
  if (p == nullptr) return CannotUnmarshal(v, "rc.Params");
  // Entries are merged: a key of v replaces the same key in target, and keys that only target has
  // stay. Null, above, empties the target instead.
  for (const auto& [k, item] : *p) target[k] = item;
  return nullptr;
}

Error ReshapeInto(std::string& target, const Value& v) {
  if (Error err = Marshal(v)) return err;
  // Null leaves a text as it was, where the overloads for maps and lists empty their target.
  if (v.IsNull()) return nullptr;
  const std::string* s = v.AsString();
  if (s == nullptr) return CannotUnmarshal(v, "string");
  target = *s;
  return nullptr;
}

Error ReshapeInto(std::vector<std::string>& target, const Value& v) {
  if (Error err = Marshal(v)) return err;
  if (v.IsNull()) {
    target.clear();
    return nullptr;
  }
  const List* l = v.AsList();
  if (l == nullptr) return CannotUnmarshal(v, "[]string");
  // Collected apart from the target, so that a wrong item late in the list does not leave the
  // target half filled.
  std::vector<std::string> out;
  out.reserve(l->size());
  for (const Value& item : *l) {
    const std::string* s = item.AsString();
    if (s == nullptr) return CannotUnmarshal(item, "string");
    out.push_back(*s);
  }
  target = std::move(out);
  return nullptr;
}

namespace {

// Reads an object of texts, calling set for each entry once all are known
// to be texts.
template <class Set>
Error ReshapeTexts(const Value& v, std::string_view into, bool& null, Set&& set) {
  if (Error err = Marshal(v)) return err;
  // Told to the caller through null, since only the caller knows how to empty its own type of
  // target; set is not called then.
  null = v.IsNull();
  if (null) return nullptr;
  const Params* p = v.AsParams();
  if (p == nullptr) return CannotUnmarshal(v, into);
  for (const auto& [k, item] : *p) {
    // A null entry passes this check and becomes an empty text in the loop below.
    if (item.AsString() == nullptr && !item.IsNull()) return CannotUnmarshal(item, "string");
  }
  for (const auto& [k, item] : *p) set(k, item.AsString() ? *item.AsString() : std::string());
  return nullptr;
}

}  // namespace

Error ReshapeInto(std::map<std::string, std::string>& target, const Value& v) {
  bool null = false;
  Error err = ReshapeTexts(v, "map[string]string", null,
                           [&](const std::string& k, const std::string& s) { target[k] = s; });
  // Only a null v clears the target; after an error it stays untouched, because set runs only once
  // the whole object has passed.
  if (!err && null) target.clear();
  return err;
}

Error ReshapeInto(config::configmap::Simple& target, const Value& v) {
  bool null = false;
  Error err = ReshapeTexts(v, "configmap.Simple", null, [&](const std::string& k, const std::string& s) { target.Set(k, s); });
  if (!err && null) target = config::configmap::Simple();
  return err;
}

Result<std::vector<ItemValue>> ReadItems(const std::vector<config::configstruct::Item>& items, const Value& v) {
  // Gives pairs of an index into items and the value read for it, without changing items.
  // ReshapeItems depends on this: it sets the options only after every field has been read, so one
  // bad field changes none of them.
  if (Error err = Marshal(v)) return Unexpected(err);
  std::vector<ItemValue> out;
  if (v.IsNull()) return out;
  const Params* p = v.AsParams();
  if (p == nullptr) return Unexpected(CannotUnmarshal(v, "record"));
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto found = Lookup(*p, items[i].Field);
    if (!found) return Unexpected(found.error());
    // An absent or null field gives no entry, so its option keeps the present value.
    if (*found == nullptr) continue;
    // The way through JSON text lets each item parse the value by the rules of its own type, which
    // this code does not know.
    auto json = EncodeJSON(**found);
    if (!json) return Unexpected(errors::New("Reshape failed to Marshal: %w", json.error()));
    auto value = items[i].Value.UnmarshalJSON(*json);
    if (!value) {
      return Unexpected(errors::New("Reshape failed to Unmarshal: %w",
                                    errors::New("field %s: %w", items[i].Field, value.error())));
    }
    out.push_back({i, std::move(*value)});
  }
  return out;
}

Error ReshapeItems(std::vector<config::configstruct::Item>& items, const Value& v) {
  auto values = ReadItems(items, v);
  if (!values) return values.error();
  for (auto& [index, value] : *values) items[index].Set(value);
  return nullptr;
}

}  // namespace ferrow::fs::rc::detail
