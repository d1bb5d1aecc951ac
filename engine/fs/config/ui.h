// The console dialogues of the configuration: lettered and numbered
// choices, text and number entry, password entry and generation, and the
// loop that asks a backend's configuration questions one by one.
//
// Questions go to the prompt output and answers come from the prompt input,
// one line each, through promptLine (fs/config/password.h), so that tests
// and other front ends can answer them. Wrong answers are explained and
// asked again. Once the input has ended every answer is empty, taken as
// Enter (the default); a question that would have to ask again fails with
// ErrPromptInputEnded instead, and the dialogue ends with that error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/config/configmap/configmap.h"
#include "fs/option.h"
#include "fs/registry.h"

namespace ferrow::fs::config {

// CommandDefault asks for one of lettered choices such as "yYes, this is
// OK" (the letter, then what it means), default_index naming the choice
// Enter picks (-1 for none); it gives the chosen letter.
Result<char> CommandDefault(std::span<const std::string> commands, int default_index);

// Choose asks for one of values (described by helps, which may be empty)
// by number or by value, or for a value of one's own unless exclusive.
// kind names what is asked ("value", "signed integer", ...). Enter gives ""
// when no value is required (the setting stays as it is), else def.
Result<std::string> Choose(std::string_view what, std::string_view kind, std::span<const std::string> values,
                           std::span<const std::string> helps, std::string_view def, bool required, bool exclusive);

// Enter asks for a text; Enter gives "" when no value is required, else def.
Result<std::string> Enter(std::string_view what, std::string_view kind, std::string_view def, bool required);

// ChooseNumber asks for a decimal integer from min to max inclusive.
Result<int64_t> ChooseNumber(std::string_view what, int64_t min, int64_t max);

// ChooseOption asks for the value of an option of the remote name and gives
// it as text ready to set, "" when nothing is to be set. A password option
// gives the obscured password.
Result<std::string> ChooseOption(const fs::Option& o, std::string_view name);

// ChoosePassword asks whether to type a password, generate one or keep the
// current (obscured) one, and gives the obscured password to store.
Result<std::string> ChoosePassword(std::string_view current, bool required);

// ChangePassword asks for a password twice until both agree; word names
// the password in the prompts ("Enter the password:").
Result<std::string> ChangePassword(std::string_view word);

// backendConfig runs a backend's configuration dialogue on the console,
// from state to the end, asking every question it brings; answers given in
// advance (choices) are taken without asking. The caller saves the
// configuration afterwards.
Error backendConfig(const Context& ctx, std::string_view name, configmap::Mapper& m, const fs::RegInfo& ri,
                    const configmap::Getter& choices, std::string_view state);

// DeleteRemote removes the remote's section and saves the configuration.
void DeleteRemote(std::string_view name);

}  // namespace ferrow::fs::config
