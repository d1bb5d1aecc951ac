/*
 * Rewrites slash-separated relative paths by running an ordered list of textual rules over them.
 * Path takes one copy of the hooks, asks them for the option strings, and has ParseRules turn
 * these into Rule values, keeping the last list that parsed. For each rule, ApplyRule picks the
 * segments its tag covers and Transform rewrites one segment at a time, handing back the text
 * together with an error in a Step. Path counts and logs the errors, goes on with the next rule,
 * and finally checks the result against the original path. The hooks and the rule cache are shared
 * between threads, each behind its own mutex.
 */
#include "lib/transform/transform.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "base/encoding/base64.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/strfmt/format.h"
#include "base/strfmt/utf8.h"
#include "base/time/clock.h"
#include "fs/fserrors/fserrors.h"
#include "lib/encoder/encoder.h"
#include "lib/logseam/logseam.h"
#include "lib/transform/charmap.h"
#include "lib/transform/regex_replace.h"

namespace ferrow::lib::transform {
namespace {

using logseam::Level;

// The transforms, in the order of their choice index.
enum class Kind {
  kNone, kNFC, kNFD, kNFKC, kNFKD, kReplace, kPrefix, kSuffix, kSuffixKeepExtension, kTrimPrefix,
  kTrimSuffix, kIndex, kDate, kTruncate, kTruncateKeepExtension, kTruncateBytes,
  kTruncateBytesKeepExtension, kBase64Encode, kBase64Decode, kEncoder, kDecoder, kISO8859_1,
  kWindows1252, kMacintosh, kCharmap, kLowercase, kUppercase, kTitlecase, kASCII, kURL, kRegex,
  kCommand,
};

// needs_value is consulted only for a rule written without "=". So "prefix=" is accepted with an
// empty value, "lowercase=x" is accepted and its value ignored, and a bare "charmap" parses but is
// left to fail in Transform.
struct Choice {
  std::string_view name;
  bool needs_value;
};

// LookupChoice casts the position in this table to Kind, so both lists must change together:
// "replace" stands at index 5 and kReplace has the value 5. An entry added to one list alone
// shifts the meaning of those after it.
constexpr std::array<Choice, 32> kChoices{{
    {"none", false},
    {"nfc", false},
    {"nfd", false},
    {"nfkc", false},
    {"nfkd", false},
    {"replace", true},
    {"prefix", true},
    {"suffix", true},
    {"suffix_keep_extension", true},
    {"trimprefix", true},
    {"trimsuffix", true},
    {"index", true},
    {"date", true},
    {"truncate", true},
    {"truncate_keep_extension", true},
    {"truncate_bytes", true},
    {"truncate_bytes_keep_extension", true},
    {"base64encode", false},
    {"base64decode", false},
    {"encoder", true},
    {"decoder", true},
    {"ISO-8859-1", false},
    {"Windows-1252", false},
    {"Macintosh", false},
    {"charmap", false},
    {"lowercase", false},
    {"uppercase", false},
    {"titlecase", false},
    {"ascii", false},
    {"url", false},
    {"regex", true},
    {"command", true},
}};

// kFile covers the last segment of a file path, kDir the parent segments of a file or the whole
// path of a directory, and kAll the whole path of either.
enum class Tag { kFile = 0, kDir = 1, kAll = 2 };

// The defaults are what ParseRule returns for empty text: a rule that leaves file names as they
// are.
struct Rule {
  Kind key = Kind::kNone;
  std::string value;
  Tag tag = Tag::kFile;
};

// The result of one transform step: the segment as far as it got, and why
// it stopped when it failed.
struct Step {
  // AllSegments and ApplyRule return a whole path here, not a single segment. On failure Transform
  // puts its unchanged input here, while AllSegments puts an empty string.
  std::string segment;
  Error err;
};

// ---- hooks ----

std::shared_mutex hooks_mu;
// Guarded by hooks_mu: read it through CurrentHooks and write it through SetHooks.
Hooks hooks;

// Returns a copy, so the lock is released before a hook is called and a later SetHooks cannot
// change the functions under a running Path.
Hooks CurrentHooks() {
  std::shared_lock lock(hooks_mu);
  return hooks;
}

// The hook may return a different error from the one it was given; callers log the returned one.
Error CountError(const Hooks& h, const Context& ctx, Error err) { return h.count_error ? h.count_error(ctx, err) : err; }
// Used for failed steps and for a changed slash count, but not for rules that do not parse.
Error NoRetry(Error err) { return fs::fserrors::NoRetryError(std::move(err)); }

// ---- text helpers ----

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters
  // from b as a has. The casts keep bytes above 0x7F from reaching std::tolower as negative
  // numbers, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ChoiceNames() {
  std::string out;
  for (const Choice& c : kChoices) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// Ignores case, so "UPPERCASE" finds "uppercase" at index 26, which is kUppercase.
Result<Kind> LookupChoice(std::string_view name) {
  for (std::size_t i = 0; i < kChoices.size(); ++i) {
    if (EqualFold(kChoices[i].name, name)) return static_cast<Kind>(i);
  }
  return Unexpected(errors::New("invalid choice %q from: %s", name, ChoiceNames()));
}

// Works from left to right without overlaps and does not search inserted text again: replacing
// "aa" by "x" in "aaa" gives "xa".
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with) {
  std::string out;
  if (old.empty()) {
    // An empty pattern matches before every character and at the end.
    out += with;
    for (std::size_t i = 0; i < s.size();) {
      // Steps by whole characters so that nothing is inserted inside one; "ab" with "-" becomes
      // "-a-b-". The minimum of 1 guarantees that the loop advances.
      std::size_t n = std::max<std::size_t>(1, utf8::DecodeRune(s.substr(i)).second);
      out += s.substr(i, n);
      out += with;
      i += n;
    }
    return out;
  }
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(old, start)) != std::string_view::npos; start = pos + old.size()) {
    out += s.substr(start, pos - start);
    out += with;
  }
  out += s.substr(start);
  return out;
}

