/*
 * Expands printf-style formats and operand lists into text appended to one output string. FormatTo
 * reads the flags, width, precision and verb into a Spec, picks the next argument and hands both
 * to FormatArg through a State, which holds a reference to the output and its own copy of the
 * Spec. FormatArg chooses by the argument's kind, and the State methods build the text and pad it.
 * Mistakes in a format are written into the output as "%!" notes, and the scan goes on where it
 * can. Arguments hold pointers and views into the caller's values, which must outlive the call.
 */
#include "base/strfmt/format.h"

#include <cxxabi.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/errors/errors.h"
#include "base/strfmt/utf8.h"

namespace ferrow::strfmt {

using utf8::AppendRune;
using utf8::DecodeRune;
using utf8::kRuneError;
using utf8::RuneCount;
using utf8::TruncateRunes;

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendHexByte(std::string& out, uint8_t b, bool upper = false) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  // High half first, with both digits kept: 0x0a gives "0a".
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 15]);
}

// Appends one character escaped for a quoted text.
void AppendEscaped(std::string& out, char32_t r, char quote, bool ascii_only) {
  // These two are printable, so they must be caught before the IsPrint test below lets them
  // through bare. The other kind of quote needs no escape.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x7f && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    AppendHexByte(out, static_cast<uint8_t>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 15]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 15]);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A length of 1 marks a byte that did not decode. A genuine U+FFFD in the text has the same
    // code but takes three bytes, and is handled as an ordinary character.
    if (r == kRuneError && n == 1) {
      out += "\\x";
      AppendHexByte(out, static_cast<uint8_t>(s[i]));
    } else {
      AppendEscaped(out, r, quote, ascii_only);
    }
    i += n;
  }
  out.push_back(quote);
  return out;
}

// Tells whether s can stand between backquotes, where no escapes exist. Control characters other
// than tab, a backquote, invalid bytes and U+FEFF rule it out; a line break counts as a control
// character.
bool CanBackquote(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    i += n;
    if (n > 1) {
      if (r == 0xfeff) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7f) return false;
  }
  return true;
}

// Text of v in the given base, without sign.
std::string Digits(uint64_t v, int base, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  // Base 2 is the longest case with 64 digits. The buffer fills from its end because division
  // yields the lowest digit first.
  char buf[65];
  int i = 65;
  // The body runs once even for zero, so 0 gives "0" and not an empty text.
  do {
    buf[--i] = digits[v % base];
    v /= base;
  } while (v != 0);
  return std::string(buf + i, buf + 65);
}

// Go's exponent form: at least two digits, with a sign.
void AppendExponent(std::string& out, char e, int exp) {
  out.push_back(e);
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
}

