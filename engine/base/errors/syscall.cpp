/*
 * Gives Errno its text and its retry answers, and converts both ways: FromErrno wraps a number,
 * ErrnoOf finds the first one along a chain.
 */
#include "base/errors/syscall.h"

#include "base/platform/errno.h"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace ferrow::errors {

std::string Errno::Message() const {
  if (systemCode_ != 0) {
    if (std::string own = platform::SystemCodeText(systemCode_); !own.empty()) return own;
  }
  std::string text = platform::SystemErrorText(number_);
  // A capital is lowered only when no second capital follows: "Broken pipe" becomes "broken pipe",
  // but a text starting with "RPC" stays.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool Errno::Is(const Error& target) const {
  // A nil target or another class casts to null and so never matches.
  const auto* other = dynamic_cast<const Errno*>(target.Node());
  return other != nullptr && other->number_ == number_;
}

bool Errno::Timeout() const { return number_ == EAGAIN || number_ == EWOULDBLOCK || number_ == ETIMEDOUT; }

bool Errno::Temporary() const {
  return number_ == EINTR || number_ == EMFILE || number_ == ENFILE || number_ == ECONNRESET ||
         number_ == ECONNABORTED || Timeout();
}

Error FromErrno(int number) {
  if (number == 0) return {};
  return Make<Errno>(number, platform::TakeSystemCode(number));
}

int ErrnoOf(const Error& err) {
  const auto* e = As<Errno>(err);
  return e ? e->Number() : 0;
}

}  // namespace ferrow::errors
