/*
 * Builds rows for the option tables of the OAuth backends: copies of the common options with
 * optional replacement help, single rows, and the examples of a read/write option. The row
 * builders all end in OptionRow, and no call leaves state behind.
 */
#include "lib/oauthutil/options.h"

#include "lib/oauthutil/oauthutil.h"

namespace ferrow::lib::oauthutil {

// Each common option is copied before its help is replaced, so the shared list stays as it is for
// the other backends. A name in help that matches no common option has no effect, and the last of
// two equal names wins.
void AddOAuthOptions(fs::Options& o, std::initializer_list<std::pair<std::string_view, std::string_view>> help) {
  for (const fs::Option& common : CommonOAuthOptions()) {
    fs::Option copy = common.Copy();
    for (const auto& [name, text] : help) {
      if (copy.Name == name) copy.Help = std::string(text);
    }
    o.push_back(std::move(copy));
  }
}

fs::Option OptionRow(std::string name, std::string help, fs::AnyValue def, bool advanced) {
  fs::Option o;
  o.Name = std::move(name);
  o.Help = std::move(help);
  o.Default = std::move(def);
  o.Advanced = advanced;
  return o;
}

fs::Option TextOption(std::string name, std::string help, std::string def, bool advanced) {
  return OptionRow(std::move(name), std::move(help), fs::AnyValue::Of(std::move(def)), advanced);
}

fs::Option FlagOption(std::string name, std::string help, bool def) {
  return OptionRow(std::move(name), std::move(help), fs::AnyValue::Of(def));
}

fs::OptionExamples rwExamples(std::initializer_list<rwChoice> order) {
  auto help = [](rwChoice c) -> std::string_view {
    switch (c.Uint64()) {
      // The cases are bit values: 3 is read (1) with write (2). Another combination, such as 5,
      // still gets a row, with empty help.
      case 0: return "Do not read or write the value";
      case 1: return "Read the value only";
      case 2: return "Write the value only";
      case 3: return "Read and Write the value.";
      case 4: return "If writing fails log errors only, don't fail the transfer";
      default: return "";
    }
  };
  fs::OptionExamples out;
  for (rwChoice c : order) out.push_back({c.String(), std::string(help(c)), ""});
  return out;
}

}  // namespace ferrow::lib::oauthutil
