/*
 * Turns the textual parts of a Drive request into checked values: the search expression, the field
 * selection, and the Range and Content-Range headers. A search goes through Tokenize, then the
 * recursive-descent Parser, which builds a tree of Query::Node that Eval later walks once per
 * item. A field selection takes two steps: ParseFields checks only the syntax and builds a tree of
 * names, then CheckFields holds that tree against the table in Schemas. Failures come back as an
 * empty optional, with a message naming a byte offset for searches and selections, while
 * CheckFields gives the offending path itself. Apart from the constant schema table nothing is
 * shared between calls.
 */
#include "testing/fake_drive_query.h"

#include <cctype>
#include <charconv>
#include <set>
#include <variant>

#include "base/strfmt/format.h"

namespace ferrow::testing::drivequery {

namespace {

enum class Tok { kEnd, kWord, kString, kOp, kOpen, kClose };

// A default Token is the end marker, which is how Tokenize closes its list.
struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // a word, an operator, or a string's value
  // Offset in q where the token starts, used in error messages. For a string it is the opening
  // quote, for the end marker the length of q.
  std::size_t at = 0;
};

// The tokens of q; false with the error at a bad byte.
bool Tokenize(std::string_view q, std::vector<Token>& out, std::string* error) {
  std::size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    Token t;
    t.at = i;
    // The cast matters: isalpha is undefined for negative values, which a plain char holding a
    // UTF-8 byte can have. Words are letters only, so a digit or underscore outside quotes ends
    // the word and is then rejected as an unexpected character.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < q.size() && std::isalpha(static_cast<unsigned char>(q[j]))) ++j;
      t.kind = Tok::kWord;
      t.text = std::string(q.substr(i, j - i));
      i = j;
    } else if (c == '\'') {
      ++i;
      bool closed = false;
      while (i < q.size()) {
        char d = q[i];
        // A backslash may stand only before another backslash or a quote, and the escaped
        // character alone is kept: 'it\'s' becomes it's. This test must come before the one for
        // the closing quote, or the escaped quote would end the string.
        if (d == '\\') {
          if (i + 1 >= q.size() || (q[i + 1] != '\\' && q[i + 1] != '\'')) {
            *error = strfmt::Sprintf("bad escape at byte %d", i);
            return false;
          }
          t.text.push_back(q[i + 1]);
          i += 2;
        } else if (d == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          t.text.push_back(d);
          ++i;
        }
      }
      // Reports t.at, the opening quote, since i has already run to the end of q.
      if (!closed) {
        *error = strfmt::Sprintf("unterminated string at byte %d", t.at);
        return false;
      }
      t.kind = Tok::kString;
    } else if (c == '(' || c == ')') {
      t.kind = c == '(' ? Tok::kOpen : Tok::kClose;
      t.text = std::string(1, c);
      ++i;
    } else if (c == '=') {
      t.kind = Tok::kOp;
      t.text = "=";
      // Takes the two-character operators !=, >= and <=. A lone !, > or < falls through to the
      // error below.
      ++i;
    } else if ((c == '!' || c == '>' || c == '<') && i + 1 < q.size() && q[i + 1] == '=') {
      t.kind = Tok::kOp;
      t.text = std::string(q.substr(i, 2));
      i += 2;
    } else {
      *error = strfmt::Sprintf("unexpected character at byte %d", i);
      return false;
    }
    out.push_back(std::move(t));
  }
  // The parser relies on this end marker: Peek can then read a token without a bounds check, and
  // errors at the end of the text have an offset to report.
  Token end;
  end.at = q.size();
  out.push_back(end);
  return true;
}

enum class Field { kTrashed, kSharedWithMe, kStarred, kInParents, kMeInOwners, kName, kMimeEq, kMimeNe, kModGe, kModLe };

// One comparison. The field decides which member counts: flag for the three booleans, text for
// parents, name and MIME type, when for the modification times; kMeInOwners uses none of them.
struct Term {
  Field field;
  bool flag = false;
  std::string text;
  time::Time when;
};

}  // namespace