// The shortest text that reads back as v, in Go's %g form.
std::string ShortestG(double v, bool upper) {
  // signbit also catches negative zero, which a test for v < 0 would miss, so -0.0 gives "-0".
  if (std::signbit(v)) return "-" + ShortestG(-v, upper);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // sci is d[.ddd]e±XX
  std::size_t epos = sci.find('e');
  std::string mant(sci.substr(0, epos));
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // With the point removed, the value is digits[0] . rest times ten to exp, and the branches below
  // just place the point: 12.5 becomes "125" with exp 1.
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // Go switches to the exponent form below 1e-4 and from 1e6 on.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    AppendExponent(out, upper ? 'E' : 'e', exp);
    return out;
  }
  // Fixed form.
  if (exp < 0) {
    out = "0.";
    // For 0.00015 the digits are "15" and exp is -4, so three zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out = digits;
    // A whole number whose trailing zeros were dropped gets them back: 1200 has digits "12" and
    // exp 3, so two zeros are added.
    out.append(exp + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

// A C float conversion with a precision; its exponent form matches Go's.
std::string CFloat(double v, char verb, int prec) {
  // Holds the built format, such as "%.6f". Sixteen bytes are enough for any int precision.
  char fmtbuf[16];
  std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, verb);
  // The first call measures and the second writes. The string has n characters, and the
  // terminating zero lands on the string's own terminator, hence size() + 1.
  int n = std::snprintf(nullptr, 0, fmtbuf, v);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmtbuf, v);
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string QuoteRune(char32_t r) {
  // Surrogates and values above U+10FFFF are not characters, so the replacement character is
  // quoted in their place.
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = kRuneError;
  std::string out = "'";
  AppendEscaped(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (r == 0xad) return false;
  if (r > 0x10ffff) return false;
  // Space separators are absent from the list, so U+00A0 does not print as itself and Quote
  // escapes it. The ASCII space was accepted above.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void State::Pad(std::string_view s) {
  if (spec_.width < 0) {
    out_.append(s);
    return;
  }
  // Width counts characters, not bytes: a two-character text of three bytes under width 5 gets
  // three fill characters. Text that is already wide enough is not cut.
  std::size_t count = RuneCount(s);
  if (count >= static_cast<std::size_t>(spec_.width)) {
    out_.append(s);
    return;
  }
  std::size_t fill = static_cast<std::size_t>(spec_.width) - count;
  if (spec_.minus) {
    out_.append(s);
    out_.append(fill, ' ');
  } else {
    // Zeros are put in front of the whole text, sign included. The number formatters therefore
    // insert their own zeros and clear this flag before calling Pad.
    out_.append(fill, spec_.zero ? '0' : ' ');
    out_.append(s);
  }
}

void State::Text(std::string_view s) {
  // The cut comes before the verb is applied, so quotes and escapes do not count: "%.2q" of
  // "hello" gives "he" in quotes.
  if (spec_.prec >= 0) s = TruncateRunes(s, static_cast<std::size_t>(spec_.prec));
  switch (spec_.verb) {
    case 'v':
    case 's':
    case 'w':
      Pad(s);
      return;
    case 'q':
      // '#' asks for the raw form, but text that backquotes cannot hold falls back to escapes.
      if (spec_.sharp && CanBackquote(s)) {
        Pad("`" + std::string(s) + "`");
      } else {
        Pad(spec_.plus ? QuoteASCII(s) : Quote(s));
      }
      return;
    case 'x':
    case 'X': {
      std::string hex;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (spec_.space && i > 0) hex.push_back(' ');
        // The prefix goes before each byte when they are spaced, else just once: "ok" gives "0x6f
        // 0x6b" under "%# x" and "0x6f6b" under "%#x".
        if (spec_.sharp && (spec_.space || i == 0)) hex += spec_.verb == 'x' ? "0x" : "0X";
        AppendHexByte(hex, static_cast<uint8_t>(s[i]), spec_.verb == 'X');
      }
      Pad(hex);
      return;
    }
    default:
      BadVerb("string", s);
  }
}

void State::Bool(bool v) {
  if (spec_.verb == 'v' || spec_.verb == 't') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb("bool", v ? "true" : "false");
  }
}

