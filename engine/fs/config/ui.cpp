/*
 * Holds the console dialogues that configure a remote, reading replies through promptLine or, for
 * passwords, GetPassword. backendConfig drives them: it fetches a step from the backend, puts the
 * step's option to the user through CommandDefault or ChooseOption, and hands the answer to the
 * next step until the state is empty. ChooseOption picks password, free text or numbered entry and
 * parses the reply into the option's type. The asking loops consult AskAgain before they repeat a
 * question, since without it an ended input, which reads as empty replies, would keep them running
 * forever.
 */
#include "fs/config/ui.h"

#include "base/strconv/strconv.h"
#include "base/strfmt/strings.h"
#include "fs/backend_config.h"
#include "fs/config/config.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/password.h"
#include "fs/log.h"
#include "fs/parseduration.h"
#include "fs/sizesuffix.h"
#include "fs/value.h"
#include "lib/random/random.h"
#include "lib/terminal/terminal.h"

namespace ferrow::fs::config {

namespace {

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  io::WriteAll(PromptOutput(), strfmt::Sprintf(format, args...));
}

// Writes the text as it stands, so a percent sign in an option's help isn't taken for a format
// verb.
void Print(std::string_view text) { io::WriteAll(PromptOutput(), text); }

constexpr std::string_view kRequiredNoDefault = "This value is required and it has no default.\n";

// Before a question asks again: once the input has ended no better answer
// can come.
Error AskAgain() { return PromptInputEnded() ? ErrPromptInputEnded : Error(); }

// Maps ASCII letters alone and leaves other bytes as they are, whatever the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


// Accepts the base name by itself or followed by a width of 8, 16, 32 or 64. With the base "int"
// that takes "int64" but neither "interval" nor "uint32", as the prefix must stand at the start.
bool IsIntTypeName(std::string_view name, std::string_view base) {
  if (name.substr(0, base.size()) != base) return false;
  name.remove_prefix(base.size());
  return name.empty() || name == "8" || name == "16" || name == "32" || name == "64";
}

// What a question asks for, by the type of the option's default.
std::string KindText(const fs::Option& o) {
  const AnyValue& def = o.Default;
  if (!def.has_value()) return "value";
  // An empty text default reads as plain "value". A non-empty one leaves the chain without
  // returning and reaches the last line, giving "value of type string".
  if (const auto* text = def.As<std::string>()) {
    if (text->empty()) return "value";
  } else if (def.As<bool>() != nullptr) {
    return "boolean value (true or false)";
  } else if (def.As<fs::Duration>() != nullptr || def.As<time::Duration>() != nullptr) {
    return "duration s,m,h,d,w,M,y";
  } else if (def.As<SizeSuffix>() != nullptr) {
    return "size with suffix K,M,G,T";
  } else if (IsIntTypeName(def.TypeName(), "int")) {
    return "signed integer";
  } else if (IsIntTypeName(def.TypeName(), "uint")) {
    return "unsigned integer";
  }
  return strfmt::Sprintf("value of type %s", o.Type());
}

// The lines of one numbered choice with a help text: the help's lines and
// the value in parentheses, marked "/", "|" ... "\", the number on the
// middle line.
void PrintChoice(int number, std::string_view value, std::string_view help) {
  std::vector<std::string> lines;
  for (std::string_view line : strfmt::Split(help, "\n")) lines.emplace_back(line);
  lines.push_back(strfmt::Sprintf("(%s)", value));
  // For the help "Europe\nWest" and the value "eu" there are three lines, so the middle is (3 - 1)
  // / 2 = 1 and the number stands beside "West". With a single help line there are two lines and
  // the middle is 0, the first.
  const std::size_t middle = (lines.size() - 1) / 2;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The value's line follows at least one help line, so the first and last lines differ and both
    // end marks are printed.
    char mark = i == 0 ? '/' : i + 1 == lines.size() ? '\\' : '|';
    std::string column = i == middle ? strfmt::Sprintf("%2d", number) : "  ";
    Printf("%s %c %s\n", column, mark, lines[i]);
  }
}

}  // namespace