// A node of the parsed expression. Join sets both children for kAnd and kOr and is called only
// with parsed operands, so Eval follows left and right without a null check; a kTerm node uses
// only term.
struct Query::Node {
  enum class Op { kTerm, kAnd, kOr } op = Op::kTerm;
  Term term{};
  std::shared_ptr<const Node> left, right;
};

namespace {

// Walks the tree recursively for one item, left side first, and skips the right side once the left
// has decided the result.
bool Eval(const Query::Node& n, const ItemFacts& it) {
  switch (n.op) {
    case Query::Node::Op::kAnd:
      return Eval(*n.left, it) && Eval(*n.right, it);
    case Query::Node::Op::kOr:
      return Eval(*n.left, it) || Eval(*n.right, it);
    case Query::Node::Op::kTerm:
      break;
  }
  const Term& t = n.term;
  switch (t.field) {
    case Field::kTrashed:
      return it.trashed == t.flag;
    case Field::kSharedWithMe:
      return it.shared_with_me == t.flag;
    case Field::kStarred:
      return it.starred == t.flag;
    case Field::kInParents:
      // An item can have several parents, and one match is enough. An item without parents never
      // matches.
      for (const auto& p : it.parents)
        if (p == t.text) return true;
      return false;
    case Field::kMeInOwners:
      return it.owned_by_me;
    case Field::kName:
      return it.name == t.text;
    case Field::kMimeEq:
      return it.mime_type == t.text;
    case Field::kMimeNe:
      return it.mime_type != t.text;
    // Both time bounds are inclusive, so an item modified exactly at t.when satisfies >= as well
    // as <=.
    case Field::kModGe:
      return it.modified.Compare(t.when) >= 0;
    case Field::kModLe:
      return it.modified.Compare(t.when) <= 0;
  }
  return false;
}

// Recursive descent with one method per precedence level: Or calls And, And calls Primary, and
// Primary returns to Or inside parentheses. A null node means failure and is passed straight up.
// The parser keeps references to the resolver and the error string, so both must outlive it.
class Parser {
 public:
  Parser(std::vector<Token> toks, const std::function<std::string(std::string)>& resolve, std::string* error)
      : toks_(std::move(toks)), resolve_(resolve), error_(error) {}

  std::shared_ptr<const Query::Node> Parse() {
    auto n = Or();
    if (!n) return nullptr;
    // Or stops at the first token it can't use, so leftovers such as a stray ")" or a second term
    // without "and" show up only here.
    if (Peek().kind != Tok::kEnd) return Fail("unexpected token");
    return n;
  }

 private:
  const Token& Peek() const { return toks_[pos_]; }
  // Returns the current token and steps forward, but stays on the end marker, so pos_ is always a
  // valid index.
  const Token& Next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  // The comparison is case-sensitive: "AND" is not taken as the operator "and".
  bool IsWord(std::string_view w) const { return Peek().kind == Tok::kWord && Peek().text == w; }

  std::shared_ptr<const Query::Node> Fail(std::string_view what) {
    // The first message wins, and the offset is that of the token not yet consumed. For "trashed =
    // maybe" this gives "expected true or false at byte 10".
    if (error_->empty()) *error_ = strfmt::Sprintf("%s at byte %d", what, Peek().at);
    return nullptr;
  }