// The parts are views into s and must not outlive it. Empty parts are kept and there is at least
// one part, so a caller that wants exactly one separator can test for a size of 2.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + 1) {
    parts.push_back(s.substr(start, pos - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Whether s holds nothing but white space (the Unicode White_Space set).
bool IsBlank(std::string_view s) {
  // An empty string skips the loop and counts as blank, which is how CheckSegment refuses empty
  // segments as well.
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    bool space = (r >= '\t' && r <= '\r') || r == ' ' || r == 0x85 || r == 0xA0 || r == 0x1680 ||
                 (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
                 r == 0x3000;
    if (!space || (r == utf8::kRuneError && n == 1)) return false;
    i += n;
  }
  return true;
}

// ---- extensions ----

bool DefaultKnownExtension(std::string_view ext) {
  // Built once, on the first call, so later changes to the MIME tables are not seen until a
  // restart. std::less<> allows a lookup by string_view without making a string.
  static const std::set<std::string, std::less<>> known = [] {
    std::set<std::string, std::less<>> s = {".avif", ".css", ".gif", ".htm", ".html", ".jpeg", ".jpg", ".js",
                                            ".json", ".mjs", ".pdf", ".png", ".svg", ".wasm", ".webp", ".xml"};
    for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/httpd/conf/mime.types"}) {
      // A table that cannot be opened yields no lines and is passed over.
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string type, e;
        // The first field is the MIME type and the others are extensions without a dot:
        // "application/gzip gz tgz" adds ".gz" and ".tgz".
        fields >> type;
        while (fields >> e) s.insert("." + e);
      }
    }
    return s;
  }();
  // The exact spelling is tried first because a table entry may itself hold capitals; the
  // lowercase form then lets ".JPG" match ".jpg".
  if (known.contains(ext)) return true;
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return known.contains(lower);
}

// Takes the last extension whether it is known or not, then adds earlier ones only while they are
// known. With ".tar" known, "archive.tar.gz" splits into "archive" and ".tar.gz"; with ".b"
// unknown, "a.b.c" splits into "a.b" and ".c". Both results are views into name.
std::pair<std::string_view, std::string_view> SplitExtension(const Hooks& h, std::string_view name) {
  std::string_view ext = path::Ext(name);
  std::string_view base = name.substr(0, name.size() - ext.size());
  while (true) {
    std::string_view next = path::Ext(base);
    if (next.empty()) break;
    bool known = h.known_extension ? h.known_extension(next) : DefaultKnownExtension(next);
    if (!known) break;
    base = base.substr(0, base.size() - next.size());
    // Cutting the extension from name again keeps base and ext adjacent, so together they still
    // make up name.
    ext = name.substr(base.size());
  }
  return {base, ext};
}

