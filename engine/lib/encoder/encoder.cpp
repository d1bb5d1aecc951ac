#include "lib/encoder/encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"

namespace ferrow::lib::encoder {
namespace {

constexpr char32_t kQuote = 0x201B;       // ‛ escapes a look-alike
constexpr char32_t kNulPicture = 0x2400;  // ␀ stands for NUL, always
constexpr char32_t kFullwidthOffset = 0xFEE0;
constexpr char32_t kPictureOffset = 0x2400;
constexpr char32_t kDelPicture = 0x2421;
constexpr char32_t kSpacePicture = 0x2420;
constexpr char32_t kFullwidthPeriod = '.' + kFullwidthOffset;
constexpr char32_t kFullwidthTilde = '~' + kFullwidthOffset;

// The classes that act anywhere in a name, per ASCII byte: which bits
// replace it and by what.
struct ByteTable {
  std::array<uint64_t, 128> mask{};
  std::array<char32_t, 128> repl{};

  void Add(MultiEncoder cls, unsigned char c, char32_t r) {
    mask[c] |= cls.Bits();
    repl[c] = r;
  }
  void Fullwidth(MultiEncoder cls, std::string_view chars) {
    for (char c : chars) Add(cls, static_cast<unsigned char>(c), static_cast<unsigned char>(c) + kFullwidthOffset);
  }

