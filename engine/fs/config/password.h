// Asking the user: the input that answers questions, where questions go,
// the line reader, the echo-less password read from a console and the rules
// a password must meet.
#pragma once

#include <functional>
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

// SetPromptOutput replaces where questions and their messages go (standard
// output, through the terminal layer); nullptr restores it.
void SetPromptOutput(io::Writer* out);
io::Writer& PromptOutput();

// The input ended: no answer can come any more.
extern const Error ErrPromptInputEnded;

// PromptInputEnded reports whether the prompt input has ended, so that a
// question about to ask again fails with ErrPromptInputEnded instead.
bool PromptInputEnded();

// promptLine asks one question: it writes prompt to the prompt output and
// gives one line of the prompt input, trimmed of white space. Once the input
// has ended it gives the empty text, which questions take as Enter, at once
// and ever after; any other read error ends the process ("Failed to read:
// %v"). A console keeps its own line editing. Replaceable, to answer
// questions from elsewhere.
extern std::function<Result<std::string>(std::string_view prompt)> promptLine;

// ReadPassword reads a password: from a console without echo (then a line
// feed goes to the password prompt output), else a line through promptLine.
// Once the input has ended it gives the empty text, at once and ever after.
// A console that cannot be read ends the process.
Result<std::string> ReadPassword();

// checkPassword gives the password in Unicode NFKC form, or an error for
// one that is not UTF-8 or is empty once trimmed. White space at either end
// stays part of the password; a warning about it goes to the prompt output.
Result<std::string> checkPassword(std::string_view password);

// GetPassword writes prompt on its own line, then "password:" and reads
// until a password passes checkPassword, telling why each other one was
// refused. It fails only when the input has ended before a good one came
// (ErrPromptInputEnded).
Result<std::string> GetPassword(std::string_view prompt);

}  // namespace ferrow::fs::config
