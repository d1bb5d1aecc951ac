/*
 * Turns a password into its obscured form and prints it with a newline. Register installs the
 * command, whose handler takes its single argument, or the result of readFirstLine when that
 * argument is a hyphen and standard input is not a terminal. The password then goes to MustObscure
 * inside the callback given to Run; a failed read returns before that, so nothing is printed.
 */
#include "cmd/obscure/obscure.h"

#include <array>

#include "base/platform/console.h"
#include "base/platform/stdio.h"
#include "cmd/cmd.h"
#include "fs/config/obscure/obscure.h"

namespace ferrow::cmd::obscure {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

constexpr std::string_view kLong =
    "In the ferrow config file, human-readable passwords are obscured.\n"
    "Obscuring them is done by encrypting them and writing them out in base64.\n"
    "This is not a secure way of encrypting these passwords, as ferrow can\n"
    "decrypt them - it is to prevent \"eyedropping\" - namely someone seeing a\n"
    "password in the ferrow config file by accident.\n"
    "\n"
    "Many equally important things (like access tokens) are not obscured in\n"
    "the config file. However it is very hard to shoulder surf a 64\n"
    "character hex token.\n"
    "\n"
    "This command can also accept a password through STDIN instead of an\n"
    "argument by passing a hyphen as an argument. This will use the first\n"
    "line of STDIN as the password not including the trailing newline.\n"
    "\n"
    "    echo \"secretpassword\" | ferrow obscure -\n"
    "\n"
    "If there is no data on STDIN to read, ferrow obscure will default to\n"
    "obfuscating the hyphen itself.\n"
    "\n"
    "If you want to encrypt the config file then please use config file\n"
    "encryption - see the config command.\n";

}  // namespace

Result<std::string> readFirstLine(io::Reader& in) {
  std::string line;
  std::array<char, 4096> buf{};
  // Each pass starts with at most kMaxLine bytes in line, so want is at least 1. With 65536 bytes
  // held, one more is requested, which tells end of input from an overlong line.
  for (;;) {
    // Never read past what the limit lets through.
    std::size_t want = std::min(buf.size(), kMaxLine + 1 - line.size());
    io::IOResult r = in.Read(io::Bytes(buf.data(), want));
    // These bytes are handled before r.err, so data arriving together with an error or end of
    // input is not lost.
    std::string_view got(buf.data(), r.n);
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl));
      // The newline counts: 65535 bytes plus a newline pass, 65536 plus a newline fail. A CR
      // counts too, as it is dropped only afterwards.
      if (line.size() + 1 > kMaxLine) return std::unexpected(errors::New("line too long: more than %d bytes", kMaxLine));
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    line.append(got);
    if (line.size() > kMaxLine) return std::unexpected(errors::New("line too long: more than %d bytes", kMaxLine));
    if (r.err) {
      // End of input also ends a line; empty input gives an empty string, not an error.
      if (Is(r.err, io::ErrEOF)) {
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      return std::unexpected(r.err);
    }
  }
}

void Register() {
  Root().AddCommand({
      .Use = "obscure password",
      .Short = "Obscure password for use in the ferrow config file.",
      .Long = std::string(kLong),
      .RunE = [](command::Command& c, std::span<const std::string> args) -> Error {
        CheckArgs(1, 1, c, args);
        std::string password = args[0];
        // At a terminal the hyphen itself is obscured, without waiting for typed input.
        if (password == "-" && !platform::IsTerminal(0)) {
          Result<std::string> line = readFirstLine(platform::Stdin());
          if (!line) return line.error();
          password = std::move(*line);
        }
        Run(false, false, c, [&]() -> Error {
          platform::Stdout().WriteString(fs::config::obscure::MustObscure(password) + "\n");
          return nullptr;
        });
      },
  });
}

}  // namespace ferrow::cmd::obscure
