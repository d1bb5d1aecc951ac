// What the option tables of the OAuth backends share: the common sign-in
// options at the head of each table (a backend may give some of them its
// own help), the builders of table rows, and the read/write choice of the
// metadata options with the help of each choice.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "fs/bits.h"
#include "fs/option.h"

namespace ferrow::lib::oauthutil {

// AddOAuthOptions appends a copy of each common OAuth option to o; an
// option named in help takes that help in place of the common one.
void AddOAuthOptions(fs::Options& o, std::initializer_list<std::pair<std::string_view, std::string_view>> help = {});

// Rows of an option table, advanced unless said otherwise.
fs::Option OptionRow(std::string name, std::string help, fs::AnyValue def, bool advanced = true);
fs::Option TextOption(std::string name, std::string help, std::string def = "", bool advanced = true);
fs::Option FlagOption(std::string name, std::string help, bool def = false);

// The names of the read, write and fail-ok bits of the metadata options.
struct rwChoices {
  static constexpr auto Choices() {
    return std::array{fs::BitsChoicesInfo{0, "off"}, fs::BitsChoicesInfo{1, "read"}, fs::BitsChoicesInfo{2, "write"},
                      fs::BitsChoicesInfo{4, "failok"}};
  }
};
using rwChoice = fs::Bits<rwChoices>;
inline constexpr rwChoice rwOff{0};
inline constexpr rwChoice rwRead{1};
inline constexpr rwChoice rwWrite{2};
inline constexpr rwChoice rwFailOK{4};

// rwExamples gives the examples of a metadata option, one a choice in the
// order given: off, read, write, read and write, failok.
fs::OptionExamples rwExamples(std::initializer_list<rwChoice> order);

}  // namespace ferrow::lib::oauthutil
