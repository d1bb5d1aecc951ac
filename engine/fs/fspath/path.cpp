/*
 * Tells remote names from local paths, checks and repairs config names, and splits or joins the
 * resulting paths. Parse is the centre: a state machine that walks the text once and cuts it at
 * the colon ending the remote part. SplitFs, Split and JoinRootPath all go through it, so a change
 * to what counts as a remote reaches them too. CheckConfigName and MakeConfigName use regular
 * expressions built from the same character set as the name check in Parse.
 */
#include "fs/fspath/path.h"

#include <re2/re2.h>

#include "base/path/path.h"
#include "base/strfmt/utf8.h"

namespace ferrow::fs::fspath {

// Callers can compare a result with these objects, as the tests do, so Parse returns them without
// wrapping.
const Error ErrorInvalidName = errors::Sentinel(
    "config name contains invalid characters - may only contain numbers, letters, `_`, `-`, `.`, `+`, `@` and "
    "space, while not start with `-` or space, and not end with space");
const Error ErrorEmptyPath = errors::Sentinel("can't use empty string as a path");
const Error ErrorBadParameterName = errors::Sentinel("config parameters may only contain `0-9`, `A-Z`, `a-z`, `_` and `.`");
const Error ErrorEmptyParameterName = errors::Sentinel("config parameters can't be empty");
const Error ErrorEmptyName = errors::Sentinel("config name can't be empty");
const Error ErrorNoClosingColon = errors::Sentinel("config name needs a trailing `:`");
const Error ErrorParameterNotEnded = errors::Sentinel("config parameter must end with `,` or `:`");
const Error ErrorValueNotEnded = errors::Sentinel("unquoted config value must end with `,` or `:`");
const Error ErrorQuoteNotClosed = errors::Sentinel("unterminated quoted config value");
const Error ErrorBadTextAfterQuote = errors::Sentinel("expecting `:` or `,` or another quote after a quote");
const Error ErrorSyntax = errors::Sentinel("syntax error in config string");

namespace {

// A name starts with a letter, digit or one of "_.+@", goes on with those,
// spaces and dashes, and does not end with a space: one rule, whatever
// the dashes are next to.
#define FERROW_CONFIG_NAME R"([\w\p{L}\p{N}.+@](?:[\w\p{L}\p{N}.+@ -]*[\w\p{L}\p{N}.+@-])?)"
const RE2& ConfigNameRe() {
  // The first character may be neither space nor dash and the last may not be a space; the
  // optional group lets one character suffice. RE2's \w is ASCII only, so \p{L} and \p{N} bring in
  // other alphabets.
  static const RE2 re("^" FERROW_CONFIG_NAME "$");
  return re;
}
const RE2& ReplaceRe() {
  // Covers what the name rule refuses: spaces and dashes in front, other characters anywhere,
  // spaces at the end. Each run becomes one "_", so "  - a" gives "_a".
  static const RE2 re(R"(^[ -]+|[^\w\p{L}\p{N}.+@ -]+|[ ]+$)");
  return re;
}
const RE2& RemoteNameRe() {
  static const RE2 re("^:?" FERROW_CONFIG_NAME "(?::$|,)");
  return re;
}
#undef FERROW_CONFIG_NAME

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsParamChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The name found while parsing, followed by ":", must be a name.
Error CheckParsedName(const std::string& name) {
  std::string with_colon = name + ":";
  // A lone ":" means nothing stood before the colon, and "::" that only the leading colon of an
  // on-the-fly backend did.
  if (with_colon == ":" || with_colon == "::") return ErrorEmptyName;
  if (!RE2::PartialMatch(with_colon, RemoteNameRe())) return ErrorInvalidName;
  return {};
}

}  // namespace

Result<ParsedRemote> Parse(std::string_view text) {
  ParsedRemote out;
  // Set before any decision, so each return that finds a local path already holds the whole text.
  out.Path = Slashes(text);
  if (text.empty()) return Unexpected(ErrorEmptyPath);
  if (text.find(':') == std::string_view::npos) return out;

  enum class State { kName, kParam, kValue, kQuoted, kAfterQuote, kEnd };
  State state = State::kName;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string param;
  char quote = 0;
  bool doubled = false;

  // start marks the first byte of the parameter or value being read, and end the colon that closes
  // the remote part. i moves by whole runes, so the cuts fall between characters.
  for (std::size_t i = 0; i < text.size() && state != State::kEnd;) {
    auto [c, n] = utf8::DecodeRune(text.substr(i));
    switch (state) {
      case State::kName:
        if (c == ':' && i == 0) {
          break;
        }
        if (c == '/' || c == '\\') {
          if (text[0] == ':') return Unexpected(ErrorInvalidName);
          return out;  // a local path that holds a colon further on
        }
        if (c == ':' || c == ',') {
          out.Name = std::string(text.substr(0, i));
          if (Error err = CheckParsedName(out.Name)) return Unexpected(err);
          if (c == ':') {
            // Only a single letter directly before the colon is a drive: "C:/x" is local, while
            // ":C:x", "CC:x" and "C,a=1:x" name remotes.
            if (out.Name.size() == 1 && IsAsciiLetter(out.Name[0])) {
              out.Name.clear();  // a drive letter
              return out;
            }
            state = State::kEnd;
            end = i;
          } else {
            out.Parameters.emplace();
            start = i + 1;
            state = State::kParam;
          }
        }
        break;
      case State::kParam:
        if (IsParamChar(c)) break;
        if (c == ',' || c == ':') {
          if (i == start) return Unexpected(ErrorEmptyParameterName);
          // A parameter without "=" is set to "true" and gets no entry in Spans.
          out.Parameters->Set(text.substr(start, i - start), "true");
          start = i + 1;
          if (c == ':') {
            state = State::kEnd;
            end = i;
          }
        } else if (c == '=') {
          if (i == start) return Unexpected(ErrorEmptyParameterName);
          param = std::string(text.substr(start, i - start));
          start = i + 1;
          state = State::kValue;
        } else {
          return Unexpected(ErrorBadParameterName);
        }
        break;
      case State::kValue:
        // A quote opens a quoted value only as its first character; in "x'y" it is plain text.
        if ((c == '\'' || c == '"') && i == start) {
          quote = static_cast<char>(c);
          start = i + 1;
          state = State::kQuoted;
        } else if (c == ',' || c == ':') {
          out.Parameters->Set(param, text.substr(start, i - start));
          out.Spans.push_back({param, start, i, 0});
          start = i + 1;
          state = c == ':' ? State::kEnd : State::kParam;
          end = i;
        }
        break;
      case State::kQuoted:
        if (c == static_cast<char32_t>(quote)) state = State::kAfterQuote;
        break;
      case State::kAfterQuote:
        if (c == ',' || c == ':') {
          // i stands one past the closing quote. In "remote,a='x:y''z':d" start is 10 and i is 17,
          // so six bytes are taken, "x:y''z", and the doubled quote is folded to give "x:y'z". The
          // span keeps the written form, 10 to 16.
          std::string value(text.substr(start, i - 1 - start));
          if (doubled) {
            std::string single;
            for (std::size_t k = 0; k < value.size(); ++k) {
              single.push_back(value[k]);
              if (value[k] == quote && k + 1 < value.size() && value[k + 1] == quote) ++k;
            }
            value = std::move(single);
          }
          out.Parameters->Set(param, value);
          out.Spans.push_back({param, start, i - 1, quote});
          doubled = false;
          start = i + 1;
          state = c == ':' ? State::kEnd : State::kParam;
          end = i;
        } else if (c == static_cast<char32_t>(quote)) {
          doubled = true;
          state = State::kQuoted;
        } else {
          return Unexpected(ErrorBadTextAfterQuote);
        }
        break;
      case State::kEnd:
        break;
    }
    i += n == 0 ? 1 : n;
  }
  switch (state) {
    case State::kEnd:
      break;
    case State::kName:
      // Reached only when the sole colon is the leading one, as in ":local"; text with no colon
      // was returned as a local path above.
      return Unexpected(ErrorNoClosingColon);
    case State::kParam:
      return Unexpected(ErrorParameterNotEnded);
    case State::kValue:
      return Unexpected(ErrorValueNotEnded);
    case State::kQuoted:
      return Unexpected(ErrorQuoteNotClosed);
    case State::kAfterQuote:
      return Unexpected(ErrorBadTextAfterQuote);
  }
  out.NameWithParams = std::string(text.substr(0, end));
  out.Path = Slashes(text.substr(end + 1));
  return out;
}

Error CheckConfigName(std::string_view name) {
  if (!RE2::FullMatch(name, ConfigNameRe())) return ErrorInvalidName;
  return {};
}

std::string MakeConfigName(std::string_view text) {
  if (text.empty()) return "_";
  // An empty Error means success, so the negation reads as "the name is fine" and the text is
  // returned as it stands.
  if (!CheckConfigName(text)) return std::string(text);
  // Bytes that are not UTF-8 are no characters a name may hold.
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [rune, len] = utf8::DecodeRune(text);
    // Bad bytes are replaced one for one, unlike the runs in ReplaceRe: "\xff\xfe" gives "__".
    if (rune == utf8::kRuneError && len == 1) {
      out.push_back('_');
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  RE2::GlobalReplace(&out, ReplaceRe(), "_");
  return out;
}

Result<FsPath> SplitFs(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return Unexpected(parsed.error());
  FsPath out;
  if (!parsed->NameWithParams.empty()) out.remote = parsed->NameWithParams + ":";
  out.path = std::move(parsed->Path);
  return out;
}

Result<SplitPath> Split(std::string_view text) {
  auto fs = SplitFs(text);
  if (!fs) return Unexpected(fs.error());
  // Searches the path alone, so a slash in a parameter value never splits: "remote,a=x/y:f" has
  // the parent "remote,a=x/y:" and the leaf "f".
  std::size_t slash = fs->path.rfind('/');
  SplitPath out;
  if (slash == std::string::npos) {
    out.parent = fs->remote;
    out.leaf = fs->path;
  } else {
    out.parent = fs->remote + fs->path.substr(0, slash + 1);
    out.leaf = fs->path.substr(slash + 1);
  }
  return out;
}

std::string JoinRootPath(std::string_view remote_text, std::string_view file_text) {
  std::string remote = Slashes(remote_text);
  std::string file = Slashes(file_text);
  if (file.empty()) return remote;
  bool rooted = file[0] == '/';
  // Cleaning against a leading "/" is what stops ".." at the root: "../../x" becomes "/x", and the
  // added slash is then taken off again.
  file = path::Clean("/" + file);
  if (!rooted) file.erase(0, 1);
  if (remote.starts_with("//")) return "/" + path::Join({remote, file});
  std::string name;
  std::string root = remote;
  // Text that does not parse is joined as a plain path, with name left empty.
  if (auto parsed = Parse(remote)) {
    name = parsed->NameWithParams;
    root = parsed->Path;
  }
  std::string joined = path::Join({root, file});
  if (name.empty()) return joined;
  // A "." stands for the root itself, which the name and colon already say.
  if (joined == ".") joined.clear();
  return name + ":" + joined;
}

}  // namespace ferrow::fs::fspath
