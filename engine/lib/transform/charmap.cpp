/*
 * Replaces with "_" what a named code page cannot hold. The name is looked up in one table, which
 * also supplies the list of choices and the error text for an unknown name. The text is then
 * walked one UTF-8 character at a time on one of two paths: a range check for the page without
 * system names, or the system's converter for the others.
 */
#include "lib/transform/charmap.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/platform/codepage.h"
#include "base/platform/errno.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "lib/transform/transform.h"

namespace ferrow::lib::transform {
namespace {

// Ties the name a caller gives to the names the system uses; the two can differ, as
// Windows-Code-Page-858 is IBM858 to the converter.
struct Page {
  std::string_view name;
  // The system's names of the page; none for a page with a table of our own.
  platform::CodePage system;
};

// In the order the charmap choice lists them.
constexpr std::array<Page, 42> kPages{{
    {"IBM-Code-Page-037", {"IBM037", 37}},
    {"IBM-Code-Page-437", {"IBM437", 437}},
    {"IBM-Code-Page-850", {"IBM850", 850}},
    {"IBM-Code-Page-852", {"IBM852", 852}},
    {"IBM-Code-Page-855", {"IBM855", 855}},
    {"Windows-Code-Page-858", {"IBM858", 858}},
    {"IBM-Code-Page-860", {"IBM860", 860}},
    {"IBM-Code-Page-862", {"IBM862", 862}},
    {"IBM-Code-Page-863", {"IBM863", 863}},
    {"IBM-Code-Page-865", {"IBM865", 865}},
    {"IBM-Code-Page-866", {"IBM866", 866}},
    {"IBM-Code-Page-1047", {"IBM1047", 20924}},
    {"IBM-Code-Page-1140", {"IBM1140", 1140}},
    {"ISO-8859-1", {"ISO-8859-1", 28591}},
    {"ISO-8859-2", {"ISO-8859-2", 28592}},
    {"ISO-8859-3", {"ISO-8859-3", 28593}},
    {"ISO-8859-4", {"ISO-8859-4", 28594}},
    {"ISO-8859-5", {"ISO-8859-5", 28595}},
    {"ISO-8859-6", {"ISO-8859-6", 28596}},
    {"ISO-8859-7", {"ISO-8859-7", 28597}},
    {"ISO-8859-8", {"ISO-8859-8", 28598}},
    {"ISO-8859-9", {"ISO-8859-9", 28599}},
    {"ISO-8859-10", {"ISO-8859-10", 28600}},
    {"ISO-8859-13", {"ISO-8859-13", 28603}},
    {"ISO-8859-14", {"ISO-8859-14", 28604}},
    {"ISO-8859-15", {"ISO-8859-15", 28605}},
    {"ISO-8859-16", {"ISO-8859-16", 28606}},
    {"KOI8-R", {"KOI8-R", 20866}},
    {"KOI8-U", {"KOI8-U", 21866}},
    {"Macintosh", {"MACINTOSH", 10000}},
    {"Macintosh-Cyrillic", {"MAC-CYRILLIC", 10007}},
    {"Windows-874", {"WINDOWS-874", 874}},
    {"Windows-1250", {"CP1250", 1250}},
    {"Windows-1251", {"CP1251", 1251}},
    {"Windows-1252", {"CP1252", 1252}},
    {"Windows-1253", {"CP1253", 1253}},
    {"Windows-1254", {"CP1254", 1254}},
    {"Windows-1255", {"CP1255", 1255}},
    {"Windows-1256", {"CP1256", 1256}},
    {"Windows-1257", {"CP1257", 1257}},
    {"Windows-1258", {"CP1258", 1258}},
    {"X-User-Defined", {nullptr, 0}},
}};

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// X-User-Defined: ASCII as it is, bytes 0x80 to 0xFF as U+F780 to U+F7FF.
bool UserDefinedHolds(char32_t r) { return r < 0x80 || (r >= 0xF780 && r <= 0xF7FF); }

std::string ChoiceList() { return strfmt::Join(CharmapChoices(), ", "); }

}  // namespace

const std::vector<std::string>& CharmapChoices() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Page& p : kPages) v.emplace_back(p.name);
    return v;
  }();
  return names;
}

Result<std::string> MapToCodePage(std::string_view s, std::string_view page) {
  const Page* found = nullptr;
  // The loop runs on after a match. No two names are equal when case is ignored, so at most one
  // row fits; with a duplicate the later row would win.
  for (const Page& p : kPages) {
    if (EqualFoldASCII(p.name, page)) found = &p;
  }
  if (found == nullptr) return Unexpected(errors::New("invalid choice %q from: %s", page, ChoiceList()));

  std::string out;
  out.reserve(s.size());
  if (found->system.iconv_name == nullptr) {
    for (std::size_t i = 0; i < s.size();) {
      auto [r, n] = utf8::DecodeRune(s.substr(i));
      // A malformed byte comes back as the error rune with length 1, while a real U+FFFD takes
      // three bytes, so the length tells them apart.
      bool invalid = r == utf8::kRuneError && n == 1;
      // "_" stands for a whole character, not for each byte: U+00E9 takes two bytes and gives one
      // "_".
      out += (!invalid && UserDefinedHolds(r)) ? s.substr(i, n) : "_";
      i += n;
    }
    return out;
  }
  platform::CodePageConverter conv(found->system);
  // Checked before the loop, so a page the system lacks is an error even when s is empty.
  if (int err = conv.Error(); err != 0) {
    return Unexpected(errors::New("code page %s is not available: %s", found->name, platform::SystemErrorText(err)));
  }
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    std::string mapped;
    if (!(r == utf8::kRuneError && n == 1)) mapped = conv.RoundTrip(s.substr(i, n));
    // mapped is empty in two cases: a malformed byte, which skips the converter, and a character
    // for which RoundTrip gives nothing.
    out += mapped.empty() ? "_" : mapped;
    i += n;
  }
  return out;
}

}  // namespace ferrow::lib::transform