// ---- single transforms ----

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // A number of 18 digits fits in int64_t, so the conversion below cannot overflow; longer ones
  // are refused. Spaces and trailing text are refused too.
  bool ok = !digits.empty() && digits.size() <= 18 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return Unexpected(errors::New("strconv.Atoi: parsing %q: invalid syntax", s));
  // strtoll needs a terminating null, which a string_view does not promise, hence the copy.
  int64_t v = std::strtoll(std::string(s).c_str(), nullptr, 10);
  return v;
}

// The limit counts characters, including the extension when that is kept: with 5, "abcdefg.txt"
// keeps four for ".txt" and one for the base, giving "a.txt". A limit of zero or less, or one the
// name already meets, changes nothing.
Step TruncateChars(std::string_view name, std::string_view arg, bool keep_ext, const Hooks& h) {
  auto n = ParseInt(arg);
  if (!n) return {std::string(name), n.error()};
  if (*n <= 0 || utf8::RuneCount(name) <= static_cast<std::size_t>(*n)) return {std::string(name), {}};
  if (!keep_ext) return {std::string(utf8::TruncateRunes(name, static_cast<std::size_t>(*n))), {}};
  auto [base, ext] = SplitExtension(h, name);
  std::size_t e = utf8::RuneCount(ext);
  // Must come before the subtraction below, whose operands are unsigned and would wrap. An
  // extension exactly as long as the limit passes and leaves an empty base.
  if (e > static_cast<std::size_t>(*n)) {
    return {std::string(name),
            errors::New("could not truncate to %d characters: the extension %q alone is longer", *n, ext)};
  }
  return {std::string(utf8::TruncateRunes(base, static_cast<std::size_t>(*n) - e)) + std::string(ext), {}};
}

// Like TruncateChars, but the limit counts bytes, so a cut can fall inside a character and has to
// be moved back.
Step TruncateBytes(std::string_view name, std::string_view arg, bool keep_ext, const Hooks& h) {
  auto n = ParseInt(arg);
  if (!n) return {std::string(name), n.error()};
  if (*n <= 0 || name.size() <= static_cast<std::size_t>(*n)) return {std::string(name), {}};
  std::string_view base = name, ext;
  if (keep_ext) std::tie(base, ext) = SplitExtension(h, name);
  // Shortens the base a byte at a time until the result is valid: "ééé" with limit 3 fails at 3
  // bytes and succeeds at 2 with "é". The arithmetic is signed because the extension may exceed
  // the limit; then the loop does not run and the error below is returned. At least one byte of
  // the base has to remain.
  for (int64_t i = *n - static_cast<int64_t>(ext.size()); i >= 1; --i) {
    std::string candidate = std::string(base.substr(0, static_cast<std::size_t>(i))) + std::string(ext);
    if (utf8::Valid(candidate)) return {candidate, {}};
  }
  return {std::string(name), errors::New("could not truncate to valid UTF-8")};
}

// Works on bytes, so a character outside ASCII becomes one escape per byte: "50% é" gives
// "50%25+%C3%A9".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += strfmt::Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string Normalize(std::string_view s, int options) {
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly because the view need not end in a null. On success utf8proc
  // allocates the output with malloc and the caller owns it, so it is copied and then freed below.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::string(s);  // not valid UTF-8: left as it is
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

// Maps every character; bytes that are not valid UTF-8 are kept.
template <class Fn>
std::string MapRunes(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    // A width of 1 marks a byte that could not be decoded; a real U+FFFD takes three bytes and
    // goes through fn like other characters.
    if (r == utf8::kRuneError && n == 1) {
      out += s[i];
    } else {
      utf8::AppendRune(out, static_cast<char32_t>(fn(static_cast<utf8proc_int32_t>(r))));
    }
    i += n;
  }
  return out;
}

