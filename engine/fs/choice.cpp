// The list-independent work of Enum and Bits.
#include "base/strfmt/format.h"
#include "base/strfmt/utf8.h"
#include "fs/bits.h"
#include "fs/enum.h"

namespace ferrow::fs::detail {

// Puts sep only between names, so one name stands alone and an empty list gives "".
std::string JoinNames(Names names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

Error InvalidChoice(std::string_view text, std::string_view help) {
  return errors::New("invalid choice %q from: %s", text, help);
}

// Compares without regard to case and gives the first match's index, or -1 when no name fits.
int FindName(Names names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (utf8::EqualFold(names[i], text)) return static_cast<int>(i);
  }
  return -1;
}

std::string EnumString(Names names, uint8_t index) {
  if (index >= names.size()) return strfmt::Sprintf("Unknown(%d)", index);
  return std::string(names[index]);
}

// Writes index only after the range check, so a refused number leaves the caller's value alone.
// With count 9, 8 is stored and 9 fails with "0..8". The cast to uint8_t keeps the number only
// while count is at most 256.
Error EnumFromInt(int64_t n, std::size_t count, uint8_t& index) {
  if (n < 0 || static_cast<uint64_t>(n) >= count) {
    return errors::New("%d is out of range: must be 0..%d", n, static_cast<int64_t>(count) - 1);
  }
  index = static_cast<uint8_t>(n);
  return nullptr;
}

std::string BitsHelp(BitsInfos choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ", ";
    out += choices[i].Name;
  }
  return out;
}

// Clears each bit as it is named, so what is left at the end has no name: with read = 1 and write
// = 6, 9 prints read and leaves 8, giving "read,Unknown-0x8".
std::string BitsString(BitsInfos choices, uint64_t bits) {
  if (bits == 0) {
    for (const auto& c : choices) {
      if (c.Bit == 0) return std::string(c.Name);
    }
  }
  std::string out;
  auto add = [&out](std::string_view name) {
    if (!out.empty()) out += ',';
    out += name;
  };
  for (const auto& c : choices) {
    if (c.Bit == 0 || (bits & c.Bit) == 0) continue;
    add(c.Name);
    bits &= ~c.Bit;
  }
  if (bits != 0) add(strfmt::Sprintf("Unknown-0x%X", bits));
  return out;
}

Result<uint64_t> BitsParse(BitsInfos choices, std::string_view text) {
  uint64_t bits = 0;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = TrimSpace(text.substr(0, comma));
    // Empty pieces are skipped, so "headers,,auth" gives 1 | 16 = 17 and empty text gives 0.
    if (!piece.empty()) {
      bool found = false;
      for (const auto& c : choices) {
        if (utf8::EqualFold(c.Name, piece)) {
          bits |= c.Bit;
          found = true;
        }
      }
      if (!found) return Unexpected(InvalidChoice(piece, BitsHelp(choices)));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return bits;
}

}  // namespace ferrow::fs::detail
