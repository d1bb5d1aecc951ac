#include "fs/config/password.h"

#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/errors/syscall.h"
#include "base/strfmt/utf8.h"
#include "fs/log.h"
#include "fs/value.h"
#include "lib/terminal/terminal.h"

namespace ferrow::fs::config {

const Error ErrPromptInputEnded = errors::Sentinel("no more input to read the password from");

namespace {

// Unbuffered, so that nothing past the answer is taken from the input.
class FdReader : public io::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  io::IOResult Read(io::Bytes p) override {
    for (;;) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, errors::New("read standard input: %w", errors::FromErrno(errno))};
      if (n == 0) return {0, io::ErrEOF};
      return {static_cast<std::size_t>(n), {}};
    }
  }

 private:
  int fd_;
};

class FdWriter : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  io::IOResult Write(io::ConstBytes p) override {
    std::size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, errors::New("write: %w", errors::FromErrno(errno))};
      done += static_cast<std::size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
};

struct PromptState {
  std::mutex mu;
  PromptInput input;
  bool ended = false;  // the input gave its end: never read it again
  io::Writer* output = nullptr;
};

PromptState& State() {
  static PromptState st;
  return st;
}

PromptInput StandardInput() {
  static FdReader stdin_reader(STDIN_FILENO);
  return {&stdin_reader, STDIN_FILENO};
}

void Print(std::string_view text) { io::WriteAll(PasswordPromptOutput(), text); }

// One line of the input, or ErrPromptInputEnded when it has ended.
Result<std::string> ReadLine(PromptState& st) {
  if (st.ended) return Unexpected(ErrPromptInputEnded);
  std::string line;
  char c;
  for (;;) {
    io::IOResult r = st.input.reader->Read(io::Bytes(&c, 1));
    if (r.n == 1) {
      if (c == '\n') break;
      line.push_back(c);
      continue;
    }
    if (r.err) {
      // Whatever ended the input, no more answers will come from it.
      st.ended = true;
      if (line.empty()) return Unexpected(ErrPromptInputEnded);
      break;
    }
  }
  return std::string(fs::TrimSpace(line));
}

}  // namespace

void SetPromptInput(PromptInput input) {
  PromptState& st = State();
  std::lock_guard lock(st.mu);
  st.input = input.reader ? input : StandardInput();
  st.ended = false;
}

void SetPasswordPromptOutput(io::Writer* out) {
  PromptState& st = State();
  std::lock_guard lock(st.mu);
  st.output = out;
}

io::Writer& PasswordPromptOutput() {
  static FdWriter stderr_writer(STDERR_FILENO);
  PromptState& st = State();
  std::lock_guard lock(st.mu);
  return st.output ? *st.output : stderr_writer;
}

Result<std::string> ReadPassword() {
  PromptState& st = State();
  std::unique_lock lock(st.mu);
  if (!st.input.reader) st.input = StandardInput();
  if (st.input.fd >= 0 && lib::terminal::IsTerminal(st.input.fd)) {
    int fd = st.input.fd;
    lock.unlock();
    auto pw = lib::terminal::ReadPassword(fd);
    if (!pw && Is(pw.error(), io::ErrEOF)) {
      std::lock_guard relock(st.mu);
      st.ended = true;
      return Unexpected(ErrPromptInputEnded);
    }
    if (!pw) fs::Fatalf(nullptr, "Failed to read password: %v", pw.error());
    Print("\n");
    return pw;
  }
  return ReadLine(st);
}

Result<std::string> checkPassword(std::string_view password) {
  if (!utf8::Valid(password)) return Unexpected(errors::New("password contains invalid utf8 characters"));
  std::string_view trimmed = fs::TrimSpace(password);
  if (trimmed.size() != password.size()) {
    Print("Your password contains leading/trailing whitespace - in previous versions of ferrow this was stripped\n");
  }
  std::string normalised;
  utf8proc_uint8_t* nfkc = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(password.data()),
                                    static_cast<utf8proc_ssize_t>(password.size()), &nfkc,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                   UTF8PROC_COMPAT));
  if (n < 0) return Unexpected(errors::New("password contains invalid utf8 characters"));
  normalised.assign(reinterpret_cast<const char*>(nfkc), static_cast<std::size_t>(n));
  std::free(nfkc);
  if (normalised.empty() || trimmed.empty()) return Unexpected(errors::New("no characters in password"));
  return normalised;
}

Result<std::string> GetPassword(std::string_view prompt) {
  Print(prompt);
  Print("\n");
  for (;;) {
    Print("password:");
    auto pw = ReadPassword();
    if (!pw) return pw;
    auto checked = checkPassword(*pw);
    if (checked) return checked;
    Print(strfmt::Sprintf("Bad password: %v\n", checked.error()));
  }
}

}  // namespace ferrow::fs::config
