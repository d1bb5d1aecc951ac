// Name encodings: mapping file names between the engine's standard encoding
// and the encoding of a storage backend.
//
// An encoding is a set of character classes (MultiEncoder). Each class
// replaces its characters by look-alike Unicode characters (fullwidth forms,
// control pictures) and Decode turns them back. The quote character U+201B
// escapes a character that already looks like a replacement, so a genuine
// look-alike in a name survives a round trip.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::lib::encoder {

// The interface of a name encoding. Names are taken by value so that a name
// that needs no conversion is handed back without a copy.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual std::string Decode(std::string in) const = 0;
  virtual std::string Encode(std::string in) const = 0;
  virtual std::string FromStandardName(std::string in) const = 0;
  virtual std::string FromStandardPath(std::string in) const = 0;
  virtual std::string ToStandardName(std::string in) const = 0;
  virtual std::string ToStandardPath(std::string in) const = 0;
};

// A bit set of character classes; also an option value ("Slash,Dot").
// The named values below are constant-initialised.
class MultiEncoder final : public Encoder {
 public:
  constexpr MultiEncoder() = default;
  constexpr explicit MultiEncoder(uint64_t bits) : bits_(bits) {}

  constexpr uint64_t Bits() const { return bits_; }
  // Has reports whether this value and bits share a set bit.
  constexpr bool Has(MultiEncoder bits) const { return (bits_ & bits.bits_) != 0; }
  constexpr MultiEncoder operator|(MultiEncoder o) const { return MultiEncoder(bits_ | o.bits_); }
  constexpr bool operator==(const MultiEncoder& o) const { return bits_ == o.bits_; }

  std::string Decode(std::string in) const override;
  std::string Encode(std::string in) const override;
  std::string FromStandardName(std::string in) const override;
  std::string FromStandardPath(std::string in) const override;
  std::string ToStandardName(std::string in) const override;
  std::string ToStandardPath(std::string in) const override;

  // encodeRuneByRune and decodeRuneByRune are Encode and Decode taking every
  // character through the UTF-8 decoder, runs of plain ASCII included: the
  // plain form that the quicker one is checked against.
  std::string encodeRuneByRune(std::string in) const { return encode(std::move(in), false); }
  std::string decodeRuneByRune(std::string in) const { return decode(std::move(in), false); }

  // Option value operations. Set leaves the value unchanged on failure.
  Error Set(std::string_view text);
  std::string String() const;
  static constexpr std::string_view Type() { return "Encoding"; }
  // Scan reads one space-delimited token and sets the value from it.
  Error Scan(std::istream& in);

 private:
  friend std::string FromStandardName(const Encoder& enc, std::string in);
  friend std::string ToStandardName(const Encoder& enc, std::string in);

  // The byte offsets in a decoded name of the quotes that stood alone in
  // its encoded form, ascending (see the conversions below).
  using LoneQuotes = std::vector<std::size_t>;

  // asciiRuns: runs of plain ASCII are passed over without decoding.
  // With lone given, decode reads the name as the conversions do and
  // notes its lone quotes there, and encode writes the quotes at those
  // offsets alone.
  std::string encode(std::string in, bool asciiRuns, const LoneQuotes* lone = nullptr) const;
  std::string decode(std::string in, bool asciiRuns, LoneQuotes* lone = nullptr) const;
  // The name in `to` of a name in `from`, its lone quotes kept.
  static std::string convert(const MultiEncoder& from, const MultiEncoder& to, std::string in);

  uint64_t bits_ = 0;
};