// The simple case mappings of the Unicode data: utf8proc also maps ß to ẞ,
// which the data does not.
utf8proc_int32_t SimpleUpper(utf8proc_int32_t r) { return r == 0xDF ? r : utf8proc_toupper(r); }
utf8proc_int32_t SimpleTitle(utf8proc_int32_t r) { return r == 0xDF ? r : utf8proc_totitle(r); }

// The whole rule value is the program name, not split at spaces, and the segment is one argument
// even when it holds spaces.
CommandResult RunCommand(const Context& ctx, const std::string& program, const std::string& arg) {
  Result<process::Output> out = process::Run(ctx, process::Command{.argv = {program, arg}});
  if (!out) return {"", out.error()};
  // A succeeding program's standard error is joined to its standard output, and so becomes part of
  // the new name.
  return {out->stdout_data + out->stderr_data, out->status.Err()};
}

// Rewrites a single segment. Each failing case returns the segment as it came in, so the caller
// can carry on from it. Values are checked here and not in ParseRule, so a malformed one is
// reported each time the rule is applied.
Step Transform(const Context& ctx, const Rule& rule, const std::string& seg, const Hooks& h) {
  switch (rule.key) {
    case Kind::kNone:
      return {seg, {}};
    case Kind::kNFC:
      return {Normalize(seg, UTF8PROC_STABLE | UTF8PROC_COMPOSE), {}};
    case Kind::kNFD:
      return {Normalize(seg, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE), {}};
    case Kind::kNFKC:
      return {Normalize(seg, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT), {}};
    case Kind::kNFKD:
      return {Normalize(seg, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), {}};
    case Kind::kReplace: {
      // Exactly one colon is allowed, so neither side can contain one; "a:" deletes each "a".
      auto parts = Split(rule.value, ':');
      if (parts.size() != 2) return {seg, errors::New("wrong number of values: %v", rule.value)};
      return {ReplaceAll(seg, parts[0], parts[1]), {}};
    }
    case Kind::kPrefix:
      return {rule.value + seg, {}};
    case Kind::kSuffix:
      return {seg + rule.value, {}};
    case Kind::kSuffixKeepExtension: {
      auto [base, ext] = SplitExtension(h, seg);
      return {std::string(base) + rule.value + std::string(ext), {}};
    }
    case Kind::kTrimPrefix:
      return {seg.starts_with(rule.value) ? seg.substr(rule.value.size()) : seg, {}};
    case Kind::kTrimSuffix:
      return {seg.ends_with(rule.value) ? seg.substr(0, seg.size() - rule.value.size()) : seg, {}};
    case Kind::kIndex:
      return {seg, errors::New("this option is not yet implemented")};
    case Kind::kDate:
      // The date goes after the extension, at the very end of the name: "photo.jpg" becomes
      // "photo.jpg-20240305".
      return {seg + AppyTimeGlobs(rule.value, ctx.Clock().Now()), {}};
    case Kind::kTruncate:
      return TruncateChars(seg, rule.value, false, h);
    case Kind::kTruncateKeepExtension:
      return TruncateChars(seg, rule.value, true, h);
    case Kind::kTruncateBytes:
      return TruncateBytes(seg, rule.value, false, h);
    case Kind::kTruncateBytesKeepExtension:
      return TruncateBytes(seg, rule.value, true, h);
    case Kind::kBase64Encode:
      // The URL alphabet has "-" and "_" where the standard one has "+" and "/"; a slash in the
      // output would be refused by CheckSegment.
      return {base64::Encode(base64::URLEncoding, seg), {}};
    case Kind::kBase64Decode: {
      // The dot is not a base64 character, so without this exception the name would be reported as
      // a decoding error.
      if (seg == ".DS_Store") return {seg, {}};
      // On a fault the name stays as it was: half a decoded name is no name.
      auto decoded = base64::Decode(base64::URLEncoding, seg);
      if (!decoded) {
        // This line comes in addition to the one Path logs for the returned error, and before it.
        logseam::Log(Level::kError, seg, "base64 error");
        return {seg, decoded.error()};
      }
      return {*decoded, {}};
    }
    case Kind::kEncoder:
    case Kind::kDecoder: {
      encoder::MultiEncoder enc;
      if (Error err = enc.Set(rule.value)) return {seg, err};
      return {rule.key == Kind::kEncoder ? enc.Encode(seg) : enc.Decode(seg), {}};
    }
    case Kind::kISO8859_1:
      // value() relies on MapToCodePage accepting this fixed name. In the kCharmap case the name
      // comes from the rule, so the result is checked there.
      return {MapToCodePage(seg, "ISO-8859-1").value(), {}};
    case Kind::kWindows1252:
      return {MapToCodePage(seg, "Windows-1252").value(), {}};
    case Kind::kMacintosh:
      return {MapToCodePage(seg, "Macintosh").value(), {}};
    case Kind::kCharmap: {
      auto mapped = MapToCodePage(seg, rule.value);
      if (!mapped) return {seg, mapped.error()};
      return {*mapped, {}};
    }
    case Kind::kLowercase:
      return {MapRunes(seg, utf8proc_tolower), {}};
    case Kind::kUppercase:
      return {MapRunes(seg, SimpleUpper), {}};
    case Kind::kTitlecase:
      return {MapRunes(seg, SimpleTitle), {}};
    case Kind::kASCII: {
      std::string out;
      for (char c : seg) {
        // Every byte of a multi-byte UTF-8 character is 0x80 or above, so such characters vanish
        // whole. A segment made only of them ends up empty and is refused by CheckSegment.
        if (static_cast<unsigned char>(c) < 0x80) out += c;
      }
      return {out, {}};
    }
    case Kind::kURL:
      return {QueryEscape(seg), {}};
    case Kind::kRegex: {
      // The slash separates pattern from replacement and cannot be escaped, so neither of them may
      // contain one.
      auto parts = Split(rule.value, '/');
      if (parts.size() != 2) return {seg, errors::New("regex syntax error: %v", rule.value)};
      auto replaced = RegexReplaceAll(seg, parts[0], parts[1]);
      if (!replaced) return {seg, replaced.error()};
      return {*replaced, {}};
    }
    case Kind::kCommand: {
      CommandResult res = h.run ? h.run(ctx, rule.value, seg) : RunCommand(ctx, rule.value, seg);
      std::string_view trimmed = res.output;
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
      // The output of a failed program serves only as the start of the error message, and the
      // segment is kept.
      if (res.err) {
        return {seg, errors::New("%s: error running command %q: %v", trimmed, rule.value + " " + seg, res.err)};
      }
      return {std::string(trimmed), {}};
    }
  }
  return {seg, {}};
}

