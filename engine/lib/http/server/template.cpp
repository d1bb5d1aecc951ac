/*
 * Loads the template for directory listings, from a file or from the built-in text, and parses it
 * together with the functions it may call. A wrong argument type becomes an error result of the
 * function called, and a file that cannot be read an error of the loading itself.
 */
#include <string>

#include "base/errors/new.h"
#include "base/platform/errno.h"
#include "base/platform/files.h"
#include "lib/http/serve/dir.h"
#include "lib/http/server/server.h"

namespace ferrow::lib::http::server {

namespace {

using htmltemplate::Function;
using htmltemplate::Value;

// A function of two texts.
Function TextTest(std::string_view name, bool (*test)(std::string_view, std::string_view)) {
  // The 2 is the number of arguments, which the body relies on when it indexes a. name is kept as
  // a view, so it must outlive the function; the callers pass literals.
  return {2, [name, test](std::span<const Value> a) -> Result<Value> {
            if (a[0].AsString() == nullptr || a[1].AsString() == nullptr) {
              return Unexpected(errors::New("%s needs two texts, not %s and %s", name, a[0].Kind(), a[1].Kind()));
            }
            return Value(test(*a[0].AsString(), *a[1].AsString()));
          }};
}

}  // namespace

// Strictly after: a default-constructed time gives false.
bool AfterEpoch(time::Time t) { return t.After(time::Time()); }

// An empty path selects the built-in template. The functions are handed to Parse along with the
// text.
Result<htmltemplate::Template> GetTemplate(const std::string& path) {
  std::string text;
  if (path.empty()) {
    text = std::string(serve::IndexTemplate());
  } else {
    auto read = platform::ReadFile(path);
    if (!read) return Unexpected(errors::New("open %s: %s", path, platform::ErrnoText(read.error())));
    text = std::move(*read);
  }
  const htmltemplate::FuncMap funcs = {
      {"afterEpoch", {1, [](std::span<const Value> a) -> Result<Value> {
                        if (a[0].AsTime() == nullptr) {
                          return Unexpected(errors::New("afterEpoch needs a time, not %s", a[0].Kind()));
                        }
                        return Value(AfterEpoch(*a[0].AsTime()));
                      }}},
      {"contains", TextTest("contains", [](std::string_view s, std::string_view sub) {
         return s.find(sub) != std::string_view::npos;
       })},
      {"hasPrefix", TextTest("hasPrefix", [](std::string_view s, std::string_view p) { return s.starts_with(p); })},
      {"hasSuffix", TextTest("hasSuffix", [](std::string_view s, std::string_view p) { return s.ends_with(p); })},
  };
  return htmltemplate::Parse("index", text, funcs);
}

}  // namespace ferrow::lib::http::server
