/*
 * Decides whether a path is included by an ordered rule list, and builds such lists from option
 * values, rule lines and files. parseRules sends globs and parsed lines to add and clear
 * callbacks, so it can fill any target that supplies them. A decision goes through decide, which
 * asks firstMatch for a combined search and tests the rules in turn when that returns -1. The
 * combined search is built on demand and shared between copies, so each change of a list must
 * replace it.
 */
#include "fs/filter/rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/errors/syscall.h"
#include "fs/log.h"

namespace ferrow::fs::filter {

bool rule::Match(std::string_view text) const { return re2::RE2::PartialMatch(text, *Regexp); }

std::string rule::String() const {
  std::string s = Include ? "+ " : "- ";
  s += Regexp->pattern();
  return s;
}

namespace {

// From this many rules on, a decision searches all expressions at once: one
// pass over the text, however long the list.
constexpr std::size_t kCombinedRules = 8;

// Whether a and b read a pattern alike (the options that change what
// matches; all of ours are made alike, but a rule may come from elsewhere).
bool SameSyntax(const RE2::Options& a, const RE2::Options& b) {
  return a.encoding() == b.encoding() && a.posix_syntax() == b.posix_syntax() && a.literal() == b.literal() &&
         a.never_nl() == b.never_nl() && a.dot_nl() == b.dot_nl() && a.case_sensitive() == b.case_sensitive() &&
         a.perl_classes() == b.perl_classes() && a.word_boundary() == b.word_boundary() &&
         a.one_line() == b.one_line();
}

}  // namespace

struct rules::Combined {
  std::once_flag once;
  std::unique_ptr<RE2::Set> set;  // null when the rules cannot be combined

  // Runs once per Combined, from firstMatch, with at least kCombinedRules rules, so front() is
  // valid. An early return leaves set null, which firstMatch reports as -1.
  void Build(const std::vector<rule>& rs) {
    const RE2::Options& options = rs.front().Regexp->options();
    // UNANCHORED makes the set search like the PartialMatch in rule::Match; otherwise long and
    // short lists could decide differently.
    auto s = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (const rule& r : rs) {
      // Indexes are given in order, so index i is rule i.
      if (!SameSyntax(r.Regexp->options(), options) || s->Add(r.Regexp->pattern(), nullptr) < 0) return;
    }
    if (s->Compile()) set = std::move(s);
  }
};

void rules::add(bool include, Regexp re) {
  rule r{include, std::move(re)};
  // The text form must be taken before r is moved into rules_. The earlier position wins: adding a
  // duplicate later does not move the rule.
  if (!existing_.insert(r.String()).second) return;
  rules_.push_back(std::move(r));
  // A once_flag cannot be reset, and copies made earlier still need the search for their own
  // unchanged list, so a new object replaces the old one.
  combined_ = std::make_shared<Combined>();
}

Error rules::Add(bool include, std::string_view glob) {
  Result<Regexp> re = GlobPathToRegexp(glob, false);
  if (!re) return re.error();
  add(include, std::move(*re));
  return nullptr;
}

Error rules::AddRule(std::string_view line) {
  return addRule(
      line, [this](bool include, std::string_view glob) { return Add(include, glob); }, [this] { clear(); });
}

void rules::clear() {
  rules_.clear();
  existing_.clear();
  combined_ = std::make_shared<Combined>();
}

long rules::firstMatch(std::span<const std::string_view> texts) const {
  if (rules_.size() < kCombinedRules || !combined_) return -1;
  Combined* c = combined_.get();
  // Threads deciding at the same time wait here until one has finished Build; afterwards set is
  // only read.
  std::call_once(c->once, [&] { c->Build(rules_); });
  if (!c->set) return -1;
  long first = static_cast<long>(rules_.size());
  thread_local std::vector<int> matched;
  for (std::string_view text : texts) {
    matched.clear();
    RE2::Set::ErrorInfo info{};
    // Match returns false both for no match and for a failure; only info.kind tells them apart.
    if (!c->set->Match(text, &matched, &info)) {
      if (info.kind != RE2::Set::kNoError) return -1;  // out of memory: try one by one
      continue;
    }
    // The lowest index is the earliest rule, whichever text it matched: matches {7, 3} for one
    // text and {5} for the next give 3.
    for (int i : matched) first = std::min(first, static_cast<long>(i));
  }
  return first;
}

bool rules::includeOneByOne(std::string_view path) const {
  for (const rule& r : rules_) {
    if (r.Match(path)) return r.Include;
  }
  return true;
}

bool rules::include(std::string_view path) const { return decide(std::span<const std::string_view>(&path, 1)); }

bool rules::includeMany(std::span<const std::string> texts) const {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return decide(views);
}

bool rules::decide(std::span<const std::string_view> texts) const {
  const long first = firstMatch(texts);
  // The size comparison comes first, because an index equal to rules_.size() means no rule matched
  // and must not be used on rules_.
  if (first >= 0) return static_cast<std::size_t>(first) == rules_.size() || rules_[first].Include;
  // Rules form the outer loop so that an earlier rule beats a later one even when it matches only
  // the last text.
  for (const rule& r : rules_) {
    for (std::string_view text : texts) {
      if (r.Match(text)) return r.Include;
    }
  }
  return true;
}

Error addRule(std::string_view line, const addFn& add, const clearFn& clear) {
  if (line == "!") {
    clear();
    return nullptr;
  }
  if (line.starts_with("- ")) return add(false, line.substr(2));
  if (line.starts_with("+ ")) return add(true, line.substr(2));
  return errors::New("malformed rule %q", line);
}

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

Error SystemError(std::string_view op, const std::string& path, int errnum) {
  return errors::New("%s %s: %w", op, path, errors::FromErrno(errnum));
}

Error TooLong(const std::string& path) {
  return errors::New("reading %s: line longer than %d bytes", path, kMaxLine);
}

// Gives each line of f, without its line feed or the carriage return before it.
Error ReadLines(std::FILE* f, const std::string& path, bool raw,
                const std::function<Error(std::string_view)>& fn) {
  std::string line;
  // The limit is checked again once the carriage return is gone: 65537 buffered bytes pass the
  // check in the loop, but are accepted here only if the last one was a carriage return. fn gets a
  // view into line, valid only during the call.
  auto emit = [&]() -> Error {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.size() > kMaxLine) return TooLong(path);
    if (!raw) {
      l = TrimSpace(l);
      if (l.empty() || l.front() == '#' || l.front() == ';') return nullptr;
    }
    return fn(l);
  };
  char buf[16 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        // Checked at every byte, so input without line feeds stops here instead of filling memory.
        if (line.size() > kMaxLine + 1) return TooLong(path);  // +1: room for a carriage return
        continue;
      }
      if (Error err = emit()) return err;
      line.clear();
    }
    if (n < sizeof buf) {
      if (std::ferror(f)) return SystemError("read", path, errno);
      break;
    }
  }
  if (!line.empty()) return emit();
  return nullptr;
}

}  // namespace