// Run on each step's result so that no rule can remove a path level or add one.
Error CheckSegment(std::string_view seg) {
  if (IsBlank(seg)) return errors::New("transform cannot render path segments empty");
  if (seg.find('/') != std::string_view::npos) return errors::New("transform cannot add path separators: %v", seg);
  return {};
}

bool IsEmptyPath(std::string_view p) { return p.empty() || p == "/" || p == "\\" || p == "."; }

// Transforms every segment of p; the first failure empties the path.
Step AllSegments(const Context& ctx, const Rule& rule, std::string_view p, const Hooks& h) {
  if (IsEmptyPath(p)) return {"", {}};
  std::string out;
  for (std::string_view seg : Split(p, '/')) {
    Step s = Transform(ctx, rule, std::string(seg), h);
    // The check is skipped when the transform has already failed, so its own error is the one
    // reported.
    if (!s.err) s.err = CheckSegment(s.segment);
    if (s.err) return {"", s.err};
    out = path::Join({out, s.segment});
  }
  return {out, {}};
}

// Applies a rule to the part of the path its tag selects and joins the rest back unchanged.
Step ApplyRule(const Context& ctx, const Rule& rule, const std::string& p, bool is_dir, const Hooks& h) {
  if (rule.tag == Tag::kFile) {
    if (is_dir) return {p, {}};
    if (IsEmptyPath(p)) return {"", {}};
    Step s = Transform(ctx, rule, path::Base(p), h);
    // Here the check also runs after a failed transform, and its error then takes precedence. A
    // refused name gives an empty path.
    if (Error err = CheckSegment(s.segment)) return {"", err};
    // Unlike AllSegments, a failed file step still returns the path with its old name, so later
    // rules continue from there.
    return {path::Join({path::Dir(p), s.segment}), s.err};
  }
  if (rule.tag == Tag::kDir && !is_dir) {
    std::string dir = path::Dir(p);
    // A file without a parent folder has nothing for a directory rule to change.
    if (dir == ".") return {p, {}};
    Step s = AllSegments(ctx, rule, dir, h);
    if (s.err) return s;
    return {path::Join({s.segment, path::Base(p)}), {}};
  }
  // Reached by kAll, and by kDir when the path is itself a directory.
  return AllSegments(ctx, rule, p, h);
}

