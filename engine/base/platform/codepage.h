// Conversions between UTF-8 and the single-byte code pages of older
// systems: through iconv on POSIX, through the system's code pages on
// Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ferrow::platform {

// A single-byte code page, by the name each system knows it by.
struct CodePage {
  const char* iconv_name;  // POSIX: the name iconv_open takes
  unsigned windows_id;     // Windows: the code page identifier
};

// CodePageConverter converts single characters to a page and back.
class CodePageConverter {
 public:
  explicit CodePageConverter(const CodePage& page);
  ~CodePageConverter();
  CodePageConverter(const CodePageConverter&) = delete;
  CodePageConverter& operator=(const CodePageConverter&) = delete;

  // 0 when the page is available, else the system's error number.
  int Error() const;
  // The character that ch (one UTF-8 character) becomes through the page,
  // or empty when the page has no byte for it.
  std::string RoundTrip(std::string_view ch);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A page the system may lack (Windows has no ISO-8859-10, -14 or -16, and
// not every installation has the IBM pages with the euro sign), as a table
// of our own: the bytes below first stand for themselves, the byte first+i
// for upper[i].
struct CodePageTable {
  unsigned windows_id;
  const char* iconv_name;
  unsigned first;
  std::span<const char16_t> upper;
};
std::span<const CodePageTable> CodePageTables();

}  // namespace ferrow::platform