Error forEachLine(const std::string& path, bool raw, const std::function<Error(std::string_view)>& fn) {
  if (path == "-") return ReadLines(stdin, "-", raw, fn);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return SystemError("open", path, errno);
  Error err = ReadLines(f, path, raw, fn);
  if (std::fclose(f) != 0 && !err) err = SystemError("close", path, errno);
  return err;
}

Error parseRules(const RulesOpt& opt, const addFn& add, const clearFn& clear) {
  auto addGlobs = [&](bool include, const std::vector<std::string>& globs,
                      const std::vector<std::string>& files) -> Error {
    for (const std::string& glob : globs) {
      if (Error err = add(include, glob)) return err;
    }
    for (const std::string& file : files) {
      Error err = forEachLine(file, false, [&](std::string_view line) { return add(include, line); });
      if (err) return err;
    }
    return nullptr;
  };

  if (Error err = addGlobs(true, opt.IncludeRule, opt.IncludeFrom)) return err;
  if (Error err = addGlobs(false, opt.ExcludeRule, opt.ExcludeFrom)) return err;
  // These flags tell whether options were given, not whether they produced rules: an empty include
  // file still leads to the closing exclude.
  const bool included = !opt.IncludeRule.empty() || !opt.IncludeFrom.empty();
  const bool excluded = !opt.ExcludeRule.empty() || !opt.ExcludeFrom.empty();
  if (included && excluded) {
    fs::Errorf(nullptr,
               "Using --filter is recommended instead of both --include and --exclude as the order they "
               "are parsed in is indeterminate");
  }
  for (const std::string& line : opt.FilterRule) {
    if (Error err = addRule(line, add, clear)) return err;
  }
  for (const std::string& file : opt.FilterFrom) {
    Error err = forEachLine(file, false, [&](std::string_view line) { return addRule(line, add, clear); });
    if (err) return err;
  }
  // Whatever was not included is excluded.
  if (included) return add(false, "/**");
  return nullptr;
}

}  // namespace ferrow::fs::filter