// ---- rule parsing and cache ----

Result<Rule> ParseRule(std::string_view text) {
  Rule rule;
  if (text.empty()) return rule;
  // Strips one tag at most. Without the break, "file,dir,prefix=x" would lose both tags and end up
  // as kDir; as it is, the leftover "dir,prefix" is refused as an unknown choice.
  for (auto [prefix, tag] : {std::pair{std::string_view("file,"), Tag::kFile}, std::pair{std::string_view("dir,"), Tag::kDir},
                             std::pair{std::string_view("all,"), Tag::kAll}}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      rule.tag = tag;
      break;
    }
  }
  if (text.find('=') == std::string_view::npos) {
    auto kind = LookupChoice(text);
    if (!kind) return Unexpected(kind.error());
    rule.key = *kind;
    if (kChoices[static_cast<std::size_t>(*kind)].needs_value) {
      logseam::Log(Level::kDebug, "", strfmt::Sprintf("received %v", text));
      return Unexpected(errors::New("value is required for %s", kChoices[static_cast<std::size_t>(*kind)].name));
    }
    return rule;
  }
  auto parts = Split(text, '=');
  // A value cannot contain "=": "prefix=a=b" splits into three parts and is refused.
  if (parts.size() != 2) return Unexpected(errors::New("too many values"));
  if (parts[0].empty()) return Unexpected(errors::New("key cannot be blank"));
  auto kind = LookupChoice(parts[0]);
  if (!kind) return Unexpected(kind.error());
  rule.key = *kind;
  rule.value = std::string(parts[1]);
  return rule;
}

// rules is never null. When err is set it holds the rules that came before the bad one, and Path
// still applies them.
struct Parsed {
  std::shared_ptr<const std::vector<Rule>> rules;
  Error err;
};

// Guards the two variables below, which change together: cached_rules is the parsed form of
// cached_options.
std::mutex cache_mu;
std::vector<std::string> cached_options;
std::shared_ptr<const std::vector<Rule>> cached_rules;

// Remembers a single option list, so alternating between two lists parses each time. The shared
// pointer keeps a list alive for a caller still walking through it after another thread has
// replaced it.
Parsed ParseRules(const std::vector<std::string>& options) {
  std::lock_guard lock(cache_mu);
  if (cached_rules && options == cached_options) return {cached_rules, {}};
  auto rules = std::make_shared<std::vector<Rule>>();
  for (const std::string& text : options) {
    auto rule = ParseRule(text);
    // Returns before the cache is updated, so a faulty list is parsed and reported again on each
    // call.
    if (!rule) return {rules, rule.error()};
    rules->push_back(std::move(*rule));
  }
  cached_options = options;
  cached_rules = rules;
  return {rules, {}};
}

std::vector<std::string> Options(const Hooks& h, const Context& ctx) {
  return h.rules ? h.rules(ctx) : std::vector<std::string>{};
}

}  // namespace

void SetHooks(Hooks h) {
  std::unique_lock lock(hooks_mu);
  hooks = std::move(h);
}

// Looks only at whether options exist; true even when they do not parse or change nothing.
bool Transforming(const Context& ctx) { return !Options(CurrentHooks(), ctx).empty(); }

