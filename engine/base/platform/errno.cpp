#include "base/platform/errno.h"

#include <cctype>
#include <cstring>

namespace ferrow::platform {

std::string ErrnoText(int err) {
  char buf[256];
#if defined(_WIN32)
  strerror_s(buf, sizeof buf, err);
  std::string text(buf);
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU strerror_r gives a pointer, to buf or to a constant text.
  std::string text(strerror_r(err, buf, sizeof buf));
#else
  std::string text = strerror_r(err, buf, sizeof buf) == 0 ? std::string(buf) : "errno " + std::to_string(err);
#endif
  // System texts start with a capital ("No such file"); messages here are
  // lower case, and a capital next to a lower-case acronym ("I/O") is kept.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace ferrow::platform
