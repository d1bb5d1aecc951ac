// Asking for a password: the prompt, the echo-less read from a console and
// the rules a password must meet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace ferrow::fs::config {

// The input that answers prompts and its descriptor (for the console test);
// standard input unless replaced.
struct PromptInput {
  io::Reader* reader = nullptr;
  int fd = -1;  // -1: never a console
};

// SetPromptInput replaces the input that answers prompts, and forgets
// whether the previous one had ended; SetPromptInput({}) restores standard
// input. Set while the program initialises, or by tests.
void SetPromptInput(PromptInput input);

// SetPasswordPromptOutput replaces where password prompts and their
// messages go (standard error); nullptr restores it.
void SetPasswordPromptOutput(io::Writer* out);
io::Writer& PasswordPromptOutput();

// The input ended: no answer can come any more.
extern const Error ErrPromptInputEnded;

// ReadPassword reads a password: from a console without echo (then a line
// feed goes to the prompt output), else one line of the input, trimmed.
// Once the input has ended it gives ErrPromptInputEnded, at once and ever
// after. A console that cannot be read ends the process.
Result<std::string> ReadPassword();

// checkPassword gives the password in Unicode NFKC form, or an error for
// one that is not UTF-8 or is empty once trimmed. White space at either end
// stays part of the password; a warning about it goes to the prompt output.
Result<std::string> checkPassword(std::string_view password);

// GetPassword writes prompt on its own line, then "password:" and reads
// until a password passes checkPassword, telling why each other one was
// refused. It fails only when the input has ended (ErrPromptInputEnded).
Result<std::string> GetPassword(std::string_view prompt);

}  // namespace ferrow::fs::config
