#include "lib/terminal/terminal.h"
#include "base/platform/fd.h"


#include <cerrno>
#include <mutex>

#include "base/environ/environ.h"
#include "base/errors/syscall.h"
#include "base/platform/console.h"
#include "base/platform/stdio.h"
#include "fs/config_info.h"

namespace ferrow::lib::terminal {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

Error Errno(std::string_view op, int errnum) { return errors::New("%s: %w", op, errors::FromErrno(errnum)); }

// Removes escape sequences, also those split across writes: CSI (ESC "["
// parameters, intermediates, a final byte), the string sequences OSC, DCS,
// SOS, PM and APC (ended by BEL or ESC "\"), and the other ESC sequences
// (intermediates and a final byte). A control character that cannot belong
// to a sequence ends it and is kept.
class StripWriter final : public io::Writer {
 public:
  explicit StripWriter(io::Writer& out) : out_(out) {}

  io::IOResult Write(io::ConstBytes p) override {
    std::string kept;
    kept.reserve(p.size());
    for (char c : p) {
      if (Step(static_cast<unsigned char>(c))) kept.push_back(c);
    }
    if (Error err = io::WriteAll(out_, kept)) return {0, err};
    return {p.size(), {}};
  }

 private:
  enum class St { kText, kEsc, kEscIntermediate, kCsi, kString, kStringEsc };

  // Whether c is text to keep; advances the state.
  bool Step(unsigned char c) {
    switch (st_) {
      case St::kText:
        if (c == kEsc) {
          st_ = St::kEsc;
          return false;
        }
        return true;
      case St::kEsc:
        if (c == '[') {
          st_ = St::kCsi;
        } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
          st_ = St::kString;
        } else if (c >= 0x20 && c <= 0x2f) {
          st_ = St::kEscIntermediate;
        } else if (c >= 0x30 && c <= 0x7e) {
          st_ = St::kText;
        } else {
          return Abort(c);
        }
        return false;
      case St::kEscIntermediate:
        if (c >= 0x20 && c <= 0x2f) return false;
        if (c >= 0x30 && c <= 0x7e) {
          st_ = St::kText;
          return false;
        }
        return Abort(c);
      case St::kCsi:
        if (c >= 0x20 && c <= 0x3f) return false;
        if (c >= 0x40 && c <= 0x7e) {
          st_ = St::kText;
          return false;
        }
        return Abort(c);
      case St::kString:
        if (c == kBel) {
          st_ = St::kText;
        } else if (c == kEsc) {
          st_ = St::kStringEsc;
        }
        return false;
      case St::kStringEsc:
        // ESC "\" ends the string; any other ESC starts a new sequence.
        if (c == '\\') {
          st_ = St::kText;
          return false;
        }
        st_ = St::kEsc;
        return Step(c);
    }
    return true;
  }

  bool Abort(unsigned char c) {
    st_ = St::kText;
    return Step(c);
  }

  io::Writer& out_;
  St st_ = St::kText;
};

// Hands escape sequences to the console layer: unchanged where the console
// carries them out (every POSIX terminal, a Windows console with virtual
// terminal processing) and where out is not a console at all (the color
// mode ALWAYS asked for them); removed on a console that cannot.
class TranslateWriter final : public io::Writer {
 public:
  TranslateWriter(io::Writer& out, int fd) : out_(out) {
    if (fd >= 0 && platform::IsTerminal(fd) && !platform::EnableEscapeSequences(fd)) {
      strip_ = std::make_unique<StripWriter>(out);
    }
  }
  io::IOResult Write(io::ConstBytes p) override { return strip_ ? strip_->Write(p) : out_.Write(p); }

 private:
  io::Writer& out_;
  std::unique_ptr<StripWriter> strip_;
};

class PassWriter final : public io::Writer {
 public:
  explicit PassWriter(io::Writer& out) : out_(out) {}
  io::IOResult Write(io::ConstBytes p) override { return out_.Write(p); }

 private:
  io::Writer& out_;
};

std::once_flag g_start;
std::unique_ptr<io::Writer> g_out;

class ConsoleOut final : public io::Writer {
 public:
  io::IOResult Write(io::ConstBytes p) override {
    Start();
    return g_out->Write(p);
  }
};

}  // namespace

WriterKind ChooseWriter(bool console, std::string_view term, fs::TerminalColorMode mode) {
  if (console) {
    if (!term.empty()) return WriterKind::kDirect;
    return mode == fs::TerminalColorModeNever ? WriterKind::kStripper : WriterKind::kTranslator;
  }
  return mode == fs::TerminalColorModeAlways ? WriterKind::kTranslator : WriterKind::kStripper;
}

std::unique_ptr<io::Writer> NewWriter(WriterKind kind, io::Writer& out, int fd) {
  switch (kind) {
    case WriterKind::kDirect:
      return std::make_unique<PassWriter>(out);
    case WriterKind::kTranslator:
      return std::make_unique<TranslateWriter>(out, fd);
    case WriterKind::kStripper:
      break;
  }
  return std::make_unique<StripWriter>(out);
}

void Start() {
  std::call_once(g_start, [] {
    platform::FdWriter& out = platform::Stdout();
    WriterKind kind = ChooseWriter(platform::IsTerminal(out.fd()), environ::Get("TERM"),
                                   fs::GetConfig()->TerminalColorMode);
    g_out = NewWriter(kind, out, out.fd());
  });
}

void Write(std::string_view text) { (void)Out().Write(io::AsBytes(text)); }

io::Writer& Out() {
  static ConsoleOut out;
  return out;
}

Size GetSize() { return GetSizeOf(platform::Stdout().fd()); }

Size GetSizeOf(int fd) {
  auto size = platform::GetTerminalSize(fd);
  if (!size) return Size{};
  return Size{size->width, size->height};
}

bool IsTerminal(int fd) { return platform::IsTerminal(fd); }

void WriteTerminalTitle(std::string_view title) {
  std::string seq = "\x1b]0;";
  for (char c : title) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) seq.push_back(c);
  }
  seq.push_back(kBel);
  (void)io::WriteAll(platform::Stdout(), seq);
}

void HideConsole() { platform::HideConsoleWindow(); }

Result<std::string> ReadPassword(int fd) {
  auto quiet = platform::EchoOff::Start(fd);
  if (!quiet) return Unexpected(Errno(quiet.error().call, quiet.error().errnum));

  std::string line;
  Error err;
  bool ended = false;
  for (;;) {
    char c;
    auto n = platform::Read(fd, std::span<char>(&c, 1));
    if (!n) {
      err = Errno("read", n.error());
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  quiet->reset();
  if (err) return Unexpected(err);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (ended && line.empty()) return Unexpected(io::ErrEOF);
  return line;
}

}  // namespace ferrow::lib::terminal