namespace {

// Takes the magnitude and the sign apart, so one routine covers the full unsigned range and the
// lowest signed value. type_name appears just in the note for a wrong verb.
void FormatInteger(State& st, uint64_t mag, bool negative, std::string_view type_name) {
  const Spec& spec = st.spec();
  int base = 10;
  bool upper = false;
  std::string prefix;
  // Number verbs set a base and prefix and go on to the sign, precision and width steps below. The
  // cases for 'c', 'q' and 'U' pad their own text and return.
  switch (spec.verb) {
    case 'v':
    case 'd':
      break;
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (spec.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (spec.sharp) prefix = "0";
      break;
    case 'O':
      base = 8;
      prefix = "0o";
      break;
    case 'b':
      base = 2;
      if (spec.sharp) prefix = "0b";
      break;
    case 'c':
      if (negative || mag > 0x10ffff) {
        st.Pad("\xef\xbf\xbd");
      } else {
        std::string s;
        AppendRune(s, static_cast<char32_t>(mag));
        st.Pad(s);
      }
      return;
    case 'q':
      st.Pad(QuoteRune(negative ? kRuneError : static_cast<char32_t>(mag > 0x10ffff ? kRuneError : mag)));
      return;
    case 'U': {
      std::string s = "U+";
      std::string d = Digits(mag, 16, true);
      // At least four digits are shown: 0x41 gives "U+0041", and with '#' it gives "U+0041 'A'".
      if (d.size() < 4) s.append(4 - d.size(), '0');
      s += d;
      if (spec.sharp && !negative && mag <= 0x10ffff && IsPrint(static_cast<char32_t>(mag))) {
        s += " '";
        AppendRune(s, static_cast<char32_t>(mag));
        s += "'";
      }
      st.Pad(s);
      return;
    }
    default: {
      std::string v = (negative ? "-" : "") + Digits(mag, 10, false);
      st.BadVerb(type_name, v);
      return;
    }
  }
  std::string digits;
  // As in C, an explicit precision of 0 prints no digits for the value 0. A larger precision sets
  // a minimum digit count: "%.3d" of 7 gives "007".
  if (spec.prec == 0 && mag == 0) {
    digits = "";
  } else {
    digits = Digits(mag, base, upper);
    if (spec.prec > 0 && digits.size() < static_cast<std::size_t>(spec.prec)) {
      digits.insert(0, static_cast<std::size_t>(spec.prec) - digits.size(), '0');
    }
  }
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (spec.plus) {
    sign = "+";
  } else if (spec.space) {
    sign = " ";
  }
  std::string body = prefix + digits;
  // Zeros go after the sign and prefix: "%#08x" of 255 gives "0x0000ff". A precision turns this
  // off, since it already decides the number of digits.
  if (spec.zero && !spec.minus && spec.prec < 0 && spec.width > 0) {
    std::size_t total = sign.size() + body.size();
    if (total < static_cast<std::size_t>(spec.width)) {
      body.insert(prefix.size(), static_cast<std::size_t>(spec.width) - total, '0');
    }
    st.Write(sign + body);
    return;
  }
  Spec plain = spec;
  // Clearing the flag on a copy makes Pad fill with spaces: "%08.3d" of 5 gives five spaces and
  // "005".
  plain.zero = false;
  State padded(st.out(), plain);
  padded.Pad(sign + body);
}

}  // namespace

void State::Int(int64_t v) {
  // Negating in the unsigned type is defined for INT64_MIN too, where -v would overflow; it gives
  // 2 to the power 63.
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  FormatInteger(*this, mag, v < 0, "int");
}

void State::Uint(uint64_t v) { FormatInteger(*this, v, false, "uint"); }

void State::Float(double v) {
  char verb = spec_.verb;
  std::string num;
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    // Infinities always show their sign, as readers of the text expect.
    num = v > 0 ? "+Inf" : "-Inf";
    if (v > 0 && !spec_.plus && spec_.space) num = " Inf";
  }
  // NaN and infinities have their text by now and skip this block, so they are padded with spaces
  // even under the '0' flag.
  if (num.empty()) {
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
        if (spec_.prec < 0) {
          num = ShortestG(v, verb == 'G');
        } else {
          // C has no 'v' conversion, so it is passed as 'g'. A precision of 0 means one
          // significant digit for this form.
          num = CFloat(v, verb == 'v' ? 'g' : verb, spec_.prec == 0 ? 1 : spec_.prec);
        }
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
        num = CFloat(v, verb, spec_.prec < 0 ? 6 : spec_.prec);
        break;
      default:
        BadVerb("float64", ShortestG(v, false));
        return;
    }
    // The test reads the text and not v, so negative zero, which already carries its '-', gets no
    // second sign.
    if (num[0] != '-') {
      if (spec_.plus) {
        num.insert(0, "+");
      } else if (spec_.space) {
        num.insert(0, " ");
      }
    }
    if (spec_.zero && !spec_.minus && spec_.width > 0 && num.size() < static_cast<std::size_t>(spec_.width)) {
      // Zeros follow a sign or its space: "%+08.2f" of 3.14159 makes "+3.14", then "+0003.14".
      std::size_t at = (num[0] == '-' || num[0] == '+' || num[0] == ' ') ? 1 : 0;
      num.insert(at, static_cast<std::size_t>(spec_.width) - num.size(), '0');
      Write(num);
      return;
    }
  }
  Spec plain = spec_;
  plain.zero = false;
  State padded(out_, plain);
  padded.Pad(num);
}

// Appends directly to the output, so width and flags have no effect on the note.
void State::BadVerb(std::string_view type_name, std::string_view value) {
  out_ += "%!";
  out_.push_back(spec_.verb);
  out_ += "(";
  out_ += type_name;
  out_ += "=";
  out_ += value;
  out_ += ")";
}

