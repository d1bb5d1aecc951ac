/*
 * Decides by the naming rules of Windows, on whatever system it runs, whether a name can stand for
 * one file. isPlainFileName looks at the end, then at each byte, and last passes the part before
 * the first dot to isDeviceName.
 */
#include "src/core/platform/file_names.h"

#include <array>
#include <string>

namespace pellumar::platform {

namespace {

bool isDeviceName(std::string_view base) {
  // Windows drops blanks before the extension: "NUL .txt" is NUL too.
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  static constexpr std::array<std::string_view, 6> plain{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view d : plain)
    if (upper == d) return true;
  // "COMPUTER" leaves "PUTER" here, which is no number, so it stays allowed.
  if (upper.size() < 4 || !(upper.starts_with("COM") || upper.starts_with("LPT"))) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  // A digit, or a superscript one, two or three (UTF-8).
  static constexpr std::array<std::string_view, 3> superscripts{"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  for (std::string_view s : superscripts)
    if (number == s) return true;
  return false;
}

}  // namespace

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos) return false;
  }
  // Without a dot, find gives npos and substr takes the whole name. "con.tar.gz" is tested as
  // "con" and refused.
  return !isDeviceName(name.substr(0, name.find('.')));
}

}  // namespace pellumar::platform