Result<char> CommandDefault(std::span<const std::string> commands, int default_index) {
  std::vector<std::string> letters;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    // An empty entry has no letter to skip; substr(1) on an empty string would throw.
    std::string_view text = std::string_view(c).substr(c.empty() ? 0 : 1);
    Printf("%c) %s%s\n", c.empty() ? ' ' : c[0], text, static_cast<int>(i) == default_index ? " (default)" : "");
    letters.push_back(c.substr(0, 1));
  }
  // Any index outside the list, -1 included, means that Enter picks nothing.
  const bool has_default = default_index >= 0 && static_cast<std::size_t>(default_index) < commands.size();
  for (;;) {
    auto answer = promptLine(strfmt::Join(letters, "/") + "> ");
    if (!answer) return Unexpected(answer.error());
    std::string lowered = *answer;
    for (char& ch : lowered) ch = AsciiLower(ch);
    if (lowered.empty()) {
      // Taken before AskAgain is consulted, so an ended input still gets the default.
      if (has_default) return letters[static_cast<std::size_t>(default_index)][0];
      if (Error err = AskAgain()) return Unexpected(err);
      Print(kRequiredNoDefault);
      continue;
    }
    if (lowered.size() == 1) {
      for (const std::string& letter : letters) {
        // Case is ignored in the comparison, but the letter returned is the one from the list, so
        // callers can compare it with their own spelling.
        if (!letter.empty() && AsciiLower(letter[0]) == lowered[0]) return letter[0];
      }
      if (Error err = AskAgain()) return Unexpected(err);
      Printf("This value must be one of the following characters: %s.\n", strfmt::Join(letters, ", "));
      continue;
    }
    if (Error err = AskAgain()) return Unexpected(err);
    Printf("This value must be a single character, one of the following: %s.\n", strfmt::Join(letters, ", "));
  }
}

Result<std::string> Choose(std::string_view what, std::string_view kind, std::span<const std::string> values,
                           std::span<const std::string> helps, std::string_view def, bool required, bool exclusive) {
  std::string_view description = exclusive ? "an existing" : "your own";
  Printf("Choose a number from below, or type in %s %s.\n", description, kind);
  if (!def.empty()) {
    Printf("Press Enter for the default (%s).\n", def);
  } else if (!required) {
    Print("Press Enter to leave empty.\n");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    // Odd and even choices alternate in colour to set neighbours apart; the reset after each keeps
    // the colour from running on into the prompt.
    Print(number % 2 == 1 ? lib::terminal::RedFg : lib::terminal::GreenFg);
    // helps may be shorter than values, or empty. A choice without a help text takes the one-line
    // form.
    std::string_view help = i < helps.size() ? std::string_view(helps[i]) : std::string_view();
    if (!help.empty()) {
      PrintChoice(number, values[i], help);
    } else {
      Printf("%2d > %s\n", number, values[i]);
    }
    Print(lib::terminal::Reset);
  }
  for (;;) {
    auto answer = promptLine(std::string(what) + "> ");
    if (!answer) return Unexpected(answer.error());
    // A reply that parses as an integer counts as a position and nothing else. With three choices
    // "4" is refused even where free text is allowed, and a listed value made of digits has to be
    // picked by its number.
    if (auto number = strconv::ParseInt(*answer)) {
      // The lower bound keeps 0 from becoming index -1 below.
      if (*number >= 1 && static_cast<uint64_t>(*number) <= values.size()) {
        return values[static_cast<std::size_t>(*number - 1)];
      }
      if (Error err = AskAgain()) return Unexpected(err);
      Print("No choices with this number.\n");
      continue;
    }
    // Checked before the empty reply is handled, so if "" is one of the values Enter picks it,
    // required or not.
    for (const std::string& v : values) {
      if (*answer == v) return v;
    }
    if (!answer->empty()) {
      if (!exclusive) return *answer;
      if (Error err = AskAgain()) return Unexpected(err);
      Printf("This value must match %s value.\n", "an existing");
      continue;
    }
    if (!required) return std::string();
    if (!def.empty()) return std::string(def);
    if (Error err = AskAgain()) return Unexpected(err);
    Print(kRequiredNoDefault);
  }
}