std::string Path(const Context& ctx, std::string remote, bool is_dir) {
  const Hooks h = CurrentHooks();
  const std::vector<std::string> options = Options(h, ctx);
  if (options.empty()) return remote;
  Parsed parsed = ParseRules(options);
  if (parsed.err) {
    Error err = CountError(h, ctx, parsed.err);
    logseam::Log(Level::kError, remote, strfmt::Sprintf("Failed to parse transform flags: %v", err));
  }
  std::string p = remote;
  bool failed = false;
  for (const Rule& rule : *parsed.rules) {
    Step s = ApplyRule(ctx, rule, p, is_dir, h);
    // Taken over even after a failure. AllSegments and a refused file name leave p empty here, and
    // the checks after the loop then bring back remote.
    p = std::move(s.segment);
    if (s.err) {
      failed = true;
      Error err = CountError(h, ctx, NoRetry(s.err));
      logseam::Log(Level::kError, p, strfmt::Sprintf("Failed to transform: %v", err));
    }
  }
  // Logged before the checks below, so the path shown may still be rejected.
  if (p != remote) logseam::Log(Level::kDebug, remote, strfmt::Sprintf("transformed to: %v", p));
  auto slashes = [](std::string_view s) { return std::count(s.begin(), s.end(), '/'); };
  // Catches a multi-level path that a failure emptied: "a/b/c" has 2 slashes and "" has 0.
  if (slashes(p) != slashes(remote)) {
    Error err = errors::New("number of path segments must match: %v (%v), %v (%v)", remote, slashes(remote), p, slashes(p));
    err = CountError(h, ctx, NoRetry(err));
    logseam::Log(Level::kError, remote, strfmt::Sprintf("%v", err));
    return remote;
  }
  // A single-segment path has no slashes to miss, so an emptied one is caught here. A non-empty p
  // is returned despite a failure: "prefix=x" followed by a failing "index=1" turns "a" into "xa".
  if (failed && p.empty() && !remote.empty()) return remote;
  return p;
}

std::string SuffixKeepExtension(std::string_view remote, std::string_view suffix) {
  // The temporary hooks may go after this call, because both views point into remote.
  auto [base, ext] = SplitExtension(CurrentHooks(), remote);
  return std::string(base) + std::string(suffix) + std::string(ext);
}

// Layouts spell a fixed reference moment, where "2006" stands for the year, "01" for the month and
// "15" for the 24-hour clock. 14:07 in "3:04PM" therefore gives "2:07PM".
std::string TimeFormat(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kLayouts[] = {
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", time::kRFC3339},
      {"RFC3339Nano", time::kRFC3339Nano},
      {"Kitchen", "3:04PM"},
      {"Stamp", "Jan _2 15:04:05"},
      {"StampMilli", "Jan _2 15:04:05.000"},
      {"StampMicro", "Jan _2 15:04:05.000000"},
      {"StampNano", "Jan _2 15:04:05.000000000"},
      {"DateTime", time::kDateTime},
      {"DateOnly", time::kDateOnly},
      {"TimeOnly", time::kTimeOnly},
      {"Layout", "01/02 03:04:05PM '06 -0700"},
      {"YYYYMMDD", "20060102"},
      {"MacFriendlyTime", "2006-01-02 0304PM"},
      {"macfriendlytime", "2006-01-02 0304PM"},
      {"mac", "2006-01-02 0304PM"},
  };
  for (const auto& [n, layout] : kLayouts) {
    // The match is case-sensitive, which is why the table lists both "MacFriendlyTime" and
    // "macfriendlytime".
    if (n == name) return std::string(layout);
  }
  return std::string(name);
}

std::pair<bool, std::string> ParseGlobs(std::string_view s) {
  std::size_t open = s.find('{');
  std::size_t close = s.rfind('}');
  // Also refuses a "}" that comes before the first "{", as in "a}b{c", where the length below
  // would wrap.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {false, ""};
  return {true, std::string(s.substr(open, close - open + 1))};
}

std::string AppyTimeGlobs(std::string_view s, const time::Time& t) {
  auto [found, field] = ParseGlobs(s);
  if (!found) return std::string(s);
  // Strips braces from both ends, however many there are: "{{mac}}" is looked up as "mac". The
  // view points into field, which lives until the return.
  std::string_view content = field;
  while (!content.empty() && (content.front() == '{' || content.front() == '}')) content.remove_prefix(1);
  while (!content.empty() && (content.back() == '{' || content.back() == '}')) content.remove_suffix(1);
  // field holds at least its two braces, so ReplaceAll does not take its empty-pattern branch.
  return ReplaceAll(s, field, t.Local().Format(TimeFormat(content)));
}

}  // namespace ferrow::lib::transform