  std::shared_ptr<const Query::Node> Join(Query::Node::Op op, std::shared_ptr<const Query::Node> l,
                                          std::shared_ptr<const Query::Node> r) {
    auto n = std::make_shared<Query::Node>();
    n->op = op;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  // Because each operand is a whole And, "a or b and c" groups as a or (b and c). The loop joins
  // to the left, so "a or b or c" becomes (a or b) or c.
  std::shared_ptr<const Query::Node> Or() {
    auto l = And();
    while (l && IsWord("or")) {
      Next();
      auto r = And();
      if (!r) return nullptr;
      l = Join(Query::Node::Op::kOr, l, r);
    }
    return l;
  }

  std::shared_ptr<const Query::Node> And() {
    auto l = Primary();
    while (l && IsWord("and")) {
      Next();
      auto r = Primary();
      if (!r) return nullptr;
      l = Join(Query::Node::Op::kAnd, l, r);
    }
    return l;
  }

  std::shared_ptr<const Query::Node> Primary() {
    if (Peek().kind == Tok::kOpen) {
      Next();
      auto n = Or();
      if (!n) return nullptr;
      if (Peek().kind != Tok::kClose) return Fail("missing )");
      Next();
      return n;
    }
    return TermNode();
  }

  std::shared_ptr<const Query::Node> Leaf(Term t) {
    auto n = std::make_shared<Query::Node>();
    n->term = std::move(t);
    return n;
  }

  // Parses a single comparison. A leading string can only be the "'x' in collection" form; the
  // other terms begin with a word.
  std::shared_ptr<const Query::Node> TermNode() {
    const Token& first = Peek();
    if (first.kind == Tok::kString) {
      std::string value = Next().text;
      if (!IsWord("in")) return Fail("expected in");
      Next();
      if (IsWord("parents")) {
        Next();
        // The id goes through the caller's resolver once, at parse time, so Eval compares plain
        // ids. With an empty resolver the id is used as written.
        return Leaf(Term{.field = Field::kInParents, .text = resolve_ ? resolve_(value) : value});
      }
      // Only the literal 'me' is accepted for owners; an address there ends in "unknown
      // collection".
      if (IsWord("owners") && value == "me") {
        Next();
        return Leaf(Term{.field = Field::kMeInOwners});
      }
      return Fail("unknown collection");
    }
    if (first.kind != Tok::kWord) return Fail("unknown term");
    std::string word = first.text;
    static const std::map<std::string, Field, std::less<>> kBools = {
        {"trashed", Field::kTrashed}, {"sharedWithMe", Field::kSharedWithMe}, {"starred", Field::kStarred}};
    if (auto b = kBools.find(word); b != kBools.end()) {
      Next();
      if (Peek().kind != Tok::kOp || Peek().text != "=") return Fail("expected =");
      Next();
      if (!IsWord("true") && !IsWord("false")) return Fail("expected true or false");
      bool flag = Next().text == "true";
      return Leaf(Term{.field = b->second, .flag = flag});
    }
    if (word == "name" || word == "mimeType" || word == "modifiedTime") {
      Next();
      if (Peek().kind != Tok::kOp) return Fail("expected an operator");
      std::string op = Next().text;
      if (Peek().kind != Tok::kString) return Fail("expected a quoted value");
      // Saved before the value is consumed, because a bad time is noticed only afterwards and Fail
      // would report the offset of the token after it.
      std::size_t value_at = Peek().at;
      std::string value = Next().text;
      if (word == "name" && op == "=") return Leaf(Term{.field = Field::kName, .text = value});
      if (word == "mimeType" && (op == "=" || op == "!="))
        return Leaf(Term{.field = op == "=" ? Field::kMimeEq : Field::kMimeNe, .text = value});
      if (word == "modifiedTime" && (op == ">=" || op == "<=")) {
        // Tries a time without a zone first, such as 2024-03-05T14:07:09, then RFC 3339 for one
        // with a zone, such as 2024-03-05T14:07:09Z.
        auto t = time::Parse("2006-01-02T15:04:05", value);
        if (!t) t = time::Parse(time::kRFC3339, value);
        if (!t) {
          *error_ = strfmt::Sprintf("bad time at byte %d", value_at);
          return nullptr;
        }
        return Leaf(Term{.field = op == ">=" ? Field::kModGe : Field::kModLe, .when = *t});
      }
      return Fail("operator not allowed");
    }
    return Fail("unknown term");
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  const std::function<std::string(std::string)>& resolve_;
  std::string* error_;
};

}  // namespace

// A Query without a tree matches every item. ParseQuery never returns one, since it rejects empty
// text.
bool Query::Matches(const ItemFacts& item) const { return root_ ? Eval(*root_, item) : true; }

// On failure returns nothing and leaves a message in *error, which must not be null. The clearing
// comes first because Fail writes only into an empty string.
std::optional<Query> ParseQuery(std::string_view q, const std::function<std::string(std::string)>& resolve_id,
                                std::string* error) {
  error->clear();
  std::vector<Token> toks;
  if (!Tokenize(q, toks, error)) return std::nullopt;
  Query out;
  // Only the end marker is there, so q was empty or all spaces.
  if (toks.size() == 1) {
    *error = "empty query at byte 0";
    return std::nullopt;
  }
  Parser p(std::move(toks), resolve_id, error);
  out.root_ = p.Parse();
  if (!out.root_) return std::nullopt;
  return out;
}

namespace {

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// list := item (',' item)* ;
// item := '*' | name ('/' name)* ('/' '*' | ['(' list ')'])
bool ParseFieldList(std::string_view s, std::size_t& i, FieldSelection& into, bool nested, std::string* error) {
  // Each round reads one item and merges it into the tree, so "a(b),a(c)" gives the same node as
  // "a(b,c)". A trailing comma fails, because the next round finds no name.
  for (;;) {
    if (i < s.size() && s[i] == '*') {
      into.star = true;
      ++i;
    } else {
      std::vector<std::string> path;
      bool star_below = false;  // "a/*": everything of a
      for (;;) {
        std::size_t j = i;
        while (j < s.size() && IsNameChar(s[j])) ++j;
        if (j == i) {
          *error = strfmt::Sprintf("expected a field name at byte %d", i);
          return false;
        }
        path.emplace_back(s.substr(i, j - i));
        i = j;
        if (i < s.size() && s[i] == '/') {
          ++i;
          if (i < s.size() && s[i] == '*') {
            ++i;
            star_below = true;
            break;
          }
          continue;
        }
        break;
      }
      FieldSelection* node = &into;
      // Walks down the path, creating nodes as needed: "a/b(c)" puts c under b under a. The marks
      // and the nested list below then apply to the last name only.
      for (const auto& name : path) node = &node->names[name];
      if (star_below) {
        node->star = true;
      } else if (i < s.size() && s[i] == '(') {
        ++i;
        // The nested call stops at its ")" without consuming it, so that this level can check it
        // and step over it.
        if (!ParseFieldList(s, i, *node, true, error)) return false;
        if (i >= s.size() || s[i] != ')') {
          *error = strfmt::Sprintf("missing ) at byte %d", i);
          return false;
        }
        ++i;
      } else {
        node->whole = true;
      }
    }
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    // A ")" ends the list only when nested; at the top level it is an unexpected character.
    if (i == s.size() || (nested && s[i] == ')')) return true;
    *error = strfmt::Sprintf("unexpected character at byte %d", i);
    return false;
  }
}

using Schema = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Maps each kind of record to its fields and each field to what lies below it: "" for a plain
// value, "*" for an object whose names are not checked, otherwise the kind to continue with. A
// field missing here is refused by CheckFields, so a new answer field must be added to the table
// too.
const Schema& Schemas() {
  static const Schema s = [] {
    Schema m;
    auto leaves = [](std::initializer_list<const char*> names, std::map<std::string, std::string, std::less<>> more) {
      for (const char* n : names) more.emplace(n, "");
      return more;
    };
    m["File"] = leaves(
        {"kind", "id", "name", "mimeType", "description", "starred", "trashed", "explicitlyTrashed", "parents",
         "spaces", "version", "webContentLink", "webViewLink", "iconLink", "hasThumbnail", "thumbnailLink",
         "thumbnailVersion", "viewedByMe", "viewedByMeTime", "createdTime", "modifiedTime", "modifiedByMeTime",
         "modifiedByMe", "sharedWithMeTime", "shared", "ownedByMe", "viewersCanCopyContent",
         "copyRequiresWriterPermission", "writersCanShare", "permissionIds", "hasAugmentedPermissions",
         "folderColorRgb", "originalFilename", "fullFileExtension", "fileExtension", "md5Checksum", "sha1Checksum",
         "sha256Checksum", "size", "quotaBytesUsed", "headRevisionId", "isAppAuthorized", "resourceKey", "driveId",
         "teamDriveId", "trashedTime"},
        {{"owners", "User"},
         {"lastModifyingUser", "User"},
         {"sharingUser", "User"},
         {"trashingUser", "User"},
         {"permissions", "Permission"},
         {"shortcutDetails", "ShortcutDetails"},
         {"properties", "*"},
         {"appProperties", "*"},
         {"exportLinks", "*"},
         {"capabilities", "*"},
         {"contentHints", "*"},
         {"imageMediaMetadata", "*"},
         {"videoMediaMetadata", "*"},
         {"contentRestrictions", "*"},
         {"linkShareMetadata", "*"},
         {"labelInfo", "*"}});
    m["User"] = leaves({"kind", "displayName", "photoLink", "me", "permissionId", "emailAddress"}, {});
    m["ShortcutDetails"] = leaves({"targetId", "targetMimeType", "targetResourceKey"}, {});
    m["Permission"] = leaves({"kind", "id", "type", "emailAddress", "domain", "role", "view", "allowFileDiscovery",
                              "displayName", "photoLink", "expirationTime", "deleted", "pendingOwner"},
                             {{"permissionDetails", "*"}, {"teamDrivePermissionDetails", "*"}});
    m["FileList"] = leaves({"kind", "nextPageToken", "incompleteSearch"}, {{"files", "File"}});
    m["About"] = leaves({"kind", "maxUploadSize", "appInstalled", "canCreateDrives", "canCreateTeamDrives"},
                        {{"user", "User"},
                         {"storageQuota", "StorageQuota"},
                         {"importFormats", "*"},
                         {"exportFormats", "*"},
                         {"maxImportSizes", "*"},
                         {"folderColorPalette", "*"},
                         {"driveThemes", "*"},
                         {"teamDriveThemes", "*"}});
    m["ChangeList"] = leaves({"kind", "nextPageToken", "newStartPageToken"}, {{"changes", "Change"}});
    m["Change"] = leaves({"kind", "changeType", "time", "removed", "fileId", "driveId", "teamDriveId"},
                         {{"file", "File"}, {"drive", "Drive"}});
    m["StartPageToken"] = leaves({"kind", "startPageToken"}, {});
    m["PermissionList"] = leaves({"kind", "nextPageToken"}, {{"permissions", "Permission"}});
    m["Label"] = leaves({"kind", "id", "revisionId"}, {{"fields", "*"}});
    m["LabelList"] = leaves({"kind", "nextPageToken"}, {{"labels", "Label"}});
    m["StorageQuota"] = leaves({"limit", "usage", "usageInDrive", "usageInDriveTrash"}, {});
    m["Drive"] = leaves({"kind", "id", "name", "themeId", "colorRgb", "backgroundImageLink", "createdTime", "hidden",
                         "orgUnitId"},
                        {{"capabilities", "*"}, {"restrictions", "*"}, {"backgroundImageFile", "*"}});
    m["DriveList"] = leaves({"kind", "nextPageToken"}, {{"drives", "Drive"}});
    m["FileV2"] = leaves({"kind", "id", "title", "mimeType", "downloadUrl", "fileSize", "md5Checksum",
                          "modifiedDate", "createdDate", "originalFilename", "webContentLink", "alternateLink"},
                         {{"parents", "*"}, {"labels", "*"}, {"exportLinks", "*"}});
    return m;
  }();
  return s;
}

// Returns the path of the first unknown name, or "" when all are known. Names are visited in the
// order of sel.names, not that of the request. For kind FileList, "files(id,nme)" descends from
// files into File and returns "files/nme".
std::string Check(const FieldSelection& sel, std::string_view kind, const std::string& prefix) {
  if (kind == "*") return "";
  auto schema = Schemas().find(kind);
  if (schema == Schemas().end()) return "";
  for (const auto& [name, sub] : sel.names) {
    auto f = schema->second.find(name);
    if (f == schema->second.end()) return prefix + name;
    if (f->second.empty() && sub.star) return prefix + name + "/*";
    if (sub.names.empty()) continue;
    if (f->second.empty()) return prefix + name + "/" + sub.names.begin()->first;
    if (auto bad = Check(sub, f->second, prefix + name + "/"); !bad.empty()) return bad;
  }
  return "";
}

}  // namespace

std::optional<FieldSelection> ParseFields(std::string_view text, std::string* error) {
  error->clear();
  FieldSelection sel;
  std::size_t i = 0;
  if (!ParseFieldList(text, i, sel, false, error)) return std::nullopt;
  return sel;
}

std::string CheckFields(const FieldSelection& sel, std::string_view kind) { return Check(sel, kind, ""); }

// Gives the kind to use one level down. An unknown kind yields "*", and since "*" is itself no key
// of the table, everything below an unchecked object stays unchecked. The result "" covers both a
// plain value and an unknown field.
std::string FieldKind(std::string_view kind, std::string_view field) {
  auto schema = Schemas().find(kind);
  if (schema == Schemas().end()) return "*";
  auto f = schema->second.find(field);
  return f == schema->second.end() ? "" : f->second;
}

namespace {

std::optional<int64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: trailing characters, overflow and negative values all fail.
  // The sign test is needed because from_chars accepts a leading minus.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

// Yields inclusive offsets within the content. An empty result has two meanings, told apart by
// *unsatisfiable: true for a well-formed range that selects no byte, false for a header that is
// malformed or names several ranges.
std::optional<ByteRange> ParseRange(std::string_view header, int64_t size, bool* unsatisfiable) {
  *unsatisfiable = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {
    auto n = Number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix range counts from the end: "bytes=-500" of 1000 bytes gives 500 to 999. If the
    // content is shorter than the suffix, all of it is taken.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = Number(a);
  if (!first) return std::nullopt;
  // An open end borrows the first offset for now, so that it passes the order check; the real end
  // is set once first is known to lie inside the content. "bytes=200-" of 1000 bytes becomes 200
  // to 999.
  std::optional<int64_t> last = b.empty() ? std::optional<int64_t>(*first) : Number(b);
  if (!last || *last < *first) return std::nullopt;
  if (*first >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  if (b.empty()) last = size - 1;
  r.first = *first;
  // An end past the content is cut back rather than refused: "bytes=900-2000" of 1000 bytes gives
  // 900 to 999.
  r.last = std::min(*last, size - 1);
  return r;
}

// Reads the range a resumable chunk declares. Parts given as "*" leave the members of ChunkRange
// at their defaults, so callers must allow for an unknown total and for a header without a range.
std::optional<ChunkRange> ParseContentRange(std::string_view header) {
  if (!header.starts_with("bytes ")) return std::nullopt;
  std::string_view spec = header.substr(6);
  auto slash = spec.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = spec.substr(0, slash), total = spec.substr(slash + 1);
  ChunkRange c;
  if (total != "*") {
    auto t = Number(total);
    if (!t) return std::nullopt;
    c.total = *t;
  }
  if (range == "*") return c;
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = Number(range.substr(0, dash)), b = Number(range.substr(dash + 1));
  if (!a || !b || *b < *a) return std::nullopt;
  // Offsets are inclusive, so the last one must stay below a known total: "bytes 0-99/100" passes
  // and "bytes 0-100/100" does not.
  if (c.total >= 0 && *b >= c.total) return std::nullopt;
  c.first = *a;
  c.last = *b;
  return c;
}

}  // namespace ferrow::testing::drivequery