Result<std::string> Enter(std::string_view what, std::string_view kind, std::string_view def, bool required) {
  Printf("Enter a %s.", kind);
  if (!def.empty()) {
    Printf(" Press Enter for the default (%s).\n", def);
  } else if (required) {
    Print("\n");
  } else {
    Print(" Press Enter to leave empty.\n");
  }
  for (;;) {
    auto answer = promptLine(std::string(what) + "> ");
    if (!answer) return answer;
    // An optional question passes the empty reply on even when a default was shown; Enter turns
    // into def for a required one.
    if (!required || !answer->empty()) return answer;
    if (!def.empty()) return std::string(def);
    if (Error err = AskAgain()) return Unexpected(err);
    Print(kRequiredNoDefault);
  }
}

// Keeps asking until a number within both bounds arrives, so min must not be above max, or no
// reply could be accepted.
Result<int64_t> ChooseNumber(std::string_view what, int64_t min, int64_t max) {
  for (;;) {
    auto answer = promptLine(std::string(what) + "> ");
    if (!answer) return Unexpected(answer.error());
    auto number = strconv::ParseInt(*answer);
    if (number && *number >= min && *number <= max) return *number;
    if (Error err = AskAgain()) return Unexpected(err);
    if (!number) {
      Printf("Bad number: %v\n", number.error());
    } else {
      Printf("Out of range - %d to %d inclusive\n", min, max);
    }
  }
}

Result<std::string> ChooseOption(const fs::Option& o, std::string_view name) {
  (void)name;
  Printf("Option %s.\n", o.Name);
  if (!o.Help.empty()) {
    // Closes up paragraphs: "How many.\n\nAt most ten.\n" is shown as two adjacent lines.
    Print(strfmt::ReplaceAll(fs::TrimSpace(o.Help), "\n\n", "\n"));
    Print("\n");
  }
  std::string def = OptionDefaultText(o);
  // Password options leave here, before any parsing, so their examples are not offered and the
  // obscured text is returned untouched.
  if (o.IsPassword) return ChoosePassword(def, o.Required);

  std::string kind = KindText(o);
  std::vector<std::string> values, helps;
  for (const OptionExample& e : o.Examples) {
    values.push_back(e.Value);
    helps.push_back(e.Help);
  }
  for (;;) {
    auto answer = o.Examples.empty() ? Enter(o.Name, kind, def, o.Required)
                                     : Choose(o.Name, kind, values, helps, def, o.Required, o.Exclusive);
    // An empty answer means there is nothing to set, so it must not reach the parser, which could
    // refuse it for a number or a size.
    if (!answer || answer->empty()) return answer;
    // Without a default there is no type to parse into, and the reply is taken as text.
    auto parsed = o.Default.has_value() ? o.Default.Parse(*answer) : AnyValue::Of(*answer);
    if (!parsed) {
      if (Error err = AskAgain()) return Unexpected(err);
      Printf("Failed to parse %q: %v\n", *answer, parsed.error());
      continue;
    }
    // Written back in the form the option's settings are read in.
    fs::Option converted = o;
    // The value goes through a copy, as o is const. Formatting it normalises the reply: "16M" for
    // a size comes back as "16Mi".
    converted.Value = std::move(*parsed);
    return converted.String();
  }
}