namespace detail {

std::string Demangle(const std::type_info& ti) {
  int status = 0;
  char* name = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : ti.name();
  // The demangler allocates the name with malloc, and it has been copied into out by now. On
  // failure the raw type name is used, and free accepts null.
  std::free(name);
  return out;
}

void FormatError(State& st, const Error& err) {
  // An empty error has no message or type to ask for, so it is answered before either call below.
  if (!err) {
    if (st.verb() == 'v' || st.verb() == 's' || st.verb() == 'w') {
      st.Pad("<nil>");
    } else {
      st.Write("%!");
      st.Write(std::string_view(&st.spec().verb, 1));
      st.Write("(<nil>)");
    }
    return;
  }
  std::string msg = err.Message();
  switch (st.verb()) {
    case 'v':
    case 's':
    case 'w':
    case 'q':
    case 'x':
    case 'X':
      st.Text(msg);
      return;
    default:
      st.BadVerb(err.TypeName(), msg);
  }
}

std::string_view ErrorTypeName(const Error& err) { return err.TypeName(); }

void FormatPointer(State& st, const void* p, std::string_view type_name) {
  auto v = reinterpret_cast<uintptr_t>(p);
  switch (st.verb()) {
    case 'v':
      if (p == nullptr) {
        st.Pad("<nil>");
        return;
      }
      // A pointer that is not null prints its address under 'v' just as under 'p'. Null gives
      // "<nil>" under 'v' but "0x0" under 'p'.
      [[fallthrough]];
    case 'p':
      st.Pad("0x" + Digits(v, 16, false));
      return;
    case 'x':
    case 'X':
    case 'd': {
      Spec s = st.spec();
      // Hex addresses get their prefix even without '#'. The changed flags need a second State,
      // which appends to the same string.
      s.sharp = s.sharp || st.verb() != 'd';
      State inner(st.out(), s);
      inner.Uint(v);
      return;
    }
    default:
      st.BadVerb(type_name, "0x" + Digits(v, 16, false));
  }
}

void FormatBytes(State& st, std::span<const uint8_t> bytes) {
  // Viewing the bytes as text lets Text handle their verbs, without a copy.
  st.Text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void FormatArg(State& st, const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kBool:
      st.Bool(a.b);
      return;
    case Arg::Kind::kInt:
      // Calls FormatInteger directly instead of Int because a.s names the exact type, such as
      // "int16", for a wrong-verb note.
      FormatInteger(st, a.i < 0 ? (~static_cast<uint64_t>(a.i) + 1) : static_cast<uint64_t>(a.i), a.i < 0, a.s);
      return;
    case Arg::Kind::kUint:
      FormatInteger(st, a.u, false, a.s);
      return;
    case Arg::Kind::kChar: {
      char verb = st.verb();
      // A char prints as its raw byte under these verbs and as a number under others: 'A' with
      // "%d" gives 65. MakeArg stored it unsigned, so it is not negative.
      if (verb == 'v' || verb == 's' || verb == 'c') {
        std::string s(1, static_cast<char>(a.i));
        st.Pad(s);
      } else {
        FormatInteger(st, static_cast<uint64_t>(a.i), false, a.s);
      }
      return;
    }
    case Arg::Kind::kFloat:
      st.Float(a.f);
      return;
    case Arg::Kind::kString:
      st.Text(a.s);
      return;
    case Arg::Kind::kError:
      FormatError(st, *a.error);
      return;
    case Arg::Kind::kCustom:
      a.format(st, a.p);
      return;
  }
}

std::string ArgTypeName(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kError:
      return std::string(a.error->TypeName());
    case Arg::Kind::kCustom:
      return a.type_name(a.p);
    case Arg::Kind::kString:
      // For a text, a.s is the value itself and not a type name, so the name is spelled out here.
      // The built-in kinds in the default case do keep their name in a.s.
      return "string";
    default:
      return std::string(a.s);
  }
}

}  // namespace detail

