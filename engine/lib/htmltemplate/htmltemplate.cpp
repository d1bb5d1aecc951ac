/*
 * Turns a page with {{ }} actions into a tree once, then writes that tree out for given data, with
 * each value escaped to suit the spot of HTML it lands in. Parse cuts the source into text and
 * action items with Lexer, and Parser nests them into Nodes whose expressions come from Tokens.
 * Locate then walks the finished tree through Advance, a small HTML reader, and stores in each
 * action how its value must be escaped, or refuses the template. Execute hands the tree to Runner,
 * which evaluates and appends without looking at the markup again, so every choice about escaping
 * has to be made while parsing.
 */
#include "lib/htmltemplate/htmltemplate.h"

#include <algorithm>
#include <optional>

#include "base/errors/new.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"

namespace ferrow::lib::htmltemplate {

// ---- values

const Value::List* Value::AsList() const {
  // The returned pointer is borrowed: it stays valid only while some Value still shares this list.
  // AsMap works the same way.
  const auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

const Value::Map* Value::AsMap() const {
  const auto* p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

// Zero, empty text, an empty list or map and the zero time count as false. Text is judged by
// length alone, so "0" and "false" are both true.
bool Value::Truth() const {
  if (IsNothing()) return false;
  if (const bool* b = AsBool()) return *b;
  if (const int64_t* i = AsInt()) return *i != 0;
  if (const std::string* s = AsString()) return !s->empty();
  if (const time::Time* t = AsTime()) return !t->IsZero();
  if (const List* l = AsList()) return !l->empty();
  // A map is the one kind left here, so AsMap() is dereferenced untested. A new kind needs its own
  // test above this line, and likewise in Text and Kind.
  return !AsMap()->empty();
}

// Nested values are written by recursion: a list of 1, "a" and true gives "[1 a true]", a map with
// a = 1 gives "map[a:1]". Nothing is escaped here; Runner escapes the finished text as a whole.
std::string Value::Text() const {
  if (IsNothing()) return "";
  if (const bool* b = AsBool()) return *b ? "true" : "false";
  if (const int64_t* i = AsInt()) return std::to_string(*i);
  if (const std::string* s = AsString()) return *s;
  if (const time::Time* t = AsTime()) return t->String();
  std::string out;
  if (const List* l = AsList()) {
    out = "[";
    for (std::size_t k = 0; k < l->size(); k++) out += (k > 0 ? " " : "") + (*l)[k].Text();
    return out + "]";
  }
  out = "map[";
  bool first = true;
  for (const auto& [key, v] : *AsMap()) {
    out += (first ? "" : " ") + key + ":" + v.Text();
    first = false;
  }
  return out + "]";
}

// These names appear in error messages, but Comparable also compares them to decide whether two
// values are of one kind, so each kind needs a name of its own.
std::string_view Value::Kind() const {
  if (IsNothing()) return "nothing";
  if (AsBool() != nullptr) return "bool";
  if (AsInt() != nullptr) return "integer";
  if (AsString() != nullptr) return "text";
  if (AsTime() != nullptr) return "time";
  if (AsList() != nullptr) return "list";
  return "map";
}

namespace {

bool Equal(const Value& a, const Value& b) {
  if (a.AsString() != nullptr && b.AsString() != nullptr) return *a.AsString() == *b.AsString();
  if (a.AsInt() != nullptr && b.AsInt() != nullptr) return *a.AsInt() == *b.AsInt();
  if (a.AsBool() != nullptr && b.AsBool() != nullptr) return *a.AsBool() == *b.AsBool();
  if (a.IsNothing() && b.IsNothing()) return true;
  return false;
}

// Serves eq with want = true and ne with want = false. Different kinds are an error rather than
// unequal, so nothing against "" fails. Indexing args[0] and args[1] relies on the count of 2 that
// Parser::Call enforces.
Result<Value> Comparable(std::span<const Value> args, bool want) {
  for (const Value& v : args) {
    if (!v.IsNothing() && v.AsString() == nullptr && v.AsInt() == nullptr && v.AsBool() == nullptr) {
      return Unexpected(errors::New("can't compare a value of kind %s", v.Kind()));
    }
  }
  if (args[0].Kind() != args[1].Kind()) return Unexpected(errors::New("can't compare %s with %s", args[0].Kind(), args[1].Kind()));
  return Value(Equal(args[0], args[1]) == want);
}

}  // namespace

// A count of -1 accepts any number of arguments, even none: "and" then gives true and "or" gives
// false. Both return a bool, not the deciding operand, and Runner has evaluated all arguments
// before the call, so a failing later argument fails the action even when an earlier one settles
// the answer.
const FuncMap& Builtins() {
  static const FuncMap funcs = {
      {"not", {1, [](std::span<const Value> a) -> Result<Value> { return Value(!a[0].Truth()); }}},
      {"and", {-1, [](std::span<const Value> a) -> Result<Value> {
                 for (const Value& v : a) {
                   if (!v.Truth()) return Value(false);
                 }
                 return Value(true);
               }}},
      {"or", {-1, [](std::span<const Value> a) -> Result<Value> {
                for (const Value& v : a) {
                  if (v.Truth()) return Value(true);
                }
                return Value(false);
              }}},
      {"eq", {2, [](std::span<const Value> a) { return Comparable(a, true); }}},
      {"ne", {2, [](std::span<const Value> a) { return Comparable(a, false); }}},
      {"len", {1, [](std::span<const Value> a) -> Result<Value> {
                 // Text is measured in bytes, so a letter that takes two bytes in UTF-8 counts as
                 // 2.
                 if (const std::string* s = a[0].AsString()) return Value(s->size());
                 if (const Value::List* l = a[0].AsList()) return Value(l->size());
                 if (const Value::Map* m = a[0].AsMap()) return Value(m->size());
                 return Unexpected(errors::New("len of a value of kind %s", a[0].Kind()));
               }}},
  };
  return funcs;
}

// ---- the parsed form

struct Expr {
  enum class Kind { Field, Literal, Call };
  Kind kind = Kind::Literal;
  // Set for paths that begin with $, which start at the data given to Execute even inside a range.
  bool fromRoot = false;
  // For .a.b this holds "a" and "b". It is empty for a lone "." or "$", which stand for the value
  // itself.
  std::vector<std::string> path;
  Value literal;
  std::string fnName;
  // Borrowed from the funcs map of the Tree that holds this expression. That map must stay in
  // place and keep its entries for as long as the tree is run.
  const Function* fn = nullptr;
  std::vector<Expr> args;
};

// How a value is written where the action stands.
enum class Escape { Text, QuotedAttr, UnquotedAttr };

// One step of the template. The parser first fills in the structure; escape, url and bare keep
// their defaults until Escaping sets them in the later walk by Locate.
struct Node {
  enum class Kind { Text, Action, If, Range };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;    // Text: the text; otherwise the action's source
  Expr expr;
  Escape escape = Escape::Text;
  bool url = false;    // written at the start of a URL attribute's value
  bool bare = false;   // written right after "=": an empty value is written ""
  std::vector<Node> body;
  std::vector<Node> other;  // else
};

struct Tree {
  std::string name;
  FuncMap funcs;
  std::vector<Node> root;
};

namespace {

// ASCII only and independent of the locale. Bytes from 0x80 up match none of these tests, whether
// char is signed or not.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdent(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

int Lines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// ---- splitting text and actions

struct Item {
  bool action = false;
  std::string text;  // the text, or the action's inside without trim marks
  int line = 0;
};

// Keeps only a reference to the name and a view of the source, so both must outlive the call to
// Items. The items returned own copies of their text.
class Lexer {
 public:
  Lexer(const std::string& name, std::string_view t) : name_(name), t_(t) {}

  // Alternates between the text before a "{{" and the action after it. For "a {{- .x}} b" the mark
  // trims the space before it, and the items are text "a", action ".x" and text " b".
  Result<std::vector<Item>> Items() {
    std::vector<Item> items;
    std::size_t pos = 0;
    int line = 1;
    bool trimNext = false;
    // pos may equal the size, when an action ends the source. The last pass then finds no "{{" and
    // an empty piece, and leaves by the break below.
    while (pos <= t_.size()) {
      const std::size_t open = t_.find("{{", pos);
      std::string_view piece = t_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      const int pieceLine = line;
      // Counted before trimming, since newlines that a trim mark removes still move the lines of
      // later errors.
      line += Lines(piece);
      // The "-" is a trim mark only with whitespace behind it, so {{-3}} stays the number -3.
      const bool trimLeft = open != std::string_view::npos && open + 3 < t_.size() && t_[open + 2] == '-' &&
                            IsSpace(t_[open + 3]);
      if (trimNext) {
        while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
      }
      if (trimLeft) {
        while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
      }
      // Empty pieces are dropped, and a comment adds no item, so two text items can follow each
      // other.
      if (!piece.empty()) items.push_back(Item{false, std::string(piece), pieceLine});
      if (open == std::string_view::npos) break;

      // Skips "{{- " with its whitespace character, or just "{{".
      const std::size_t start = open + (trimLeft ? 4 : 2);
      std::size_t inner_end = 0;
      std::size_t after = 0;
      bool trimRight = false;
      std::size_t lead = start;
      while (lead < t_.size() && IsSpace(t_[lead])) lead++;
      // A comment is recognised only at the start of an action. It is closed by its own end mark
      // and not by FindClose, so it may hold a lone quote or a "}}".
      if (t_.substr(lead).starts_with("/*")) {
        const std::size_t close = t_.find("*/", lead + 2);
        if (close == std::string_view::npos) return Fail(line, "unclosed comment");
        std::size_t j = close + 2;
        // Exactly one whitespace character must stand between the end of the comment and "-}}".
        // Any other spacing before the braces falls through to the error below.
        if (j + 1 < t_.size() && IsSpace(t_[j]) && t_.substr(j + 1).starts_with("-}}")) {
          trimRight = true;
          j += 1;
        }
        if (t_.substr(j).starts_with("-}}") && trimRight) {
          after = j + 3;
        } else if (t_.substr(j).starts_with("}}")) {
          after = j + 2;
        } else {
          return Fail(line, "comment ends before closing delimiter");
        }
        line += Lines(t_.substr(open, after - open));
        pos = after;
        trimNext = trimRight;
        continue;
      }
      std::optional<std::size_t> close = FindClose(start);
      if (!close) return Fail(line, "unclosed action");
      inner_end = *close;
      after = *close + 2;
      // The length test keeps inner_end - 2 inside the action. Only the "-" is cut, so {{.x -}}
      // leaves ".x " and the tokenizer skips the space.
      if (inner_end > start + 1 && t_[inner_end - 1] == '-' && IsSpace(t_[inner_end - 2])) {
        trimRight = true;
        inner_end -= 1;
      }
      items.push_back(Item{true, std::string(t_.substr(start, inner_end - start)), line});
      line += Lines(t_.substr(open, after - open));
      pos = after;
      trimNext = trimRight;
    }
    return items;
  }

 private:
  // The "}}" ending the action that starts at i, past quoted texts.
  std::optional<std::size_t> FindClose(std::size_t i) const {
    while (i < t_.size()) {
      const char c = t_[i];
      if (c == '"' || c == '`') {
        i++;
        while (i < t_.size() && t_[i] != c) {
          // A backslash guards the next character in double quotes only; in backquotes it is an
          // ordinary character. A backslash at the very end carries i past the size, which the >=
          // test below catches.
          if (c == '"' && t_[i] == '\\') i++;
          i++;
        }
        if (i >= t_.size()) return std::nullopt;
        i++;
        continue;
      }
      if (t_.substr(i).starts_with("}}")) return i;
      i++;
    }
    return std::nullopt;
  }

  std::unexpected<Error> Fail(int line, std::string_view msg) const {
    return Unexpected(errors::New("template: %s:%d: %s", name_, line, msg));
  }

  const std::string& name_;
  std::string_view t_;
};

// ---- the words of one action

struct Token {
  enum class Kind { Open, Close, Field, Root, String, Int, Ident };
  Kind kind;
  std::string text;  // Field, Root: the path after the dot; Ident: the name; String: the value
  int64_t num = 0;
};

// Splits the inside of one action into tokens; whitespace between them is optional, so not(.a)
// gives Ident, Open, Field, Close. Which names are functions, and whether the order makes sense,
// is left to Command.
Result<std::vector<Token>> Tokens(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  // Takes identifier characters and dots together, even a malformed run such as ".a..b", so that
  // the error can quote the whole name.
  const auto path = [&](std::size_t from) {
    std::size_t j = from;
    while (j < s.size() && (IsIdent(s[j]) || s[j] == '.')) j++;
    return j;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (IsSpace(c)) {
      i++;
    } else if (c == '(') {
      out.push_back({Token::Kind::Open, "("});
      i++;
    } else if (c == ')') {
      out.push_back({Token::Kind::Close, ")"});
      i++;
    } else if (c == '.') {
      const std::size_t j = path(i + 1);
      const std::string_view p = s.substr(i + 1, j - i - 1);
      // A lone "." passes with an empty path. Only the first part is barred from starting with a
      // digit: ".5" is refused, ".a.1" is accepted.
      if (p.starts_with('.') || p.ends_with('.') || p.find("..") != std::string_view::npos ||
          (!p.empty() && !IsLetter(p[0]) && p[0] != '_')) {
        return Unexpected(errors::New("bad field name %q", s.substr(i, j - i)));
      }
      out.push_back({Token::Kind::Field, std::string(p)});
      i = j;
    } else if (c == '$') {
      std::size_t j = i + 1;
      std::string p;
      if (j < s.size() && s[j] == '.') {
        const std::size_t k = path(j + 1);
        p = std::string(s.substr(j + 1, k - j - 1));
        if (p.empty() || p.ends_with('.') || p.find("..") != std::string::npos) {
          return Unexpected(errors::New("bad field name %q", s.substr(i, k - i)));
        }
        j = k;
      } else if (j < s.size() && IsIdent(s[j])) {
        return Unexpected(errors::New("variables are not supported: %q", s.substr(i, path(j) - i)));
      }
      out.push_back({Token::Kind::Root, p});
      i = j;
    } else if (c == '"' || c == '`') {
      std::string v;
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != c; j++) {
        // Only the four escapes below are known in double quotes. Backquoted text is taken as it
        // stands, backslashes included.
        if (c == '"' && s[j] == '\\' && j + 1 < s.size()) {
          j++;
          switch (s[j]) {
            case 'n': v += '\n'; break;
            case 't': v += '\t'; break;
            case '\\': v += '\\'; break;
            case '"': v += '"'; break;
            default: return Unexpected(errors::New("unknown escape \\%c in a quoted text", s[j]));
          }
        } else {
          v += s[j];
        }
      }
      if (j >= s.size()) return Unexpected(errors::New("unterminated quoted text"));
      out.push_back({Token::Kind::String, std::move(v)});
      // A "-" counts only directly before a digit. There are no fractions: 3.5 reads as 3 followed
      // by ".5", which then fails as a bad field name.
      i = j + 1;
    } else if ((c >= '0' && c <= '9') || (c == '-' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
      if (j < s.size() && IsIdent(s[j])) return Unexpected(errors::New("bad number %q", s.substr(i, path(j) - i)));
      Token t{Token::Kind::Int, std::string(s.substr(i, j - i))};
      // The scan above leaves only digits with an optional sign, so what stoll can throw here is a
      // value too large for its type.
      try {
        t.num = std::stoll(t.text);
      } catch (...) {
        return Unexpected(errors::New("number out of range: %s", t.text));
      }
      out.push_back(std::move(t));
      i = j;
    } else if (IsLetter(c) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && IsIdent(s[j])) j++;
      out.push_back({Token::Kind::Ident, std::string(s.substr(i, j - i))});
      i = j;
    } else {
      return Unexpected(errors::New("unexpected %q in action", std::string(1, c)));
    }
  }
  return out;
}

// ---- where in the page a piece of text leaves the reader

enum class St {
  Text,
  Lt,          // after "<"
  LtSlash,     // after "</"
  LtBang,      // after "<!"
  LtBangDash,  // after "<!-"
  TagName,
  Tag,
  AttrName,
  AfterAttrName,
  // After "=", before the first character of the value.
  BeforeValue,
  Quoted,
  Unquoted,
  Comment,
  Bogus,  // <!DOCTYPE ...>, <?...>
  Raw,    // the inside of script and style
  // After the element's name in a possible end tag; the next character tells whether the name
  // really ends there.
  RawEnd,
};

// What must be remembered of the page read so far to understand its next character. It is copied
// at each branch of an if or range, so it holds values and no pointers into the source.
struct Place {
  St st = St::Text;
  char quote = 0;
  // Inside an end tag, so that its ">" returns to text instead of entering a script or style.
  bool closing = false;
  std::string element;
  std::string attr;
  // True while nothing of the current attribute value has been written, neither text nor an
  // action.
  bool valueStart = false;
  // Number of "-" read in a row just now inside a comment.
  int dashes = 0;
  // How many characters of the end tag's opening, such as the 8 of "</script", have matched so
  // far.
  std::size_t match = 0;
};

// Whether two places read the rest of the page alike; valueStart aside.
bool Same(const Place& a, const Place& b) {
  // Each state compares just the fields still to be read from it. Leftovers of an earlier tag or
  // attribute may differ, as they are overwritten before their next use.
  if (a.st != b.st) return false;
  switch (a.st) {
    // Two dashes or more all let the next ">" end the comment, so higher counts are treated as
    // equal.
    case St::Comment: return std::min(a.dashes, 2) == std::min(b.dashes, 2);
    case St::TagName:
    case St::Tag:
    case St::AfterAttrName: return a.element == b.element && a.closing == b.closing;
    case St::AttrName:
    case St::BeforeValue:
    case St::Quoted:
    case St::Unquoted:
      return a.element == b.element && a.closing == b.closing && a.attr == b.attr && a.quote == b.quote;
    case St::Raw:
    case St::RawEnd: return a.element == b.element && a.match == b.match;
    default: return true;
  }
}

// Called at the ">" of a tag. match has to go back to 0 because an earlier script or style leaves
// it at full length.
void EndTag(Place& p) {
  if (!p.closing && (p.element == "script" || p.element == "style")) {
    p.st = St::Raw;
    p.match = 0;
  } else {
    p.st = St::Text;
  }
}

// Reads text one byte at a time and keeps everything in p, so a tag may be split over several text
// nodes with actions between them. After a tag start that ends in href=" the state is Quoted, attr
// is "href" and valueStart is true.
void Advance(Place& p, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    switch (p.st) {
      case St::Text:
        if (c == '<') p.st = St::Lt;
        break;
      case St::Lt:
        if (IsLetter(c)) {
          p.st = St::TagName;
          p.closing = false;
          p.element = std::string(1, Lower(c));
        } else if (c == '/') {
          p.st = St::LtSlash;
        } else if (c == '!') {
          p.st = St::LtBang;
        } else if (c == '?') {
          p.st = St::Bogus;
        } else {
          p.st = St::Text;
          // The character is read again as text, because a second "<" may itself open a tag. At
          // index 0 the unsigned i wraps around and the loop's i++ brings it back to 0.
          i--;
        }
        break;
      case St::LtSlash:
        if (IsLetter(c)) {
          p.st = St::TagName;
          p.closing = true;
          p.element = std::string(1, Lower(c));
        } else {
          p.st = c == '>' ? St::Text : St::Bogus;
        }
        break;
      case St::LtBang:
        p.st = c == '-' ? St::LtBangDash : (c == '>' ? St::Text : St::Bogus);
        break;
      case St::LtBangDash:
        if (c == '-') {
          p.st = St::Comment;
          p.dashes = 0;
        } else {
          p.st = c == '>' ? St::Text : St::Bogus;
        }
        break;
      case St::TagName:
        if (IsSpace(c) || c == '/') {
          p.st = St::Tag;
        } else if (c == '>') {
          EndTag(p);
        } else {
          p.element += Lower(c);
        }
        break;
      case St::Tag:
        if (c == '>') {
          EndTag(p);
        } else if (!IsSpace(c) && c != '/') {
          p.st = St::AttrName;
          p.attr = std::string(1, Lower(c));
        }
        break;
      case St::AttrName:
        if (IsSpace(c)) {
          p.st = St::AfterAttrName;
        } else if (c == '/') {
          p.st = St::Tag;
        } else if (c == '=') {
          p.st = St::BeforeValue;
          p.valueStart = true;
        } else if (c == '>') {
          EndTag(p);
        } else {
          p.attr += Lower(c);
        }
        break;
      case St::AfterAttrName:
        if (c == '=') {
          p.st = St::BeforeValue;
          p.valueStart = true;
        } else if (c == '/') {
          p.st = St::Tag;
        } else if (c == '>') {
          EndTag(p);
        } else if (!IsSpace(c)) {
          p.st = St::AttrName;
          p.attr = std::string(1, Lower(c));
        }
        break;
      case St::BeforeValue:
        // Whitespace between "=" and the value is skipped, so a quote after spaces still opens a
        // quoted value.
        if (c == '"' || c == '\'') {
          p.st = St::Quoted;
          p.quote = c;
          p.valueStart = true;
        } else if (c == '>') {
          EndTag(p);
        } else if (!IsSpace(c)) {
          p.st = St::Unquoted;
          // This character is already the first of the value, so an action after it does not stand
          // at the start.
          p.valueStart = false;
        }
        break;
      case St::Quoted:
        if (c == p.quote) {
          p.st = St::Tag;
          p.quote = 0;
        }
        p.valueStart = false;
        break;
      case St::Unquoted:
        if (IsSpace(c)) {
          p.st = St::Tag;
        } else if (c == '>') {
          EndTag(p);
        }
        p.valueStart = false;
        break;
      case St::Comment:
        // The dashes counted are those before this character, which is why the count is updated
        // only after the test.
        if (c == '>' && p.dashes >= 2) {
          p.st = St::Text;
        }
        p.dashes = c == '-' ? p.dashes + 1 : 0;
        break;
      case St::Bogus:
        if (c == '>') p.st = St::Text;
        break;
      case St::Raw: {
        const std::string end = "</" + p.element;
        if (Lower(c) == end[p.match]) {
          p.match++;
          if (p.match == end.size()) p.st = St::RawEnd;
        } else {
          // The character that breaks a match may begin a new one: in "<</script" the second "<"
          // fails against "/" but counts as the first match again. No longer overlap can occur,
          // since "<" stands only at the head of the pattern.
          p.match = c == '<' ? 1 : 0;
        }
        break;
      }
      case St::RawEnd:
        if (IsSpace(c) || c == '/') {
          // Whitespace or "/" after the name makes this a real end tag, whose remaining characters
          // are read like those of any tag.
          p.st = St::Tag;
          p.closing = true;
        } else if (c == '>') {
          p.st = St::Text;
        } else {
          // A longer name such as "</scripts" does not end the script. The character is read again
          // in Raw, as it may be the "<" of the true end tag.
          p.st = St::Raw;
          p.match = 0;
          i--;
        }
        break;
    }
  }
}

// Expects a lower-case name, which Advance provides.
bool IsURLAttr(std::string_view a) {
  static constexpr std::string_view names[] = {"href", "src", "action", "formaction", "cite", "poster",
                                               "background", "data", "codebase", "longdesc", "usemap",
                                               "manifest", "xlink:href", "ping"};
  return std::ranges::find(names, a) != std::end(names);
}

// ---- the parser

class Parser {
 public:
  Parser(Tree& tree, std::vector<Item> items) : tree_(tree), items_(std::move(items)) {}

  // List stops early only at an else or end that no block has claimed, which is an error at the
  // top level. The nodes are stored before Locate runs because it writes its findings into them.
  Error Parse() {
    auto nodes = List();
    if (!nodes) return nodes.error();
    if (i_ < items_.size()) return Fail(items_[i_].line, strfmt::Sprintf("unexpected {{%s}}", Keyword(items_[i_])));
    tree_.root = std::move(*nodes);
    Place p;
    auto end = Locate(tree_.root, p);
    if (!end) return end.error();
    return nullptr;
  }

 private:
  // Splits at whitespace only, so {{if(.a)}} has the keyword "if(.a)" and is parsed as a plain
  // action. Call then reports the "if".
  static std::string Keyword(const Item& it) {
    std::string_view s = strfmt::TrimSpace(it.text);
    return std::string(s.substr(0, s.find_first_of(" \t\n\r")));
  }
  // The view points into the item's own text, which stays put because items_ is not changed during
  // parsing.
  static std::string_view Rest(const Item& it) {
    std::string_view s = strfmt::TrimSpace(it.text);
    const std::size_t sp = s.find_first_of(" \t\n\r");
    return sp == std::string_view::npos ? std::string_view() : strfmt::TrimSpace(s.substr(sp));
  }

  Error Fail(int line, std::string_view msg) const {
    return errors::New("template: %s:%d: %s", tree_.name, line, msg);
  }

  // Nodes up to an {{else}} or {{end}} (left unread) or the end.
  Result<std::vector<Node>> List() {
    std::vector<Node> out;
    while (i_ < items_.size()) {
      const Item& it = items_[i_];
      if (!it.action) {
        out.push_back(Node{Node::Kind::Text, it.line, it.text});
        i_++;
        continue;
      }
      const std::string kw = Keyword(it);
      // Block reads this item and decides whether it fits; at the top level Parse reports it.
      if (kw == "else" || kw == "end") return out;
      i_++;
      Node n;
      n.line = it.line;
      n.text = std::string(strfmt::TrimSpace(it.text));
      if (kw == "if" || kw == "range") {
        n.kind = kw == "if" ? Node::Kind::If : Node::Kind::Range;
        auto e = Pipeline(Rest(it), it.line, kw);
        if (!e) return Unexpected(e.error());
        n.expr = std::move(*e);
        if (Error err = Block(n, kw)) return Unexpected(err);
      } else {
        n.kind = Node::Kind::Action;
        auto e = Pipeline(n.text, it.line, "");
        if (!e) return Unexpected(e.error());
        n.expr = std::move(*e);
      }
      out.push_back(std::move(n));
    }
    return out;
  }

  // The body, the else part and the {{end}} of an if or range.
  Error Block(Node& n, std::string_view kw) {
    auto body = List();
    if (!body) return body.error();
    n.body = std::move(*body);
    if (i_ >= items_.size()) return Fail(n.line, strfmt::Sprintf("unclosed {{%s}}: no {{end}}", kw));
    const Item& stop = items_[i_++];
    if (Keyword(stop) == "end") {
      if (!Rest(stop).empty()) return Fail(stop.line, "unexpected words after {{end}}");
      return nullptr;
    }
    const std::string_view rest = Rest(stop);
    if (!rest.empty()) {
      // Only an if can be continued this way. The test on the third character keeps words that
      // merely start with "if" out, while a bare "else if" passes and fails later for its missing
      // value.
      if (kw != "if" || !(rest.starts_with("if") && (rest.size() == 2 || IsSpace(rest[2])))) {
        return Fail(stop.line, strfmt::Sprintf("unexpected {{else %s}}", rest));
      }
      // {{else if X}}: an if in the else part, sharing the {{end}}.
      Node inner;
      inner.kind = Node::Kind::If;
      inner.line = stop.line;
      inner.text = std::string(rest);
      auto e = Pipeline(strfmt::TrimSpace(rest.substr(2)), stop.line, "if");
      if (!e) return e.error();
      inner.expr = std::move(*e);
      // This call also consumes the shared {{end}}, so the outer block must not look for another.
      // An if .a with an else if .b and a final else becomes an If whose other part holds one If,
      // and the final else belongs to that inner one.
      if (Error err = Block(inner, "if")) return err;
      n.other.push_back(std::move(inner));
      return nullptr;
    }
    auto other = List();
    if (!other) return other.error();
    n.other = std::move(*other);
    if (i_ >= items_.size()) return Fail(n.line, strfmt::Sprintf("unclosed {{%s}}: no {{end}}", kw));
    const Item& end = items_[i_++];
    // A second else after a plain else ends up here.
    if (Keyword(end) != "end") return Fail(end.line, strfmt::Sprintf("unexpected {{%s}} after {{else}}", Keyword(end)));
    return nullptr;
  }

  Result<Expr> Pipeline(std::string_view s, int line, std::string_view kw) {
    auto toks = Tokens(s);
    if (!toks) return Unexpected(Fail(line, toks.error().Message()));
    if (toks->empty()) {
      return Unexpected(Fail(line, kw.empty() ? std::string("empty action") : strfmt::Sprintf("missing value for %s", kw)));
    }
    std::size_t pos = 0;
    auto e = Command(*toks, pos, line);
    if (!e) return e;
    // Command stops only at the end or at a ")", so what is left starts with a ")" that nothing
    // opened.
    if (pos < toks->size()) return Unexpected(Fail(line, strfmt::Sprintf("unexpected %q in action", (*toks)[pos].text)));
    return e;
  }

  Result<Expr> Call(const std::string& name, std::vector<Expr> args, int line) {
    auto f = tree_.funcs.find(name);
    if (f == tree_.funcs.end()) {
      if (name == "if" || name == "range" || name == "else" || name == "end") {
        return Unexpected(Fail(line, strfmt::Sprintf("unexpected %q in action", name)));
      }
      return Unexpected(Fail(line, strfmt::Sprintf("function %q not defined", name)));
    }
    // Functions index their arguments without checking, so the count has to be right before the
    // expression is accepted. A negative count takes any number.
    if (f->second.args >= 0 && static_cast<int>(args.size()) != f->second.args) {
      return Unexpected(Fail(line, strfmt::Sprintf("wrong number of args for %s: want %d got %d", name,
                                                   f->second.args, args.size())));
    }
    Expr e;
    e.kind = Expr::Kind::Call;
    e.fnName = name;
    e.fn = &f->second;
    e.args = std::move(args);
    return e;
  }

  // Operands up to a ")" or the end; a function name first makes a call.
  Result<Expr> Command(const std::vector<Token>& toks, std::size_t& pos, int line) {
    // For not (eq .a 1) the head is "not", and the inner call to Command returns the eq expression
    // with pos at the ")", which the Open case steps over. The words true and false are values,
    // never heads.
    std::optional<std::string> head;
    if (pos < toks.size() && toks[pos].kind == Token::Kind::Ident && toks[pos].text != "true" &&
        toks[pos].text != "false") {
      head = toks[pos++].text;
    }
    std::vector<Expr> operands;
    while (pos < toks.size() && toks[pos].kind != Token::Kind::Close) {
      const Token& t = toks[pos++];
      Expr e;
      switch (t.kind) {
        case Token::Kind::Open: {
          auto inner = Command(toks, pos, line);
          if (!inner) return inner;
          if (pos >= toks.size()) return Unexpected(Fail(line, "unclosed left paren"));
          pos++;
          e = std::move(*inner);
          break;
        }
        case Token::Kind::Field:
        case Token::Kind::Root:
          e.kind = Expr::Kind::Field;
          e.fromRoot = t.kind == Token::Kind::Root;
          for (std::string_view part : strfmt::Split(t.text, ".")) {
            // Dropping empty parts is what gives "." and "$" an empty path.
            if (!part.empty()) e.path.emplace_back(part);
          }
          break;
        case Token::Kind::String: e.literal = Value(t.text); break;
        case Token::Kind::Int: e.literal = Value(t.num); break;
        case Token::Kind::Ident:
          if (t.text == "true" || t.text == "false") {
            e.literal = Value(t.text == "true");
          } else {
            // A function name used as an argument is called with no arguments of its own: not eq
            // .a 1 fails because eq gets 0 instead of 2. Parentheses are needed to pass it any.
            auto call = Call(t.text, {}, line);
            if (!call) return call;
            e = std::move(*call);
          }
          break;
        case Token::Kind::Close: break;
      }
      operands.push_back(std::move(e));
    }
    if (head) return Call(*head, std::move(operands), line);
    if (operands.empty()) return Unexpected(Fail(line, "missing value"));
    if (operands.size() > 1) return Unexpected(Fail(line, "only a function can take arguments"));
    return std::move(operands[0]);
  }

  // Places every action in the page and checks that the parts of an if or
  // range end where they began, so that each value's escaping is known.
  Result<Place> Locate(std::vector<Node>& nodes, Place p) {
    // p is a copy, so both branches of an if start from the same place. An if without else has an
    // empty other part, which ends where it began, so the body must do so too. A body of class="a"
    // fits after the space in a tag, but not directly after the tag's name, where it would turn
    // TagName into Tag.
    for (Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text: Advance(p, n.text); break;
        case Node::Kind::Action:
          if (Error err = Escaping(n, p)) return Unexpected(err);
          break;
        case Node::Kind::If: {
          auto a = Locate(n.body, p);
          if (!a) return a;
          auto b = Locate(n.other, p);
          if (!b) return b;
          Place joined = *a;
          // With an if that writes "/x/" or nothing at the front of an href, the action after it
          // may still be first in the value. If either branch leaves the value unstarted, it
          // counts as unstarted.
          joined.valueStart = a->valueStart || b->valueStart;
          if (!Same(*a, *b)) {
            return Unexpected(Fail(n.line, "the branches of {{if}} end in different places of the markup"));
          }
          p = joined;
          break;
        }
        case Node::Kind::Range: {
          Place start = p;
          for (std::vector<Node>* part : {&n.body, &n.other}) {
            auto a = Locate(*part, start);
            if (!a) return a;
            // The body runs once per element, so each pass must find the markup as the first one
            // did; otherwise the escaping chosen here would be wrong from the second pass on. As
            // both parts return to the start and may write nothing, p needs no update.
            if (!Same(*a, start)) {
              return Unexpected(Fail(n.line, "the parts of {{range}} end in another place of the markup than they begin"));
            }
          }
          break;
        }
      }
    }
    return p;
  }

  Error Escaping(Node& n, Place& p) {
    const std::string where = "{{" + n.text + "}}";
    switch (p.st) {
      case St::Text:
      case St::Comment: n.escape = Escape::Text; return nullptr;
      case St::Quoted:
      case St::Unquoted:
      case St::BeforeValue: {
        // Escaping for HTML is no help here: the browser undoes it before it reads the attribute
        // as script or style, so such templates are refused outright.
        if (p.attr.starts_with("on") || p.attr == "style") {
          return Fail(n.line, strfmt::Sprintf("%s inside the %s attribute: values cannot be written into scripts or "
                                              "style sheets", where, p.attr));
        }
        n.escape = p.st == St::Quoted ? Escape::QuotedAttr : Escape::UnquotedAttr;
        // In href="/p/{{.id}}" the fixed "/p/" has already ruled out a scheme, so the value is not
        // checked as a link.
        n.url = p.valueStart && IsURLAttr(p.attr);
        n.bare = p.st == St::BeforeValue;
        // The action has begun an unquoted value, so text right after it belongs to that value: in
        // width={{.w}}px the "px" is read as Unquoted.
        if (p.st == St::BeforeValue) p.st = St::Unquoted;
        p.valueStart = false;
        return nullptr;
      }
      case St::Raw:
      case St::RawEnd:
        return Fail(n.line, strfmt::Sprintf("%s inside <%s>: values cannot be written into scripts or style sheets",
                                            where, p.element));
      case St::Tag:
      case St::AttrName:
      case St::AfterAttrName:
        return Fail(n.line, strfmt::Sprintf("%s inside a tag: only attribute values can be written", where));
      default: return Fail(n.line, strfmt::Sprintf("%s inside the markup of a tag or comment start", where));
    }
  }

  Tree& tree_;
  std::vector<Item> items_;
  // Index of the next unread item, shared by List and Block as they call each other; it only moves
  // forward.
  std::size_t i_ = 0;
};

// ---- running a template

// A link starting with a scheme other than these could run code.
bool SafeURL(std::string_view v) {
  // Collects lower-case characters up to the first ":". "Java script:x" loses its space, gives the
  // scheme "javascript" and is refused, while "page.html" has no colon and passes. A bare
  // "host:80" is refused as well, since "host" reads as a scheme.
  std::string scheme;
  for (const char c : v) {
    if (static_cast<unsigned char>(c) <= ' ') continue;  // browsers drop these
    if (c == ':') {
      return scheme == "http" || scheme == "https" || scheme == "mailto";
    }
    // A colon after one of these belongs to the path, query or fragment, so "/a:b" is relative.
    if (c == '/' || c == '?' || c == '#') return true;
    scheme += Lower(c);
  }
  return true;
}

std::string EscapeUnquoted(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Everything outside this short list becomes a numeric reference, so "a b" is written a&#32;b
    // and cannot end the value early. Bytes from 0x80 up pass unchanged, which keeps UTF-8
    // sequences whole.
    if (u >= 0x80 || IsIdent(c) || c == '-' || c == '.' || c == '/' || c == ':') {
      out += c;
    } else {
      out += "&#" + std::to_string(u) + ";";
    }
  }
  return out;
}

