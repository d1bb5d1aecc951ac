// Page templates: HTML with actions in "{{" and "}}" that write values of a
// data tree, choose parts and repeat parts. Every value is escaped for the
// place it is written in (text, a quoted or an unquoted attribute value), so
// that no value can add markup.
//
//   auto t = htmltemplate::Parse("page", "<h1>{{.Title}}</h1>", funcs);
//   if (!t) return t.error();           // names the line
//   auto html = t->Execute(Value::Map{{"Title", "a < b"}});
//
// The syntax (README "Page templates"):
//   {{.}} {{.A.B}} {{$.A}}      the data, a field of it, a field of the root
//   {{fn arg ...}}              a call; arguments are fields, "texts",
//                               integers, true, false or (calls)
//   {{if X}}..{{else if Y}}..{{else}}..{{end}}
//   {{range X}}..{{else}}..{{end}}   "." is each element; else when empty
//   {{/* a comment */}}  {{- and -}} trim the white space beside them
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors/errors.h"
#include "base/time/time.h"

namespace ferrow::lib::htmltemplate {

// Value is one node of a template's data: nothing, a truth value, an
// integer, a text, a time, a list or a map of named fields.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(time::Time t) : v_(t) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

  bool IsNothing() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const time::Time* AsTime() const { return std::get_if<time::Time>(&v_); }
  const List* AsList() const;
  const Map* AsMap() const;

  // Truth: false for nothing, false, 0, "", the zero time and an empty list
  // or map; true otherwise.
  bool Truth() const;
  // Text is the value as written into a page: a time in the form
  // "2006-01-02 15:04:05.999999999 -0700 MST", a list as "[a b]".
  std::string Text() const;
  // Kind names the kind of value for error messages.
  std::string_view Kind() const;

 private:
  std::variant<std::monostate, bool, int64_t, std::string, time::Time, std::shared_ptr<const List>,
               std::shared_ptr<const Map>>
      v_;
};

// Function is a template function: its number of arguments (-1: any) and
// its body, which may fail.
struct Function {
  int args = -1;
  std::function<Result<Value>(std::span<const Value> args)> fn;
};
using FuncMap = std::map<std::string, Function, std::less<>>;

// The functions every template has besides its own: not, and, or (truth of
// their arguments), eq and ne (equal text, integer or truth value), len.
const FuncMap& Builtins();

struct Tree;

// Template is a parsed template; copies share the parsed form.
class Template {
 public:
  const std::string& Name() const;
  // Execute renders the template over data. An error names the line of
  // the action that failed.
  Result<std::string> Execute(const Value& data) const;

 private:
  friend Result<Template> Parse(std::string name, std::string_view text, const FuncMap& funcs);
  std::shared_ptr<const Tree> tree_;
};

// Parse reads text as a template named name with funcs besides the
// built-in functions. Errors read "template: NAME:LINE: ...".
Result<Template> Parse(std::string name, std::string_view text, const FuncMap& funcs = {});

}  // namespace ferrow::lib::htmltemplate
