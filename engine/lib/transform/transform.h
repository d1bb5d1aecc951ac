// Name transforms: rewrite the relative path of a file or directory on its
// way from source to destination by the ordered rules of the
// `name_transform` option ("file,prefix=x", "all,uppercase", ...).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/time.h"

namespace ferrow::lib::transform {

// What a command step's program gave: its standard output and error
// together, and why it failed (could not start, or a failure status).
struct CommandResult {
  std::string output;
  Error err;
};

// What the package needs from the layers above it. Installed once while the
// program initialises; each member left empty keeps a harmless default.
struct Hooks {
  // The context's `name_transform` rules (default: none).
  std::function<std::vector<std::string>(const Context&)> rules;
  // Counts an error in the context's stats (`ErrorCountHook`; default: the
  // error unchanged).
  std::function<Error(const Context&, Error)> count_error;
  // Whether a dotted extension such as ".tar" is a known file type (default:
  // the system's MIME-type table and a few built-in types).
  std::function<bool(std::string_view ext)> known_extension;
  // Runs program (no shell; looked up on the search path when it names no
  // folder) with one argument, an empty standard input and the engine's
  // environment, waiting for it without a time limit (default: process::Run,
  // with standard output followed by standard error).
  std::function<CommandResult(const Context&, const std::string& program, const std::string& arg)> run;
};
void SetHooks(Hooks hooks);

// Path applies the context's rules to a "/"-separated relative path. It never
// fails: problems are counted and logged, and the path comes back unchanged.
std::string Path(const Context& ctx, std::string remote, bool is_dir);

// Transforming reports whether the context has at least one rule.
bool Transforming(const Context& ctx);

// SuffixKeepExtension gives base + suffix + extension, where the extension
// takes in every dotted part known as a file type ("archive.tar.gz").
std::string SuffixKeepExtension(std::string_view remote, std::string_view suffix);

// TimeFormat gives the layout of a named date format ("RFC3339", "YYYYMMDD",
// "mac", ...), or the name itself when it names none.
std::string TimeFormat(std::string_view name);

// ParseGlobs finds the date field, the text from the first "{" to the last
// "}": (found, field).
std::pair<bool, std::string> ParseGlobs(std::string_view s);

// AppyTimeGlobs replaces every occurrence of the date field of s by t in the
// local time zone, formatted by the field's layout.
std::string AppyTimeGlobs(std::string_view s, const time::Time& t);

// The names of the code pages the charmap transform accepts, in order.
const std::vector<std::string>& CharmapChoices();

}  // namespace ferrow::lib::transform