class Runner {
 public:
  explicit Runner(const Tree& t) : t_(t) {}

  // dot is what "." means at this point and root is what "$" means; only a range changes dot, and
  // root is passed down untouched. Output is appended as it goes, so after an error out holds a
  // partial page.
  Error Run(const std::vector<Node>& nodes, const Value& dot, const Value& root, std::string& out) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text: out += n.text; break;
        case Node::Kind::Action: {
          auto v = Eval(n, n.expr, dot, root);
          if (!v) return v.error();
          std::string text = v->Text();
          // Tested on the raw text, before escaping would turn characters such as ":" or a line
          // break into something else. The replacement is escaped like any other value.
          if (n.url && !SafeURL(text)) text = "#unsafe-url";
          if (n.bare && text.empty()) {
            // Else the next attribute would read as this one's value.
            out += "\"\"";
          } else {
            out += n.escape == Escape::UnquotedAttr ? EscapeUnquoted(text) : strfmt::HTMLEscape(text);
          }
          break;
        }
        case Node::Kind::If: {
          auto v = Eval(n, n.expr, dot, root);
          if (!v) return v.error();
          if (Error err = Run(v->Truth() ? n.body : n.other, dot, root, out)) return err;
          break;
        }
        case Node::Kind::Range: {
          auto v = Eval(n, n.expr, dot, root);
          if (!v) return v.error();
          // The pointer is borrowed from v, which keeps the list alive throughout the loop.
          const Value::List* list = v->AsList();
          // Nothing is treated as an empty list and runs the else part; any other kind that is not
          // a list is an error.
          if (list == nullptr && !v->IsNothing()) {
            return Fail(n, strfmt::Sprintf("range can't iterate over a value of kind %s", v->Kind()));
          }
          if (list == nullptr || list->empty()) {
            if (Error err = Run(n.other, dot, root, out)) return err;
            break;
          }
          for (const Value& each : *list) {
            if (Error err = Run(n.body, each, root, out)) return err;
          }
          break;
        }
      }
    }
    return nullptr;
  }

 private:
  Error Fail(const Node& n, std::string_view msg) const {
    return errors::New("template: %s:%d: executing {{%s}}: %s", t_.name, n.line, n.text, msg);
  }

  Result<Value> Eval(const Node& n, const Expr& e, const Value& dot, const Value& root) {
    switch (e.kind) {
      case Expr::Kind::Literal: return e.literal;
      case Expr::Kind::Field: {
        // Walks by pointer, so no map is copied on the way down.
        const Value* cur = e.fromRoot ? &root : &dot;
        for (const std::string& name : e.path) {
          const Value::Map* m = cur->AsMap();
          if (m == nullptr) {
            return Unexpected(Fail(n, strfmt::Sprintf("can't evaluate field %s in a value of kind %s", name, cur->Kind())));
          }
          auto it = m->find(name);
          // A missing key is an error, not an empty value, even in the condition of an if. The
          // data must hold every name that is actually evaluated, if only as nothing.
          if (it == m->end()) return Unexpected(Fail(n, strfmt::Sprintf("can't evaluate field %s", name)));
          cur = &it->second;
        }
        return *cur;
      }
      case Expr::Kind::Call: {
        std::vector<Value> args;
        args.reserve(e.args.size());
        // Arguments are evaluated from left to right, and the first failure ends the action before
        // the function is called.
        for (const Expr& a : e.args) {
          auto v = Eval(n, a, dot, root);
          if (!v) return v;
          args.push_back(std::move(*v));
        }
        auto r = e.fn->fn(args);
        if (!r) return Unexpected(Fail(n, strfmt::Sprintf("error calling %s: %s", e.fnName, r.error().Message())));
        return r;
      }
    }
    return Value();
  }

  const Tree& t_;
};

}  // namespace

const std::string& Template::Name() const { return tree_->name; }

// The output and the Runner are local to each call, and the partial page is dropped on error. The
// data starts out as both "." and "$".
Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  Runner r(*tree_);
  if (Error err = r.Run(tree_->root, data, data, out)) return Unexpected(err);
  return out;
}

Result<Template> Parse(std::string name, std::string_view text, const FuncMap& funcs) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->funcs = Builtins();
  // The caller's functions replace builtins of the same name. The map must be complete before
  // Parser runs, because expressions keep pointers to its entries.
  for (const auto& [k, f] : funcs) tree->funcs.insert_or_assign(k, f);
  auto items = Lexer(tree->name, text).Items();
  if (!items) return Unexpected(items.error());
  Parser p(*tree, std::move(*items));
  if (Error err = p.Parse()) return Unexpected(err);
  Template t;
  // Moving the shared pointer leaves the Tree where it is, so the function pointers inside its
  // expressions stay valid.
  t.tree_ = std::move(tree);
  return t;
}

}  // namespace ferrow::lib::htmltemplate