inline const MultiEncoder None{0};
inline const MultiEncoder Raw{1ULL << 0};
inline const MultiEncoder Slash{1ULL << 1};
inline const MultiEncoder LtGt{1ULL << 2};
inline const MultiEncoder DoubleQuote{1ULL << 3};
inline const MultiEncoder SingleQuote{1ULL << 4};
inline const MultiEncoder BackQuote{1ULL << 5};
inline const MultiEncoder Dollar{1ULL << 6};
inline const MultiEncoder Colon{1ULL << 7};
inline const MultiEncoder Question{1ULL << 8};
inline const MultiEncoder Asterisk{1ULL << 9};
inline const MultiEncoder Pipe{1ULL << 10};
inline const MultiEncoder Hash{1ULL << 11};
inline const MultiEncoder Percent{1ULL << 12};
inline const MultiEncoder BackSlash{1ULL << 13};
inline const MultiEncoder CrLf{1ULL << 14};
inline const MultiEncoder Del{1ULL << 15};
inline const MultiEncoder Ctl{1ULL << 16};
inline const MultiEncoder LeftSpace{1ULL << 17};
inline const MultiEncoder LeftPeriod{1ULL << 18};
inline const MultiEncoder LeftTilde{1ULL << 19};
inline const MultiEncoder LeftCrLfHtVt{1ULL << 20};
inline const MultiEncoder RightSpace{1ULL << 21};
inline const MultiEncoder RightPeriod{1ULL << 22};
inline const MultiEncoder RightCrLfHtVt{1ULL << 23};
inline const MultiEncoder InvalidUtf8{1ULL << 24};
inline const MultiEncoder Dot{1ULL << 25};
inline const MultiEncoder SquareBracket{1ULL << 26};
inline const MultiEncoder Semicolon{1ULL << 27};
inline const MultiEncoder Exclamation{1ULL << 28};

// The engine's own encoding: no "/", NUL, control byte or DEL in a name, and
// never the bare "." or "..".
inline const MultiEncoder Standard{0x2018002};  // Slash | Del | Ctl | Dot

// Conversions between the standard encoding and enc.
//
// A name goes from one encoding to the other through what it stands for:
// decoded in the one, encoded in the other. That alone would lose
// something: a quote that escapes nothing (the quote of "‛x", "a‛b",
// "end‛", in names nobody encoded) decodes to itself as a doubled quote
// does, and Encode doubles every quote; a disk name "‛x" would list as
// "‛‛x", which opens "‛‛x", a file that is not there. The conversions keep
// the difference:
//
// - An escape is what Decode reads as one: a doubled quote; a quote before
//   ␀ or a replacement of the encoding (at an end of the name, of the
//   classes of that end too); with InvalidUtf8 a quote before the two
//   digits of a byte of 0x80 or more in upper case, as Encode writes them.
//   Any other quote is lone ("‛x", "‛70s", "‛cafe").
// - Escapes are decoded; a lone quote stays one quote. It is written alone
//   again when every encoding reads it alone where it stands (at the end
//   of the name, or before a character that no class replaces or puts in
//   there, that is not ‛ or ␀ and starts no escaped byte) and the other
//   encoding reads it back so. Otherwise every quote of the name is written
//   doubled, as Encode writes it.
// - With Dot and the period rule of one end only, that rule reads two names
//   as names the whole-name rule writes: ".．" as ".." and "．‛．" as
//   "．．" (RightPeriod), "．." and "‛．．" alike (LeftPeriod). They are read
//   as the name with a lone quote before the fullwidth period of that end
//   (".‛．", "．‛．"; "‛．.", "‛．．"), which that encoding holds no other
//   way, and written back so.
//
// Encode writes no lone quote and neither of those names, so every name
// Encode wrote, each name stored so far, converts as before. The escapes of
// a name are what Encode writes for what they stand for, and each lone
// quote is written alone where it stood, so a name converted to the
// standard form and back is the name itself; a standard name one encoding
// gave, another holds (a raw one aside: it has no escapes). The exceptions
// are names that hold what their own encoding would have written otherwise
// (a character it replaces, as it is; escaped bytes that make valid UTF-8)
// or a lone quote not held everywhere ("‛:x", "‛80s" where digits are no
// escape, a quote before a control character): those are written with
// their quotes doubled, the form of another name, and the standard name
// they list under stands for that other name.
std::string FromStandardName(const Encoder& enc, std::string in);
std::string FromStandardPath(const Encoder& enc, std::string in);
std::string ToStandardName(const Encoder& enc, std::string in);
std::string ToStandardPath(const Encoder& enc, std::string in);

// HoldsStandardPath tells whether the name enc stores for each segment of
// the standard path that holds a quote lists back as that segment: false
// where a lone quote is not held alone, so that FromStandardPath gives the
// name of another path.
bool HoldsStandardPath(const Encoder& enc, std::string_view path);

// Every encoding name, sorted, joined with ", ".
std::string ValidStrings();

}  // namespace ferrow::lib::encoder
