/*
 * Asks the user for lines and passwords over one shared prompt state, which holds the input, its
 * descriptor, an end flag and two optional outputs. GetPassword loops over ReadPassword and
 * checkPassword; ReadPassword goes to the terminal layer when the descriptor is a console, and
 * otherwise through the replaceable promptLine. Both default routes set the same end flag, and
 * later reads answer "" from it until SetPromptInput clears it.
 */
#include "fs/config/password.h"

#include <utf8proc.h>

#include <cstdlib>
#include <mutex>

#include "base/platform/stdio.h"
#include "base/strfmt/utf8.h"
#include "fs/log.h"
#include "fs/value.h"
#include "lib/terminal/terminal.h"

namespace ferrow::fs::config {

const Error ErrPromptInputEnded = errors::Sentinel("no more input to read the answer from");

namespace {

struct PromptState {
  std::mutex read_mu;  // one reader of the input at a time
  std::mutex mu;       // the fields below; never held while blocked on input
  PromptInput input;
  bool ended = false;  // the input gave its end: never read it again
  io::Writer* password_output = nullptr;
  io::Writer* output = nullptr;
};

// Built on first use, so prompts also work from another file's static initialisers.
PromptState& State() {
  static PromptState st;
  return st;
}

PromptInput StandardInput() { return {&platform::Stdin(), platform::Stdin().fd()}; }

void PasswordPrint(std::string_view text) { io::WriteAll(PasswordPromptOutput(), text); }

// One line of the input; "" once it has ended.
Result<std::string> ReadLine() {
  PromptState& st = State();
  std::lock_guard reading(st.read_mu);
  io::Reader* reader;
  {
    // Taken inside read_mu and dropped before the blocking read. Testing ended only after read_mu
    // is won lets a reader that queued behind the one that met the end return at once.
    std::lock_guard lock(st.mu);
    if (!st.input.reader) st.input = StandardInput();
    if (st.ended) return std::string();
    reader = st.input.reader;
  }
  std::string line;
  char c;
  for (;;) {
    // One byte at a time, so nothing after the line feed is taken from the reader and lost to the
    // next question.
    io::IOResult r = reader->Read(io::Bytes(&c, 1));
    if (r.n == 1) {
      if (c == '\n') break;
      line.push_back(c);
      continue;
    }
    if (r.err) {
      // Text before the end still counts: "abc" without a line feed gives "abc" now and "" on the
      // next call.
      if (!Is(r.err, io::ErrEOF)) fs::Fatalf(nullptr, "Failed to read: %v", r.err);
      std::lock_guard lock(st.mu);
      st.ended = true;
      break;
    }
  }
  return std::string(fs::TrimSpace(line));
}

Result<std::string> DefaultPromptLine(std::string_view prompt) {
  if (!prompt.empty()) io::WriteAll(PromptOutput(), prompt);
  return ReadLine();
}

}  // namespace

std::function<Result<std::string>(std::string_view prompt)> promptLine = DefaultPromptLine;

void SetPromptInput(PromptInput input) {
  PromptState& st = State();
  std::lock_guard lock(st.mu);
  // The reader is borrowed, and a read under way keeps its old pointer, so the old reader must
  // outlive that read.
  st.input = input.reader ? input : StandardInput();
  st.ended = false;
}

namespace {

void SetOutput(io::Writer* PromptState::*slot, io::Writer* out) {
  PromptState& st = State();
  std::lock_guard lock(st.mu);
  st.*slot = out;
}

io::Writer& OutputOr(io::Writer* PromptState::*slot, io::Writer& fallback) {
  PromptState& st = State();
  std::lock_guard lock(st.mu);
  // The lock covers only the choice of writer; writing happens after it is released.
  return st.*slot ? *(st.*slot) : fallback;
}

}  // namespace

void SetPasswordPromptOutput(io::Writer* out) { SetOutput(&PromptState::password_output, out); }
io::Writer& PasswordPromptOutput() { return OutputOr(&PromptState::password_output, platform::Stderr()); }

void SetPromptOutput(io::Writer* out) { SetOutput(&PromptState::output, out); }
io::Writer& PromptOutput() { return OutputOr(&PromptState::output, lib::terminal::Out()); }

Result<std::string> ReadPassword() {
  PromptState& st = State();
  std::unique_lock lock(st.mu);
  if (!st.input.reader) st.input = StandardInput();
  bool console = st.input.fd >= 0 && lib::terminal::IsTerminal(st.input.fd);
  int fd = st.input.fd;
  bool ended = st.ended;
  // ReadLine locks mu itself, so it must be free before promptLine is called.
  lock.unlock();
  if (!console) return promptLine("");
  if (ended) return std::string();
  std::unique_lock reading(st.read_mu);
  auto pw = lib::terminal::ReadPassword(fd);
  reading.unlock();
  if (!pw && Is(pw.error(), io::ErrEOF)) {
    std::lock_guard relock(st.mu);
    st.ended = true;
    return std::string();
  }
  if (!pw) fs::Fatalf(nullptr, "Failed to read password: %v", pw.error());
  // The user's Enter was not echoed, so the line is ended here.
  PasswordPrint("\n");
  return pw;
}

Result<std::string> checkPassword(std::string_view password) {
  if (!utf8::Valid(password)) return Unexpected(errors::New("password contains invalid utf8 characters"));
  std::string_view trimmed = fs::TrimSpace(password);
  if (trimmed.size() != password.size()) {
    PasswordPrint("Your password contains leading/trailing whitespace - in previous versions of ferrow this was stripped\n");
  }
  std::string normalised;
  utf8proc_uint8_t* nfkc = nullptr;
  // The length is passed, so a zero byte does not cut the password short. On success the buffer is
  // the caller's to free; a negative count is an error code.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(password.data()),
                                    static_cast<utf8proc_ssize_t>(password.size()), &nfkc,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                   UTF8PROC_COMPAT));
  if (n < 0) return Unexpected(errors::New("password contains invalid utf8 characters"));
  normalised.assign(reinterpret_cast<const char*>(nfkc), static_cast<std::size_t>(n));
  std::free(nfkc);
  // "   " normalises to three spaces, which is not empty, so the trimmed text is tested too.
  if (normalised.empty() || trimmed.empty()) return Unexpected(errors::New("no characters in password"));
  return normalised;
}

bool PromptInputEnded() {
  PromptState& st = State();
  std::lock_guard lock(st.mu);
  return st.ended;
}

Result<std::string> GetPassword(std::string_view prompt) {
  PasswordPrint(prompt);
  PasswordPrint("\n");
  for (;;) {
    PasswordPrint("password:");
    auto pw = ReadPassword();
    if (!pw) return pw;
    auto checked = checkPassword(*pw);
    if (checked) return checked;
    // Tested only after the check, so a good last line without a line feed is accepted; without
    // this exit, an ended input would give "" forever.
    if (PromptInputEnded()) return Unexpected(ErrPromptInputEnded);
    PasswordPrint(strfmt::Sprintf("Bad password: %v\n", checked.error()));
  }
}

}  // namespace ferrow::fs::config
