/*
 * Runs the configuration of a remote as a dialogue driven by a state string. BackendConfig feeds
 * each step's state and result into the next until a step asks a question, carries a message,
 * fails or gives an empty state. States that begin with "*" are internal, such as the walk over
 * the options in configAll; the others go to the backend's own Config. The position lives in the
 * state string, packed by StatePush and unpacked by StatePop, so the caller has to bring it back
 * along with the answer.
 */
#include "fs/backend_config.h"

#include "base/strconv/strconv.h"
#include "base/strfmt/strings.h"
#include "fs/config_info.h"
#include "fs/log.h"

namespace ferrow::fs {

namespace {

using config::configmap::Getter;
using config::configmap::Mapper;

constexpr std::string_view kComma = ",";
constexpr std::string_view kFullWidthComma = "\xef\xbc\x8c";  // U+FF0C

constexpr std::string_view kStateAll = "*all";
constexpr std::string_view kStateAllSet = "*all-set";
constexpr std::string_view kStateAllAdvanced = "*all-advanced";
constexpr std::string_view kStatePostConfig = "*postconfig";

fs::Option Question(std::string_view name, std::string_view help) {
  fs::Option o;
  o.Name = name;
  o.Help = help;
  return o;
}

ConfigOut Ask(std::string_view state, fs::Option o) {
  ConfigOut out;
  out.State = state;
  out.Option = std::move(o);
  return out;
}

// The state of the walk over all options: the action, the option's index
// and whether the advanced options are being walked.
std::string AllState(std::string_view action, std::size_t number, bool advanced) {
  return StatePush("", action, std::to_string(number), advanced ? "true" : "false");
}

// Does one step of the walk. In "*all,3,false" the values are the action, the option's index and
// the advanced flag. A bare "*all" starts with the plain options at index 0, since a missing
// number reads as 0 and a missing flag as false.
Result<ConfigOut> configAll(Mapper& m, const RegInfo& ri, const ConfigIn& in) {
  if (!ri.Options || ri.Options->empty()) return ConfigGoto(kStatePostConfig);
  const fs::Options& options = *ri.Options;

  auto [rest, action] = StatePop(in.State);
  auto [rest2, number_text] = StatePop(rest);
  std::string advanced_text = StatePop(rest2).second;
  int64_t number = 0;
  if (!number_text.empty()) {
    auto n = strconv::ParseInt(number_text);
    if (!n) return Unexpected(errors::New("internal error: bad state number: %w", n.error()));
    number = *n;
  }
  bool advanced = advanced_text == "true";

  const auto count = static_cast<int64_t>(options.size());
  if (number == count) {
    if (options.HasAdvanced()) return ConfigConfirm(kStateAllAdvanced, false, ConfigAdvanced, "Edit advanced config?");
    return ConfigGoto(kStatePostConfig);
  }
  // A number equal to count has already returned above, so what passes this check is a valid
  // index.
  if (number < 0 || number > count) return Unexpected(errors::New("internal error: option out of range"));
  const auto index = static_cast<std::size_t>(number);
  const fs::Option& o = options[index];

  if (action == kStateAll) {
    // Hidden options and those of the other kind are passed over. If option 2 is advanced, a plain
    // walk goes from "*all,2,false" to "*all,3,false".
    if ((o.Hide & OptionHideFromConfigurator) != 0 || o.Advanced != advanced) {
      return ConfigGoto(AllState(kStateAll, index + 1, advanced));
    }
    // Looked up at each option, because an earlier answer in the same walk may have set the
    // provider.
    std::string provider = m.Get(ConfigProvider).value_or("");
    if (!MatchProvider(o.Provider, provider)) return ConfigGoto(AllState(kStateAll, index + 1, advanced));
    fs::Option question = o;
    if (!provider.empty() && !o.Examples.empty()) {
      question.Examples.clear();
      for (const OptionExample& e : o.Examples) {
        if (MatchProvider(e.Provider, provider)) question.Examples.push_back(e);
      }
    }
    // The index stays the same while the question is open. The answer to option 3 comes back in
    // "*all-set,3,false", and only after that does the walk move on to 4.
    return Ask(AllState(kStateAllSet, index, advanced), std::move(question));
  }
  if (action == kStateAllSet) {
    // Only a changed answer is stored, so that an unchanged one does not
    // copy a default into the configuration file.
    if (m.Get(o.Name).value_or("") != in.Result) m.Set(o.Name, in.Result);
    return ConfigGoto(AllState(kStateAll, index + 1, advanced));
  }
  // A yes walks the same list again from index 0 with the flag set. Any other answer counts as no.
  if (action == kStateAllAdvanced) {
    if (in.Result == "true") return ConfigGoto(AllState(kStateAll, 0, true));
    return ConfigGoto(kStatePostConfig);
  }
  return Unexpected(errors::New("internal error: bad state %q", action));
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The state as the debug lines show it. A sign-in state carries the state
// and the answer that led to it, so only its first value, the sign-in
// step, is shown.
std::string LoggedConfigState(std::string_view state) {
  if (HasPrefix(state, "*oauth")) return StatePop(state).second;
  return std::string(state);
}

// Runs one step, then tries to settle its question without the user: first from choices, then from
// the default if AutoConfirm is set. A settled question leaves a result with no Option, so
// BackendConfig carries on by itself.
Result<ConfigOut> backendConfigStep(const Context& ctx, std::string_view name, Mapper& m, const RegInfo& ri,
                                    const Getter& choices, const ConfigIn& in) {
  // Answers are never logged: they may be passwords or tokens.
  Debugf(name, "config in: state=%q", LoggedConfigState(in.State));
  Result<ConfigOut> out;
  // The order of these tests matters. "*all" also catches "*all-set" and "*all-advanced", and the
  // bare "*" has to come after the known prefixes or it would reject them.
  if (HasPrefix(in.State, kStateAll)) {
    out = configAll(m, ri, in);
  } else if (HasPrefix(in.State, "*oauth")) {
    out = ConfigOAuthHook(ctx, name, m, ri, in);
  } else if (HasPrefix(in.State, kStatePostConfig)) {
    // The empty state matches none of the "*" tests, so this goes one level deeper and reaches the
    // backend's own Config, if it has one.
    return backendConfigStep(ctx, name, m, ri, choices, ConfigIn{"", in.Result});
  } else if (HasPrefix(in.State, "*")) {
    out = Unexpected(errors::New("unknown internal state %q", in.State));
  } else if (!ri.Config) {
    return ConfigOut{};
  } else {
    out = ri.Config(ctx, name, m, in);
  }
  if (!out) {
    Debugf(name, "config out: err=%v", out.error());
    return out;
  }

  if (out->OAuth.has_value()) {
    // The OAuth steps run first and then continue at the state the step
    // asked for; the incoming state and answer travel along.
    out = ConfigGoto(StatePush("", "*oauth", out->State, in.State, in.Result));
  }

  if (out->Option) {
    fs::Option& o = *out->Option;
    // Answers are looked up and stored by name, so a question without one could not be settled.
    if (o.Name.empty()) return Unexpected(errors::New("internal error: no name set in Option"));
    if (auto given = choices.Get(o.Name)) {
      Debugf(name, "config: answer given in advance for %q found for state %q", o.Name,
             LoggedConfigState(out->State));
      out = ConfigResult(out->State, *given);
    } else if (GetConfig(ctx)->AutoConfirm) {
      // Worked out before out is assigned, because o refers into out and is gone after that.
      std::string def = OptionDefaultText(o);
      Debugf(name, "Auto confirm is set, choosing default %q for state %q, override by setting config parameter %q",
             def, LoggedConfigState(out->State), o.Name);
      out = ConfigResult(out->State, def);
    } else if (choices.Get(ConfigEdit) == "true") {
      if (auto current = m.Get(o.Name)) {
        // Propose the remote's present setting.
        fs::Option edited = o;
        if (Error err = SetOptionText(edited, *current)) {
          Errorf(nullptr, "Failed to set %q from %q - using default: %v", o.Name, *current, err);
        } else {
          // The present setting becomes the proposed default, while Value goes back to what the
          // question came with.
          edited.Default = edited.Value;
          edited.Value = o.Value;
          o = std::move(edited);
        }
      }
    }
  }
  Debugf(name, "config out: state=%q", LoggedConfigState(out->State));
  return out;
}

}  // namespace

// The state is left out of the message: it carries the last answer.
ConfigOAuthFunc ConfigOAuthHook = [](const Context&, std::string_view, Mapper&, const RegInfo& ri,
                                     const ConfigIn&) -> Result<ConfigOut> {
  return Unexpected(errors::New("backend %q needs an OAuth sign-in, which this program cannot do", ri.Name));
};

ConfigOut ConfigGoto(std::string_view state) {
  ConfigOut out;
  out.State = state;
  return out;
}

ConfigOut ConfigResult(std::string_view state, std::string_view result) {
  ConfigOut out;
  out.State = state;
  out.Result = result;
  return out;
}

// The message makes BackendConfig return to its caller, along with the state to continue from.
ConfigOut ConfigError(std::string_view state, std::string_view message) {
  ConfigOut out;
  out.State = state;
  out.Error = message;
  return out;
}

ConfigOut ConfigInputOptional(std::string_view state, std::string_view name, std::string_view help) {
  fs::Option o = Question(name, help);
  o.Default = AnyValue::Of(std::string());
  return Ask(state, std::move(o));
}

ConfigOut ConfigInput(std::string_view state, std::string_view name, std::string_view help) {
  ConfigOut out = ConfigInputOptional(state, name, help);
  out.Option->Required = true;
  return out;
}

ConfigOut ConfigConfirm(std::string_view state, bool def, std::string_view name, std::string_view help) {
  fs::Option o = Question(name, help);
  o.Default = AnyValue::Of(def);
  o.Examples = {{"true", "Yes", ""}, {"false", "No", ""}};
  o.Exclusive = true;
  return Ask(state, std::move(o));
}

ConfigOut ConfigChooseFixed(std::string_view state, std::string_view name, std::string_view help,
                            std::vector<OptionExample> choices) {
  fs::Option o = Question(name, help);
  // The first choice has to be copied before the choices are moved below. An empty list leaves the
  // default unset.
  if (!choices.empty()) o.Default = AnyValue::Of(choices.front().Value);
  o.Examples.assign(std::make_move_iterator(choices.begin()), std::make_move_iterator(choices.end()));
  o.Required = true;
  return Ask(state, std::move(o));
}

Result<ConfigOut> ConfigChooseExclusiveFixed(std::string_view state, std::string_view name, std::string_view help,
                                             std::vector<OptionExample> choices) {
  if (choices.empty()) return Unexpected(errors::New("no items found in: %s", help));
  // A single choice is taken without asking, and the step at this state gets it as its result.
  if (choices.size() == 1) return ConfigResult(state, choices.front().Value);
  fs::Option o = Question(name, help);
  o.Default = AnyValue::Of(choices.front().Value);
  o.Examples.assign(std::make_move_iterator(choices.begin()), std::make_move_iterator(choices.end()));
  o.Exclusive = true;
  return Ask(state, std::move(o));
}

ConfigOut ConfigChoose(std::string_view state, std::string_view name, std::string_view help, int count,
                       const std::function<std::pair<std::string, std::string>(int i)>& choice) {
  std::vector<OptionExample> choices;
  for (int i = 0; i < count; ++i) {
    auto [value, choice_help] = choice(i);
    choices.push_back({std::move(value), std::move(choice_help), ""});
  }
  return ConfigChooseFixed(state, name, help, std::move(choices));
}

// Values go in front of the state with their commas replaced, while the state is already packed
// and is added as it is. Pushing "a" and "b" onto "c,d" gives "a,b,c,d"; an empty state adds no
// trailing comma.
std::string StatePush(std::string_view state, std::span<const std::string_view> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(kComma);
    out += strfmt::ReplaceAll(values[i], kComma, kFullWidthComma);
  }
  if (!state.empty()) {
    if (!values.empty()) out.append(kComma);
    out.append(state);
  }
  return out;
}

// The rest comes first in the pair and the popped value second, so "a,b,c" gives "b,c" and "a".
// Without a comma the whole state is the value and the rest is empty.
std::pair<std::string, std::string> StatePop(std::string_view state) {
  std::size_t comma = state.find(',');
  if (comma == std::string_view::npos) return {"", strfmt::ReplaceAll(state, kFullWidthComma, kComma)};
  return {std::string(state.substr(comma + 1)), strfmt::ReplaceAll(state.substr(0, comma), kFullWidthComma, kComma)};
}

// "A,B" matches A and B, and "!A,B" matches everything but those two, as the "!" covers the whole
// list. An empty list or an empty provider matches.
bool MatchProvider(std::string_view provider_list, std::string_view provider) {
  if (provider_list.empty() || provider.empty()) return true;
  bool negate = provider_list.front() == '!';
  if (negate) provider_list.remove_prefix(1);
  bool found = false;
  for (std::string_view p : strfmt::Split(provider_list, ",")) found = found || p == provider;
  return found != negate;
}

Result<ConfigOut> BackendConfig(const Context& ctx, std::string_view name, Mapper& m, const RegInfo& ri,
                                const Getter& choices, ConfigIn in) {
  for (;;) {
    auto out = backendConfigStep(ctx, name, m, ri, choices, in);
    if (!out || out->State.empty() || out->Option || !out->Error.empty()) return out;
    in = ConfigIn{out->State, out->Result};
  }
}

// The value is cleared in a copy, so the text comes from the default and o is left alone.
std::string OptionDefaultText(const fs::Option& o) {
  fs::Option plain = o;
  plain.Value = AnyValue();
  return plain.String();
}

// A list of strings is parsed through the option's present value and stored directly, while other
// types go through Set. If the list does not parse, o keeps its old value.
Error SetOptionText(fs::Option& o, std::string_view text) {
  AnyValue current = o.GetValue();
  if (current.As<std::vector<std::string>>() == nullptr) return o.Set(text);
  auto list = current.Parse(text);
  if (!list) return list.error();
  o.Value = std::move(*list);
  return {};
}

}  // namespace ferrow::fs