  ByteTable() {
    Fullwidth(Slash, "/");
    Fullwidth(LtGt, "<>");
    Fullwidth(DoubleQuote, "\"");
    Fullwidth(SingleQuote, "'");
    Fullwidth(BackQuote, "`");
    Fullwidth(Dollar, "$");
    Fullwidth(Colon, ":");
    Fullwidth(Question, "?");
    Fullwidth(Asterisk, "*");
    Fullwidth(Pipe, "|");
    Fullwidth(Hash, "#");
    Fullwidth(Percent, "%");
    Fullwidth(BackSlash, "\\");
    Add(CrLf, '\r', '\r' + kPictureOffset);
    Add(CrLf, '\n', '\n' + kPictureOffset);
    Add(Del, 0x7F, kDelPicture);
    for (unsigned char c = 0x01; c <= 0x1F; ++c) Add(Ctl, c, c + kPictureOffset);
    Fullwidth(SquareBracket, "[]");
    Fullwidth(Semicolon, ";");
    Fullwidth(Exclamation, "!");
  }
};

const ByteTable& Table() {
  static const ByteTable table;
  return table;
}

// The byte that replacement r stands for under bits, or -1.
int Original(char32_t r, uint64_t bits) {
  char32_t c;
  if (r >= 0xFF01 && r <= 0xFF5E) {
    c = r - kFullwidthOffset;
  } else if (r >= 0x2401 && r <= 0x241F) {
    c = r - kPictureOffset;
  } else if (r == kDelPicture) {
    c = 0x7F;
  } else {
    return -1;
  }
  const ByteTable& t = Table();
  if ((t.mask[c] & bits) == 0 || t.repl[c] != r) return -1;
  return static_cast<int>(c);
}

// A class that acts only on the first or the last character.
struct EdgeRule {
  MultiEncoder bit;
  // The replacement of c, or 0 when this rule does not cover c.
  char32_t (*replace)(char32_t c);
};

char32_t SpaceRule(char32_t c) { return c == ' ' ? kSpacePicture : 0; }
char32_t PeriodRule(char32_t c) { return c == '.' ? kFullwidthPeriod : 0; }
char32_t TildeRule(char32_t c) { return c == '~' ? kFullwidthTilde : 0; }
char32_t CrLfHtVtRule(char32_t c) { return (c == '\t' || c == '\n' || c == '\v' || c == '\r') ? c + kPictureOffset : 0; }

const std::array<EdgeRule, 4> kLeftRules{{{LeftSpace, SpaceRule},
                                              {LeftPeriod, PeriodRule},
                                              {LeftTilde, TildeRule},
                                              {LeftCrLfHtVt, CrLfHtVtRule}}};
const std::array<EdgeRule, 3> kRightRules{{{RightSpace, SpaceRule},
                                               {RightPeriod, PeriodRule},
                                               {RightCrLfHtVt, CrLfHtVtRule}}};

// The character that replacement r stands for under rule, or 0.
char32_t EdgeOriginal(const EdgeRule& rule, char32_t r) {
  if (r < 0x80) return 0;  // every replacement is beyond ASCII
  for (char32_t c : {U' ', U'.', U'~', U'\t', U'\n', U'\v', U'\r'}) {
    if (rule.replace(c) == r) return c;
  }
  return 0;
}

struct Rune {
  char32_t r;
  std::size_t size;
  bool invalid;  // a byte that is not part of valid UTF-8
};

Rune First(std::string_view s) {
  if (!s.empty() && static_cast<unsigned char>(s[0]) < 0x80) return {static_cast<char32_t>(s[0]), 1, false};
  auto [r, n] = utf8::DecodeRune(s);
  return {r, n, r == utf8::kRuneError && n == 1};
}

Rune Last(std::string_view s) {
  std::size_t start = s.size() - 1;
  std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune rune = First(s.substr(start));
  if (start + rune.size != s.size()) return {utf8::kRuneError, 1, true};
  return rune;
}

void AppendHexByte(std::string& out, unsigned char b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Quoted(char32_t r) {
  std::string s;
  utf8::AppendRune(s, kQuote);
  utf8::AppendRune(s, r);
  return s;
}

std::string RuneText(char32_t r) {
  std::string s;
  utf8::AppendRune(s, r);
  return s;
}

// The end of the run of ASCII bytes of s that starts at i.
std::size_t AsciiRunEnd(std::string_view s, std::size_t i) {
  for (uint64_t word; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The bytes that end a run of plain ASCII under bits: NUL, every byte beyond
// ASCII, and the ASCII bytes that a class in bits replaces. Kept per thread
// for the last bits asked for (a program mostly uses one encoding at a time).
const std::array<bool, 256>& RunStops(uint64_t bits) {
  struct Stops {
    bool ready = false;
    uint64_t bits = 0;
    std::array<bool, 256> stop{};
  };
  thread_local Stops stops;
  if (!stops.ready || stops.bits != bits) {
    const ByteTable& t = Table();
    for (int c = 0; c < 256; ++c) stops.stop[c] = c == 0 || c >= 0x80 || (t.mask[c] & bits) != 0;
    stops.bits = bits;
    stops.ready = true;
  }
  return stops.stop;
}

using LoneQuotes = std::vector<std::size_t>;

// Encodes the characters between prefix and suffix into out; with out null
// it only reports whether anything would change. The quotes at the offsets
// lone gives (in the name, of which s starts at offset base) are written
// alone.
bool EncodeBody(std::string_view s, uint64_t bits, std::string* out, bool asciiRuns,
                const LoneQuotes* lone = nullptr, std::size_t base = 0) {
  const ByteTable& t = Table();
  const bool invalid_utf8 = (bits & InvalidUtf8.Bits()) != 0;
  for (std::size_t i = 0; i < s.size();) {
    // A run of ASCII that no class replaces is kept as it is, whole.
    const std::size_t plain = i;
    if (asciiRuns) {
      const std::array<bool, 256>& stop = RunStops(bits);
      const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
      // Eight bytes at a time while none of them stops the run.
      while (i + 8 <= s.size()) {
        const unsigned char* b = bytes + i;
        if ((stop[b[0]] | stop[b[1]] | stop[b[2]] | stop[b[3]] | stop[b[4]] | stop[b[5]] | stop[b[6]] | stop[b[7]]) != 0) {
          break;
        }
        i += 8;
      }
      while (i < s.size() && !stop[bytes[i]]) ++i;
    }
    if (out && i > plain) out->append(s.substr(plain, i - plain));
    if (i == s.size()) break;
    Rune rune = First(s.substr(i));
    std::string_view raw = s.substr(i, rune.size);
    const std::size_t at = base + i;
    i += rune.size;
    if (rune.invalid) {
      if (!invalid_utf8) {
        if (out) *out += raw;
        continue;
      }
      if (!out) return true;
      utf8::AppendRune(*out, kQuote);
      AppendHexByte(*out, static_cast<unsigned char>(raw[0]));
    } else if (rune.r == 0) {
      if (!out) return true;
      utf8::AppendRune(*out, kNulPicture);
    } else if (rune.r == kQuote || rune.r == kNulPicture) {
      if (!out) return true;
      if (rune.r != kQuote || lone == nullptr || !std::binary_search(lone->begin(), lone->end(), at)) {
        utf8::AppendRune(*out, kQuote);
      }
      *out += raw;
    } else if (rune.r < 128 && (t.mask[rune.r] & bits) != 0) {
      if (!out) return true;
      utf8::AppendRune(*out, t.repl[rune.r]);
    } else if (Original(rune.r, bits) >= 0) {
      if (!out) return true;
      utf8::AppendRune(*out, kQuote);
      *out += raw;
    } else if (out) {
      *out += raw;
    }
  }
  return false;
}

bool NeedsDecode(std::string_view s, uint64_t bits, bool asciiRuns) {
  for (std::size_t i = 0; i < s.size();) {
    // Every replacement and the quote are beyond ASCII.
    if (asciiRuns && static_cast<unsigned char>(s[i]) < 0x80) {
      i = AsciiRunEnd(s, i);
      continue;
    }
    Rune rune = First(s.substr(i));
    i += rune.size;
    if (rune.invalid) continue;
    if (rune.r == kQuote || rune.r == kNulPicture || Original(rune.r, bits) >= 0) return true;
  }
  return false;
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Decodes the characters between prefix and suffix into out. With lone
// given, only a byte of 0x80 or more in upper-case digits is an escape, as
// Encode writes one, and the offsets in out of the quotes that escape
// nothing are added to lone.
void DecodeBody(std::string_view s, uint64_t bits, std::string& out, bool asciiRuns, LoneQuotes* lone = nullptr) {
  const bool invalid_utf8 = (bits & InvalidUtf8.Bits()) != 0;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    if (asciiRuns && !pending) {
      // A run of ASCII holds nothing to decode.
      const std::size_t plain = i;
      i = AsciiRunEnd(s, i);
      out.append(s.substr(plain, i - plain));
      if (i == s.size()) break;
    }
    Rune rune = First(s.substr(i));
    std::string_view raw = s.substr(i, rune.size);
    if (!rune.invalid && rune.r == kQuote) {
      if (pending) utf8::AppendRune(out, kQuote);
      pending = !pending;
      i += rune.size;
      continue;
    }
    int orig = rune.invalid ? -1 : (rune.r == kNulPicture ? 0 : Original(rune.r, bits));
    if (orig >= 0) {
      if (pending) {
        out += raw;
      } else {
        out += static_cast<char>(orig);
      }
      pending = false;
      i += rune.size;
      continue;
    }
    if (pending) {
      pending = false;
      if (invalid_utf8 && i + 1 < s.size()) {
        int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
        const bool escape = lone == nullptr || (IsUpperHex(s[i]) && IsUpperHex(s[i + 1]) && hi >= 8);
        if (hi >= 0 && lo >= 0 && escape) {
          out += static_cast<char>(hi << 4 | lo);
          i += 2;
          continue;
        }
      }
      if (lone) lone->push_back(out.size());
      utf8::AppendRune(out, kQuote);
    }
    out += raw;
    i += rune.size;
  }
  if (pending) {
    if (lone) lone->push_back(out.size());
    utf8::AppendRune(out, kQuote);
  }
}

// The run of quote characters that ends s, counted.
std::size_t TrailingQuotes(std::string_view s) {
  std::string quote = RuneText(kQuote);
  std::size_t n = 0;
  while (s.size() >= quote.size() * (n + 1) && s.substr(s.size() - quote.size() * (n + 1), quote.size()) == quote) ++n;
  return n;
}

const std::string& DoublePeriod() {
  static const std::string s = RuneText(kFullwidthPeriod) + RuneText(kFullwidthPeriod);
  return s;
}
const std::string& PeriodQuotedPeriod() {
  static const std::string s = RuneText(kFullwidthPeriod) + Quoted(kFullwidthPeriod);
  return s;
}
const std::string& QuotedPeriodPeriod() {
  static const std::string s = Quoted(kFullwidthPeriod) + RuneText(kFullwidthPeriod);
  return s;
}

// A name that the period rule of one end reads as one the whole-name rule
// writes, and what the conversions read it as: the name with a lone quote
// (at offset lone) before the fullwidth period of that end.
struct OneEndForm {
  std::string stored, decoded;
  std::size_t lone;
};

// The two names of that kind under bits: none unless bits has Dot and the
// period rule of exactly one end.
std::span<const OneEndForm> OneEndForms(uint64_t bits) {
  static const std::string p = RuneText(kFullwidthPeriod), q = RuneText(kQuote);
  static const std::array<OneEndForm, 2> right{{{"." + p, "." + q + p, 1}, {p + q + p, p + q + p, p.size()}}};
  static const std::array<OneEndForm, 2> left{{{p + ".", q + p + ".", 0}, {q + p + p, q + p + p, 0}}};
  if ((bits & Dot.Bits()) == 0) return {};
  const bool l = (bits & LeftPeriod.Bits()) != 0, r = (bits & RightPeriod.Bits()) != 0;
  if (l == r) return {};
  return r ? std::span<const OneEndForm>(right) : std::span<const OneEndForm>(left);
}

// Whether every encoding reads each lone quote of decoded alone where it
// stands, whatever its classes: a quote at the end, or before a character
// that no class replaces or puts in there, that is not ‛ or ␀ and that
// does not start an escaped byte. The lone quotes of the names OneEndForms
// reads are held by the rule that reads them (and where it is not, by no
// other one).
bool LoneEverywhere(std::string_view decoded, const LoneQuotes& lone) {
  if (lone.size() == 1) {
    for (uint64_t side : {LeftPeriod.Bits(), RightPeriod.Bits()}) {
      for (const OneEndForm& f : OneEndForms(Dot.Bits() | side)) {
        if (decoded == f.decoded && lone.front() == f.lone) return true;
      }
    }
  }
  constexpr uint64_t kEveryClass = (1ULL << 29) - 2;  // every named class but Raw
  static const std::size_t quoteSize = RuneText(kQuote).size();
  for (std::size_t at : lone) {
    const std::string_view rest = decoded.substr(at + quoteSize);
    if (rest.empty()) continue;
    const Rune c = First(rest);
    if (c.invalid || c.r == 0 || c.r == kQuote || c.r == kNulPicture) return false;
    if (c.r < 0x80 && Table().mask[c.r] != 0) return false;
    if (Original(c.r, kEveryClass) >= 0) return false;
    // The classes of the ends.
    const bool last = c.size == rest.size();
    if (last && (c.r == ' ' || c.r == '.' || c.r == kSpacePicture || c.r == kFullwidthPeriod)) return false;
    if (at == 0 && (c.r == kSpacePicture || c.r == kFullwidthPeriod || c.r == kFullwidthTilde)) return false;
    if (rest.size() >= 2 && IsUpperHex(rest[0]) && IsUpperHex(rest[1]) && HexValue(rest[0]) >= 8) return false;
  }
  return true;
}

bool IsExactly(uint64_t bits, MultiEncoder e) { return bits == e.Bits(); }

bool IsStandard(const Encoder& enc) {
  const auto* m = dynamic_cast<const MultiEncoder*>(&enc);
  return m != nullptr && *m == Standard;
}

// The name tables, filled once.
struct NameTables {
  std::map<std::string, uint64_t, std::less<>> by_name;
  std::map<uint64_t, std::string> by_value;
  std::string valid;

  NameTables() {
    const std::pair<std::string_view, MultiEncoder> names[] = {
        {"None", None},
        {"Raw", Raw},
        {"Slash", Slash},
        {"LtGt", LtGt},
        {"DoubleQuote", DoubleQuote},
        {"SingleQuote", SingleQuote},
        {"BackQuote", BackQuote},
        {"Dollar", Dollar},
        {"Colon", Colon},
        {"Question", Question},
        {"Asterisk", Asterisk},
        {"Pipe", Pipe},
        {"Hash", Hash},
        {"Percent", Percent},
        {"BackSlash", BackSlash},
        {"CrLf", CrLf},
        {"Del", Del},
        {"Ctl", Ctl},
        {"LeftSpace", LeftSpace},
        {"LeftPeriod", LeftPeriod},
        {"LeftTilde", LeftTilde},
        {"LeftCrLfHtVt", LeftCrLfHtVt},
        {"RightSpace", RightSpace},
        {"RightPeriod", RightPeriod},
        {"RightCrLfHtVt", RightCrLfHtVt},
        {"InvalidUtf8", InvalidUtf8},
        {"Dot", Dot},
        {"SquareBracket", SquareBracket},
        {"Semicolon", Semicolon},
        {"Exclamation", Exclamation},
    };
    for (const auto& [name, value] : names) {
      by_name.emplace(std::string(name), value.Bits());
      by_value.emplace(value.Bits(), std::string(name));  // keeps the first name
    }
    for (const auto& [name, value] : by_name) {
      if (!valid.empty()) valid += ", ";
      valid += name;
    }
  }
};

const NameTables& Names() {
  static const NameTables tables;
  return tables;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Reads an unsigned 64-bit number with an optional base prefix (0x, 0o, 0b,
// or a leading 0 for octal) and underscores between digits.
bool ParseUint(std::string_view s, uint64_t& out) {
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    if (prefixed) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  bool last_digit = prefixed;  // an underscore may follow the prefix
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (!last_digit) return false;
      last_digit = false;
      continue;
    }
    int d = HexValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
    last_digit = true;
    any = true;
  }
  if (!any || !last_digit) return false;
  out = v;
  return true;
}

}  // namespace

std::string MultiEncoder::Encode(std::string in) const { return encode(std::move(in), true); }
std::string MultiEncoder::Decode(std::string in) const { return decode(std::move(in), true); }

std::string MultiEncoder::encode(std::string in, bool asciiRuns, const LoneQuotes* lone) const {
  if (IsExactly(bits_, Raw) || in.empty()) return in;
  if (lone != nullptr && lone->empty()) lone = nullptr;
  if (Has(Dot)) {
    static const std::string kOne = RuneText(kFullwidthPeriod);
    static const std::string kTwo = kOne + kOne;
    if (in == ".") return kOne;
    if (in == "..") return kTwo;
    if (in == kOne) return Quoted(kFullwidthPeriod);
    if (in == kTwo) return Quoted(kFullwidthPeriod) + Quoted(kFullwidthPeriod);
    if (lone != nullptr && lone->size() == 1) {
      for (const OneEndForm& f : OneEndForms(bits_)) {
        if (in == f.decoded && lone->front() == f.lone) return f.stored;
      }
    }
  }
  std::string_view rest = in;
  std::string prefix, suffix;
  auto edge = [&](const auto& rules, Rune rune, std::string& out) {
    if (rune.invalid) return false;
    // Of ASCII only these are replaced at an edge; every replacement is
    // beyond ASCII.
    if (rune.r < 0x80 && std::string_view(" .~\t\n\v\r").find(static_cast<char>(rune.r)) == std::string_view::npos) {
      return false;
    }
    for (const EdgeRule& rule : rules) {
      if (!Has(rule.bit)) continue;
      if (char32_t r = rule.replace(rune.r)) {
        out = RuneText(r);
        return true;
      }
      if (EdgeOriginal(rule, rune.r) != 0) {
        out = Quoted(rune.r);
        return true;
      }
    }
    return false;
  };
  std::size_t base = 0;  // where rest starts in the name
  if (Rune first = First(rest); edge(kLeftRules, first, prefix)) {
    rest.remove_prefix(first.size);
    base = first.size;
  }
  if (!rest.empty()) {
    if (Rune last = Last(rest); edge(kRightRules, last, suffix)) rest.remove_suffix(last.size);
  }
  if (prefix.empty() && suffix.empty() && !EncodeBody(rest, bits_, nullptr, asciiRuns)) return in;
  std::string out;
  out.reserve(prefix.size() + rest.size() + suffix.size() + 8);
  out += prefix;
  EncodeBody(rest, bits_, &out, asciiRuns, lone, base);
  out += suffix;
  // With only one of the period rules, ".．" or "．." would come out as the
  // encoded "..": quote the genuine look-alike so that Decode can tell.
  if (Has(Dot) && out == DoublePeriod()) {
    return Has(LeftPeriod) ? PeriodQuotedPeriod() : QuotedPeriodPeriod();
  }
  return out;
}

std::string MultiEncoder::decode(std::string in, bool asciiRuns, LoneQuotes* lone) const {
  if (IsExactly(bits_, Raw)) return in;
  if (Has(Dot)) {
    static const std::string kOne = RuneText(kFullwidthPeriod);
    static const std::string kTwo = kOne + kOne;
    static const std::string kQuotedOne = Quoted(kFullwidthPeriod);
    if (in == kOne) return ".";
    if (in == kTwo) return "..";
    if (in == kQuotedOne) return kOne;
    if (in == kQuotedOne + kQuotedOne) return kTwo;
    // What encode writes for the names that the period rule of one end
    // would write as "．．".
    if (Has(LeftPeriod) && !Has(RightPeriod) && in == PeriodQuotedPeriod()) return ".．";
    if (Has(RightPeriod) && !Has(LeftPeriod) && in == QuotedPeriodPeriod()) return "．.";
    if (lone != nullptr) {
      for (const OneEndForm& f : OneEndForms(bits_)) {
        if (in == f.stored) {
          lone->push_back(f.lone);
          return f.decoded;
        }
      }
    }
  }
  std::string_view rest = in;
  std::string prefix, suffix;
  if (!rest.empty()) {
    Rune first = First(rest);
    for (const EdgeRule& rule : kLeftRules) {
      if (!Has(rule.bit) || first.invalid) continue;
      if (char32_t c = EdgeOriginal(rule, first.r)) {
        prefix = RuneText(c);
        rest.remove_prefix(first.size);
        break;
      }
      if (first.r == kQuote) {
        Rune second = First(rest.substr(first.size));
        if (!second.invalid && second.size > 0 && EdgeOriginal(rule, second.r) != 0) {
          prefix = RuneText(second.r);
          rest.remove_prefix(first.size + second.size);
          break;
        }
      }
    }
  }
  if (!rest.empty()) {
    Rune last = Last(rest);
    for (const EdgeRule& rule : kRightRules) {
      if (!Has(rule.bit) || last.invalid) continue;
      char32_t c = EdgeOriginal(rule, last.r);
      if (c == 0) continue;
      rest.remove_suffix(last.size);
      // Encoding writes every genuine quote as a pair, so only an odd run of
      // quotes before the last character ends in an escape of it.
      if (TrailingQuotes(rest) % 2 == 1) {
        suffix = RuneText(last.r);
        rest.remove_suffix(RuneText(kQuote).size());
      } else {
        suffix = RuneText(c);
      }
      break;
    }
  }
  if (prefix.empty() && suffix.empty() && !NeedsDecode(rest, bits_, asciiRuns)) return in;
  std::string out;
  out.reserve(prefix.size() + rest.size() + suffix.size());
  out += prefix;
  DecodeBody(rest, bits_, out, asciiRuns, lone);
  out += suffix;
  return out;
}

std::string MultiEncoder::convert(const MultiEncoder& from, const MultiEncoder& to, std::string in) {
  LoneQuotes lone;
  std::string decoded = from.decode(std::move(in), true, &lone);
  if (lone.empty()) return to.encode(std::move(decoded), true);
  // Kept where every encoding holds them and `to` reads them back as they
  // were; otherwise the name is written with every quote doubled.
  if (LoneEverywhere(decoded, lone)) {
    std::string out = to.encode(decoded, true, &lone);
    LoneQuotes back;
    if (to.decode(out, true, &back) == decoded && back == lone) return out;
  }
  return to.encode(std::move(decoded), true);
}

bool HoldsStandardPath(const Encoder& enc, std::string_view path) {
  static const std::string kQuoteText = RuneText(kQuote);
  if (IsStandard(enc) || path.find(kQuoteText) == std::string_view::npos) return true;
  for (std::string_view seg : strfmt::Split(path, "/")) {
    if (seg.find(kQuoteText) == std::string_view::npos) continue;
    if (ToStandardName(enc, FromStandardName(enc, std::string(seg))) != seg) return false;
  }
  return true;
}

std::string FromStandardName(const Encoder& enc, std::string in) {
  if (IsStandard(enc)) return in;
  if (const auto* m = dynamic_cast<const MultiEncoder*>(&enc)) {
    return MultiEncoder::convert(Standard, *m, std::move(in));
  }
  return enc.Encode(Standard.Decode(std::move(in)));
}

std::string ToStandardName(const Encoder& enc, std::string in) {
  if (IsStandard(enc)) return in;
  if (const auto* m = dynamic_cast<const MultiEncoder*>(&enc)) {
    return MultiEncoder::convert(*m, Standard, std::move(in));
  }
  return Standard.Encode(enc.Decode(std::move(in)));
}

namespace {

template <class Fn>
std::string ConvertPath(const Encoder& enc, std::string in, Fn convert) {
  if (IsStandard(enc)) return in;
  std::string out;
  bool changed = false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = in.find('/', start);
    std::string_view seg = std::string_view(in).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string conv = convert(enc, std::string(seg));
    changed = changed || conv != seg;
    out += conv;
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return changed ? out : in;
}

}  // namespace

std::string FromStandardPath(const Encoder& enc, std::string in) {
  return ConvertPath(enc, std::move(in), FromStandardName);
}

std::string ToStandardPath(const Encoder& enc, std::string in) {
  return ConvertPath(enc, std::move(in), ToStandardName);
}

std::string MultiEncoder::FromStandardName(std::string in) const { return encoder::FromStandardName(*this, std::move(in)); }
std::string MultiEncoder::FromStandardPath(std::string in) const { return encoder::FromStandardPath(*this, std::move(in)); }
std::string MultiEncoder::ToStandardName(std::string in) const { return encoder::ToStandardName(*this, std::move(in)); }
std::string MultiEncoder::ToStandardPath(std::string in) const { return encoder::ToStandardPath(*this, std::move(in)); }

std::string ValidStrings() { return Names().valid; }

Error MultiEncoder::Set(std::string_view text) {
  const NameTables& names = Names();
  uint64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view part = TrimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (auto it = names.by_name.find(part); it != names.by_name.end()) {
      bits |= it->second;
    } else if (uint64_t v; ParseUint(part, v)) {
      bits |= v;
    } else {
      return errors::New("bad encoding %q: possible values are: %s", part, names.valid);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  bits_ = bits;
  return {};
}

std::string MultiEncoder::String() const {
  const NameTables& names = Names();
  if (auto it = names.by_value.find(bits_); it != names.by_value.end()) return it->second;
  std::string out;
  for (int i = 0; i < 64; ++i) {
    uint64_t bit = 1ULL << i;
    if ((bits_ & bit) == 0) continue;
    if (!out.empty()) out += ',';
    if (auto it = names.by_value.find(bit); it != names.by_value.end()) {
      out += it->second;
    } else {
      out += strfmt::Sprintf("0x%X", bit);
    }
  }
  return out;
}

Error MultiEncoder::Scan(std::istream& in) {
  std::string token;
  if (!(in >> token)) return errors::New("bad encoding %q: possible values are: %s", token, Names().valid);
  return Set(token);
}

}  // namespace ferrow::lib::encoder
