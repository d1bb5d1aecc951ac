#include "lib/transform/charmap.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "lib/transform/transform.h"

namespace ferrow::lib::transform {
namespace {

struct CodePage {
  std::string_view name;
  // The page's name for iconv; empty for a page with a table of our own.
  const char* iconv_name;
};

// In the order the charmap choice lists them.
constexpr std::array<CodePage, 42> kPages{{
    {"IBM-Code-Page-037", "IBM037"},     {"IBM-Code-Page-437", "IBM437"},   {"IBM-Code-Page-850", "IBM850"},
    {"IBM-Code-Page-852", "IBM852"},     {"IBM-Code-Page-855", "IBM855"},   {"Windows-Code-Page-858", "IBM858"},
    {"IBM-Code-Page-860", "IBM860"},     {"IBM-Code-Page-862", "IBM862"},   {"IBM-Code-Page-863", "IBM863"},
    {"IBM-Code-Page-865", "IBM865"},     {"IBM-Code-Page-866", "IBM866"},   {"IBM-Code-Page-1047", "IBM1047"},
    {"IBM-Code-Page-1140", "IBM1140"},   {"ISO-8859-1", "ISO-8859-1"},      {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},        {"ISO-8859-4", "ISO-8859-4"},      {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},        {"ISO-8859-7", "ISO-8859-7"},      {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-9", "ISO-8859-9"},        {"ISO-8859-10", "ISO-8859-10"},    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},      {"ISO-8859-15", "ISO-8859-15"},    {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},                {"KOI8-U", "KOI8-U"},              {"Macintosh", "MACINTOSH"},
    {"Macintosh-Cyrillic", "MAC-CYRILLIC"}, {"Windows-874", "WINDOWS-874"}, {"Windows-1250", "CP1250"},
    {"Windows-1251", "CP1251"},          {"Windows-1252", "CP1252"},        {"Windows-1253", "CP1253"},
    {"Windows-1254", "CP1254"},          {"Windows-1255", "CP1255"},        {"Windows-1256", "CP1256"},
    {"Windows-1257", "CP1257"},          {"Windows-1258", "CP1258"},        {"X-User-Defined", ""},
}};

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// X-User-Defined: ASCII as it is, bytes 0x80 to 0xFF as U+F780 to U+F7FF.
bool UserDefinedHolds(char32_t r) { return r < 0x80 || (r >= 0xF780 && r <= 0xF7FF); }

// A pair of iconv conversions between UTF-8 and one page, closed on exit.
class Converter {
 public:
  explicit Converter(const char* page)
      : to_(iconv_open(page, "UTF-8")), from_(iconv_open("UTF-8", page)) {}
  ~Converter() {
    if (to_ != kBad) iconv_close(to_);
    if (from_ != kBad) iconv_close(from_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return to_ != kBad && from_ != kBad; }

  // The character that ch (one UTF-8 character) becomes through the page,
  // or empty when the page has no byte for it.
  std::string RoundTrip(std::string_view ch) {
    char byte[8];
    if (!Run(to_, ch, byte, sizeof byte, ch_len_)) return {};
    char back[16];
    std::size_t back_len = 0;
    if (!Run(from_, std::string_view(byte, ch_len_), back, sizeof back, back_len)) return {};
    return std::string(back, back_len);
  }

 private:
  static inline const iconv_t kBad = reinterpret_cast<iconv_t>(-1);

  static bool Run(iconv_t cd, std::string_view in, char* out, std::size_t cap, std::size_t& len) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out;
    std::size_t dst_left = cap;
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1) || src_left != 0) return false;
    // Pages with combining marks hold back the last character: flush it.
    if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) return false;
    len = cap - dst_left;
    return true;
  }

  iconv_t to_;
  iconv_t from_;
  std::size_t ch_len_ = 0;
};

std::string ChoiceList() { return strfmt::Join(CharmapChoices(), ", "); }

}  // namespace

const std::vector<std::string>& CharmapChoices() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const CodePage& p : kPages) v.emplace_back(p.name);
    return v;
  }();
  return names;
}

Result<std::string> MapToCodePage(std::string_view s, std::string_view page) {
  const CodePage* found = nullptr;
  for (const CodePage& p : kPages) {
    if (EqualFoldASCII(p.name, page)) found = &p;
  }
  if (found == nullptr) return Unexpected(errors::New("invalid choice %q from: %s", page, ChoiceList()));

  std::string out;
  out.reserve(s.size());
  if (*found->iconv_name == '\0') {
    for (std::size_t i = 0; i < s.size();) {
      auto [r, n] = utf8::DecodeRune(s.substr(i));
      bool invalid = r == utf8::kRuneError && n == 1;
      out += (!invalid && UserDefinedHolds(r)) ? s.substr(i, n) : "_";
      i += n;
    }
    return out;
  }
  Converter conv(found->iconv_name);
  if (!conv.ok()) return Unexpected(errors::New("code page %s is not available: %s", found->name, std::strerror(errno)));
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    std::string mapped;
    if (!(r == utf8::kRuneError && n == 1)) mapped = conv.RoundTrip(s.substr(i, n));
    out += mapped.empty() ? "_" : mapped;
    i += n;
  }
  return out;
}

}  // namespace ferrow::lib::transform