Result<std::string> ChoosePassword(std::string_view current, bool required) {
  Print("Choose an alternative below.");
  std::vector<std::string> commands = {"yYes, type in my own password", "gGenerate random password"};
  int default_index = -1;
  if (!current.empty()) {
    commands.emplace_back("nNo, keep existing");
  } else if (!required) {
    commands.emplace_back("nNo, leave this optional password blank");
  }
  // A third entry exists when Enter can mean something: keep the current password, or leave an
  // optional one blank. For a required password without a current value the index stays -1 and
  // Enter is refused.
  if (commands.size() == 3) {
    Printf(" Press Enter for the default (%s).", "n");
    default_index = 2;
  }
  Print("\n");
  auto what = CommandDefault(commands, default_index);
  if (!what) return Unexpected(what.error());
  switch (*what) {
    case 'y': {
      auto password = ChangePassword("the");
      if (!password) return password;
      return obscure::Obscure(*password);
    }
    case 'g':
      // Turning a generated password down returns to the strength question, so another strength
      // can be chosen for the next one.
      for (;;) {
        Print("Password strength in bits.\n64 is just about memorable\n128 is secure\n1024 is the maximum\n");
        auto bits = ChooseNumber("Bits", 64, 1024);
        if (!bits) return Unexpected(bits.error());
        auto password = lib::random::Password(static_cast<int>(*bits));
        if (!password) fs::Fatalf(nullptr, "Failed to make password: %v", password.error());
        Printf("Your password is: %s\n", *password);
        Print(
            "Use this password? Please note that an obscured version of this \n"
            "password (and not the password itself) will be stored under your \n"
            "configuration file, so keep this generated password in a safe place.\n");
        const std::string yes_no[] = {"yYes", "nNo"};
        auto use = CommandDefault(yes_no, 0);
        if (!use) return Unexpected(use.error());
        if (*use == 'y') return obscure::Obscure(*password);
        if (Error err = AskAgain()) return Unexpected(err);
      }
    // Reached for "n": gives the current password back as it is, still obscured, or "" where there
    // was none.
    default:
      return std::string(current);
  }
}

// Gives the password in plain form; ChoosePassword obscures it afterwards. After a mismatch both
// entries are asked for again, since either could hold the typing error.
Result<std::string> ChangePassword(std::string_view word) {
  for (;;) {
    auto first = GetPassword(strfmt::Sprintf("Enter %s password:", word));
    if (!first) return first;
    auto second = GetPassword(strfmt::Sprintf("Confirm %s password:", word));
    if (!second) return second;
    if (*first == *second) return first;
    if (Error err = AskAgain()) return Unexpected(err);
    Print("Passwords do not match!\n");
  }
}

Error backendConfig(const Context& ctx, std::string_view name, configmap::Mapper& m, const fs::RegInfo& ri,
                    const configmap::Getter& choices, std::string_view state) {
  fs::ConfigIn in{std::string(state), ""};
  for (;;) {
    auto out = fs::BackendConfig(ctx, name, m, ri, choices, in);
    if (!out) return out.error();
    // An error text inside a step is shown and the dialogue goes on, unlike a failed result, which
    // ends it above.
    if (!out->Error.empty()) Printf("%s\n", out->Error);
    in = fs::ConfigIn{out->State, out->Result};
    if (out->Option) {
      fs::Option& o = *out->Option;
      fs::Debugf(name, "config: reading config parameter %q", o.Name);
      // Gives the option a type, so that the answer can be parsed and stored as text.
      if (!o.Default.has_value()) o.Default = AnyValue::Of(std::string());
      // Recognises a confirmation by its exact shape: a boolean default and two exclusive
      // examples, true as "Yes" and then false as "No". Such a question is asked by letter instead
      // of as a numbered list.
      const bool yes_no = o.Default.As<bool>() != nullptr && o.Examples.size() == 2 &&
                          o.Examples[0].Value == "true" && o.Examples[0].Help == "Yes" &&
                          o.Examples[1].Value == "false" && o.Examples[1].Help == "No" && o.Exclusive;
      if (yes_no) {
        Printf("%s\n", o.Help);
        const std::string commands[] = {"yYes", "nNo"};
        auto answer = CommandDefault(commands, *o.Default.As<bool>() ? 0 : 1);
        if (!answer) return answer.error();
        in.Result = *answer == 'y' ? "true" : "false";
      } else {
        auto value = ChooseOption(o, name);
        if (!value) return value.error();
        // After an empty reply the option is left alone, so its String below passes the unchanged
        // value, such as the default, to the next step.
        if (!value->empty()) {
          if (Error err = fs::SetOptionText(o, *value)) return errors::New("failed to set option: %w", err);
        }
        in.Result = o.String();
      }
    }
    // The state alone decides the end. A step that brings a state but no option runs on at once,
    // with the result it supplied itself.
    if (in.State.empty()) return {};
    Print("\n");
  }
}

// Saves at once, unlike backendConfig, which leaves that to its caller.
void DeleteRemote(std::string_view name) {
  LoadedData()->DeleteSection(name);
  SaveConfig();
}

}  // namespace ferrow::fs::config