void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args,
              std::vector<std::size_t>* wrapped) {
  // Counts arguments used so far, by verbs and by "*" alike. It can run past the end, so later
  // code compares it with the size before indexing.
  std::size_t argi = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%05d" has
    // zero set and width 5.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    // A "*" takes the number from the arguments: a negative width means
    // left-justified, a negative precision means none.
    auto read_number = [&](int& into, bool is_width) {
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind == Arg::Kind::kInt || args[argi].kind == Arg::Kind::kUint)) {
          const Arg& a = args[argi];
          ++argi;
          const bool negative = a.kind == Arg::Kind::kInt && a.i < 0;
          // The magnitude in the unsigned type, where negating INT64_MIN is defined.
          const uint64_t magnitude =
              a.kind == Arg::Kind::kUint ? a.u : negative ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
          if (negative && !is_width) {
            into = -1;
            return;
          }
          if (negative) spec.minus = true;
          // The cap keeps the value within int and bounds the padding that an argument can ask
          // for.
          into = magnitude > 1000000 ? 1000000 : static_cast<int>(magnitude);
        } else {
          // The position moves on even when the argument is missing or not an integer, so the verb
          // that follows takes the next one.
          ++argi;
          out += "%!(BADWIDTH)";
        }
        return;
      }
      if (i < n && format[i] >= '0' && format[i] <= '9') {
        int v = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          // Further digits are read but ignored once v reaches a million, which keeps the
          // multiplication from overflowing: 12345678 stops at 1234567.
          if (v < 1000000) v = v * 10 + (format[i] - '0');
          ++i;
        }
        into = v;
      }
    };
    read_number(spec.width, true);
    if (i < n && format[i] == '.') {
      ++i;
      // A point with no number after it means precision 0, as in "%.f".
      spec.prec = 0;
      read_number(spec.prec, false);
    }
    // Must follow the width, because a negative "*" width also sets minus. Left-justified text is
    // not filled with zeros.
    if (spec.minus) spec.zero = false;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb may be any character, multi-byte ones included.
    auto [verb_rune, verb_len] = DecodeRune(format.substr(i));
    std::string_view verb_text = format.substr(i, verb_len);
    i += verb_len;
    if (verb_rune == '%') {
      out.push_back('%');
      continue;
    }
    // Spec holds the verb as a single char, so a longer character cannot be a valid verb. The
    // value is shown in its plain form: "%é" of 5 gives "%!é(int=5)".
    if (verb_len != 1) {
      out += "%!";
      out += verb_text;
      if (argi < args.size()) {
        out += "(" + detail::ArgTypeName(args[argi]) + "=";
        Spec v;
        State st(out, v);
        detail::FormatArg(st, args[argi]);
        out += ")";
        ++argi;
      } else {
        out += "(MISSING)";
      }
      continue;
    }
    spec.verb = verb_text[0];
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi];
    // Records the position before it moves on. Other kinds of argument under 'w' are formatted but
    // not reported as wrapped.
    if (spec.verb == 'w' && wrapped != nullptr && a.kind == Arg::Kind::kError) wrapped->push_back(argi);
    ++argi;
    State st(out, spec);
    // The type name is needed here and not the value, so FormatArg is bypassed. Width still
    // applies through Pad.
    if (spec.verb == 'T') {
      st.Pad(detail::ArgTypeName(a));
      continue;
    }
    detail::FormatArg(st, a);
  }
  // Unused arguments are listed at the end: "%d" with 1 and "x" gives "1%!(EXTRA string=x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += detail::ArgTypeName(args[k]);
      out += "=";
      Spec v;
      State st(out, v);
      detail::FormatArg(st, args[k]);
    }
    out += ")";
  }
}

void SprintTo(std::string& out, std::span<const Arg> args, bool line) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    bool is_string = args[k].kind == Arg::Kind::kString;
    if (k > 0) {
      bool prev_string = args[k - 1].kind == Arg::Kind::kString;
      // Line mode separates every pair. Otherwise a text on either side suppresses the space, so
      // "a", 1, 2 gives "a1 2".
      if (line || (!is_string && !prev_string)) out.push_back(' ');
    }
    // A default Spec means verb 'v' with no flags, width or precision.
    Spec v;
    State st(out, v);
    detail::FormatArg(st, args[k]);
  }
  if (line) out.push_back('\n');
}

}  // namespace ferrow::strfmt
