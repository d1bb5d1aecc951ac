// Ordered include/exclude rules in which the first match decides, the rule
// line syntax ("+ glob", "- glob", "!"), rule files, and the assembly of the
// six rule options.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/errors/errors.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/filter/glob.h"

namespace ferrow::fs::filter {

// One rule: include or exclude the texts its expression is found in.
struct rule {
  bool Include = false;
  filter::Regexp Regexp;

  bool Match(std::string_view text) const;
  // "+ <expression>" or "- <expression>".
  std::string String() const;
};

// An ordered list of rules without duplicates (by text form). An empty list
// includes everything. Copies share the compiled expressions.
class rules {
 public:
  // add appends the rule unless one with the same text form is present.
  void add(bool include, Regexp re);
  // Add translates glob in path mode with anchors, case-sensitive, and adds
  // it (the form used for metadata rules).
  Error Add(bool include, std::string_view glob);
  // AddRule reads one rule line into this list; "!" clears it.
  Error AddRule(std::string_view line);
  void clear();
  std::size_t len() const { return rules_.size(); }
  // include: the first rule that matches path decides; true when none does.
  // A long list is searched once with all its expressions together.
  bool include(std::string_view path) const;
  // includeMany: the first rule that matches any of texts decides.
  bool includeMany(std::span<const std::string> texts) const;
  // includeOneByOne is include trying each rule in turn, whatever the length.
  bool includeOneByOne(std::string_view path) const;

  const std::vector<rule>& Rules() const { return rules_; }

 private:
  struct Combined;
  // The index of the first rule matching any of texts, rules_.size() when
  // none does; -1 when the combined search cannot tell.
  long firstMatch(std::span<const std::string_view> texts) const;
  bool decide(std::span<const std::string_view> texts) const;

  std::vector<rule> rules_;
  std::unordered_set<std::string> existing_;
  // All expressions in one search, compiled on the first decision of a
  // long list; copies of the list share it, a change of the list replaces
  // it with a fresh one (so decisions only read the pointer).
  std::shared_ptr<Combined> combined_;
};

// The six rule options, in the order the option block names them.
struct RulesOpt {
  std::vector<std::string> FilterRule{};   // rule lines
  std::vector<std::string> FilterFrom{};   // files of rule lines
  std::vector<std::string> ExcludeRule{};  // globs
  std::vector<std::string> ExcludeFrom{};  // files of globs
  std::vector<std::string> IncludeRule{};  // globs
  std::vector<std::string> IncludeFrom{};  // files of globs

  bool operator==(const RulesOpt&) const = default;

  static constexpr auto Fields() {
    using config::configstruct::Field;
    return std::tuple{Field{"filter", &RulesOpt::FilterRule, "FilterRule"},
                      Field{"filter_from", &RulesOpt::FilterFrom, "FilterFrom"},
                      Field{"exclude", &RulesOpt::ExcludeRule, "ExcludeRule"},
                      Field{"exclude_from", &RulesOpt::ExcludeFrom, "ExcludeFrom"},
                      Field{"include", &RulesOpt::IncludeRule, "IncludeRule"},
                      Field{"include_from", &RulesOpt::IncludeFrom, "IncludeFrom"}};
  }
};

using addFn = std::function<Error(bool include, std::string_view glob)>;
using clearFn = std::function<void()>;

// addRule parses one rule line: "!" calls clear; "+ glob" and "- glob" call
// add with the rest of the line exactly; anything else is malformed.
Error addRule(std::string_view line, const addFn& add, const clearFn& clear);

// forEachLine calls fn with each line of the named file ("-" is standard
// input). Unless raw, lines are trimmed and blank lines and comments ("#" or
// ";" first) are skipped. Lines longer than 64 KiB are an error.
Error forEachLine(const std::string& path, bool raw, const std::function<Error(std::string_view)>& fn);

// parseRules assembles the rules of opt in their fixed order: includes,
// include files, excludes, exclude files, rule lines, rule files, and a final
// "- /**" when anything was included.
Error parseRules(const RulesOpt& opt, const addFn& add, const clearFn& clear);

}  // namespace ferrow::fs::filter
