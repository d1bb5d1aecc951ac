// The backend configuration dialogue: a backend's questions as a state
// machine whose whole state is one text, so that a dialogue can stop after
// any question and go on later, in the same call or another.
//
// Each step takes a ConfigIn (the state and the answer to the last
// question) and gives a ConfigOut (the next state and a question, a message,
// an answer of its own, or nothing more to do):
//
//   Result<ConfigOut> Config(const Context&, std::string_view name, Mapper& m, const ConfigIn& in) {
//     if (in.State.empty()) return ConfigConfirm("ask_region", false, "use_region", "Use a region?");
//     if (in.State == "ask_region" && in.Result == "true") return ConfigInput("region", "region", "Region");
//     if (in.State == "region") m.Set("region", in.Result);
//     return ConfigOut{};  // done
//   }
//
// States beginning with "*" belong to the engine: "*all", "*all-set" and
// "*all-advanced" walk every option of the backend, "*postconfig" goes on
// with the backend's own steps after the walk, and states beginning with
// "*oauth" run the OAuth sign-in.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/config/configmap/configmap.h"
#include "fs/option.h"
#include "fs/registry.h"

namespace ferrow::fs {

// The input of one step.
struct ConfigIn {
  std::string State;   // the state to run; "" starts the backend's dialogue
  std::string Result;  // the answer to the last question, or a chosen value
};

// The output of one step. A default-made ConfigOut ends the dialogue.
struct ConfigOut {
  std::string State;  // the next state; "" ends the dialogue
  // The question to ask: Name is the key of an answer given in advance,
  // Help the question, Default the proposed answer, Examples the choices.
  std::optional<fs::Option> Option;
  // Set by a step that needs an OAuth sign-in before it goes on; only its
  // presence counts here. Never written to JSON.
  std::any OAuth;
  std::string Error;   // a message to show; the dialogue goes on at State
  std::string Result;  // an answer the step chose, passed to the next state
};

// The keys with a fixed meaning in a dialogue.
inline constexpr std::string_view ConfigProvider = "provider";
inline constexpr std::string_view ConfigEdit = "config_fs_edit";
inline constexpr std::string_view ConfigAdvanced = "config_fs_advanced";

// The OAuth sign-in steps, for every state beginning with "*oauth":
// (context, remote name, settings, backend, input) -> output. Installed by
// the OAuth support while the program starts; until then it fails.
using ConfigOAuthFunc = std::function<Result<ConfigOut>(const Context& ctx, std::string_view name,
                                                        config::configmap::Mapper& m, const RegInfo& ri,
                                                        const ConfigIn& in)>;
extern ConfigOAuthFunc ConfigOAuthHook;

// Helpers that build the common kinds of step.

// ConfigGoto continues at once at state.
ConfigOut ConfigGoto(std::string_view state);
// ConfigResult continues at state with result as the answer.
ConfigOut ConfigResult(std::string_view state, std::string_view result);
// ConfigError shows message, then continues at state.
ConfigOut ConfigError(std::string_view state, std::string_view message);
// ConfigInputOptional asks for a text that may be empty.
ConfigOut ConfigInputOptional(std::string_view state, std::string_view name, std::string_view help);
// ConfigInput asks for a text that must not be empty.
ConfigOut ConfigInput(std::string_view state, std::string_view name, std::string_view help);
// ConfigConfirm asks yes ("true") or no ("false"), proposing def.
ConfigOut ConfigConfirm(std::string_view state, bool def, std::string_view name, std::string_view help);
// ConfigChooseFixed asks for one of choices or a value of one's own,
// proposing the first choice.
ConfigOut ConfigChooseFixed(std::string_view state, std::string_view name, std::string_view help,
                            std::vector<OptionExample> choices);
// ConfigChooseExclusiveFixed asks for exactly one of choices, proposing the
// first; a single choice is taken without asking; no choice at all fails
// ("no items found in: <help>").
Result<ConfigOut> ConfigChooseExclusiveFixed(std::string_view state, std::string_view name, std::string_view help,
                                             std::vector<OptionExample> choices);
// ConfigChoose is ConfigChooseFixed over count choices, choice(i) giving
// the value and help of choice i.
ConfigOut ConfigChoose(std::string_view state, std::string_view name, std::string_view help, int count,
                       const std::function<std::pair<std::string, std::string>(int i)>& choice);

// StatePush gives the state text with values pushed in front: each value
// with "," written as "，" (U+FF0C), then state when not empty, all joined
// by ",". StatePush("b,c", {"a"}) is "a,b,c".
std::string StatePush(std::string_view state, std::span<const std::string_view> values);
template <class... V>
std::string StatePush(std::string_view state, const V&... values) {
  if constexpr (sizeof...(V) == 0) {
    return std::string(state);
  } else {
    const std::string_view list[] = {std::string_view(values)...};
    return StatePush(state, std::span<const std::string_view>(list, sizeof...(V)));
  }
}

// StatePop takes the first value off the state: (rest, value). The value's
// "，" turn back into ","; a state without "," gives ("", state).
std::pair<std::string, std::string> StatePop(std::string_view state);

// MatchProvider reports whether a provider list ("", "a,b" or "!a,b" for
// every provider but those) holds provider; an empty list or an empty
// provider always matches. Exact comparisons.
bool MatchProvider(std::string_view provider_list, std::string_view provider);

// BackendConfig runs the steps of a remote's dialogue from in, until one
// needs the caller: it fails, it ends (empty State), it asks a question
// (Option) or it has a message (Error). choices holds answers given in
// advance by question name. The caller shows the question or message and
// calls again with the state it got and the answer.
Result<ConfigOut> BackendConfig(const Context& ctx, std::string_view name, config::configmap::Mapper& m,
                                const RegInfo& ri, const config::configmap::Getter& choices, ConfigIn in);

// OptionDefaultText gives an option's default in the text form its settings
// are written in ("" without a default).
std::string OptionDefaultText(const fs::Option& o);

// SetOptionText sets a whole value written as text into an option: a list
// option, which takes one item per Set, gets the list the text holds.
Error SetOptionText(fs::Option& o, std::string_view text);

}  // namespace ferrow::fs
