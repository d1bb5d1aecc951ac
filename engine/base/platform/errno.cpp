/*
 * Turns error numbers into text, with one path for Windows and others for the remaining systems.
 * ErrnoText builds on SystemErrorText, which on Windows asks the system about large codes, then a
 * table kept here, then the C runtime. Windows also keeps one pair of system code and errno value
 * per thread: NoteSystemCode overwrites it and TakeSystemCode empties it, so a code has to be
 * taken before the next failure is noted. On other systems there is no such pair, and the
 * system-code functions give 0 or an empty text.
 */
#include "base/platform/errno.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

namespace ferrow::platform {

#if defined(_WIN32)
namespace {

// Searches a fixed table and gives null when err is not in it, which sends SystemErrorText on to
// the C runtime. The texts are literals, so the pointer stays valid.
const char* PosixErrnoText(int err) {
  static constexpr struct {
    int err;
    const char* text;
  } kTexts[] = {
      {EADDRINUSE, "Address already in use"},
      {EADDRNOTAVAIL, "Cannot assign requested address"},
      {EAFNOSUPPORT, "Address family not supported by protocol"},
      {EALREADY, "Operation already in progress"},
      {EBADMSG, "Bad message"},
      {ECANCELED, "Operation canceled"},
      {ECONNABORTED, "Software caused connection abort"},
      {ECONNREFUSED, "Connection refused"},
      {ECONNRESET, "Connection reset by peer"},
      {EDESTADDRREQ, "Destination address required"},
      {EHOSTUNREACH, "No route to host"},
      {EIDRM, "Identifier removed"},
      {EINPROGRESS, "Operation now in progress"},
      {EISCONN, "Transport endpoint is already connected"},
      {ELOOP, "Too many levels of symbolic links"},
      {EMSGSIZE, "Message too long"},
      {ENETDOWN, "Network is down"},
      {ENETRESET, "Network dropped connection on reset"},
      {ENETUNREACH, "Network is unreachable"},
      {ENOBUFS, "No buffer space available"},
      {ENODATA, "No data available"},
      {ENOLINK, "Link has been severed"},
      {ENOMSG, "No message of desired type"},
      {ENOPROTOOPT, "Protocol not available"},
      {ENOTCONN, "Transport endpoint is not connected"},
      {ENOTRECOVERABLE, "State not recoverable"},
      {ENOTSOCK, "Socket operation on non-socket"},
      {ENOTSUP, "Operation not supported"},
      {EOPNOTSUPP, "Operation not supported"},
      {EOVERFLOW, "Value too large for defined data type"},
      {EOWNERDEAD, "Owner died"},
      {EPROTO, "Protocol error"},
      {EPROTONOSUPPORT, "Protocol not supported"},
      {EPROTOTYPE, "Protocol wrong type for socket"},
      {ETIMEDOUT, "Connection timed out"},
      {ETXTBSY, "Text file busy"},
      {EWOULDBLOCK, "Resource temporarily unavailable"},
  };
  for (const auto& t : kTexts) {
    if (t.err == err) return t.text;
  }
  return nullptr;
}

}  // namespace
#endif

#if defined(_WIN32)
namespace {

// An errnum of 0 marks the empty state, which TakeSystemCode never matches.
struct NotedCode {
  uint32_t code = 0;
  int errnum = 0;
};
thread_local NotedCode noted;

std::string FormatSystemMessage(DWORD code, DWORD language) {
  wchar_t* wbuf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in wbuf, hence the
  // cast of a pointer to the pointer; LocalFree has to release it. IGNORE_INSERTS leaves
  // placeholders such as %1 as they are, since there are no arguments to fill them.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, language, reinterpret_cast<wchar_t*>(&wbuf), 0, nullptr);
  std::string text;
  if (n > 0) {
    // The first call only measures the UTF-8 length, the second converts. As n leaves out the
    // ending null, none gets into text.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wbuf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.assign(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wbuf, static_cast<int>(n), text.data(), size, nullptr, nullptr);
  }
  if (wbuf) ::LocalFree(wbuf);
  return text;
}

}  // namespace

void NoteSystemCode(uint32_t code, int errnum) { noted = NotedCode{code, errnum}; }

uint32_t TakeSystemCode(int errnum) {
  const NotedCode n = noted;
  // Cleared on a mismatch too, so that an old code cannot attach itself to a later failure: after
  // NoteSystemCode(5, 13), TakeSystemCode(2) gives 0, and so does a TakeSystemCode(13) following
  // it.
  noted = NotedCode{};
  return n.errnum == errnum && errnum != 0 ? n.code : 0;
}

std::string SystemCodeText(uint32_t code) {
  // English, as Windows programs print their errors and as users search
  // for them; the system's own language where it has no English text.
  std::string text = FormatSystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = FormatSystemMessage(code, 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}
#else
void NoteSystemCode(uint32_t, int) {}
uint32_t TakeSystemCode(int) { return 0; }
std::string SystemCodeText(uint32_t) { return {}; }
#endif

std::string SystemErrorText(int err) {
  char buf[256];
#if defined(_WIN32)
  // Socket and system codes lie above the runtime's errno values.
  if (err >= 10000) {
    // Language 0 leaves the choice of language to the system. The loop below takes off the line
    // end and the full stop, so "Text.\r\n" becomes "Text".
    std::string text = FormatSystemMessage(static_cast<DWORD>(err), 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    if (!text.empty()) return text;
    return "error " + std::to_string(err);
  }
  // The C runtime names the classic numbers only; the POSIX ones it adds
  // (sockets, links, ...) are "Unknown error" there. They read as on the
  // other platforms.
  if (const char* text = PosixErrnoText(err)) return text;
  strerror_s(buf, sizeof buf, err);
  return std::string(buf);
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU strerror_r gives a pointer, to buf or to a constant text.
  return std::string(strerror_r(err, buf, sizeof buf));
#else
  // This strerror_r returns a status instead of a pointer; on failure the number itself is
  // reported, as "errno 5" for 5.
  return strerror_r(err, buf, sizeof buf) == 0 ? std::string(buf) : "errno " + std::to_string(err);
#endif
}

bool IsRetriableSystemError([[maybe_unused]] int err) {
#if defined(_WIN32)
  static constexpr int kCodes[] = {
      WSAECONNRESET, WSAENETDOWN,   WSAENETUNREACH, WSAENETRESET, WSAECONNABORTED, WSAENOBUFS,
      WSAENOTCONN,   WSAESHUTDOWN,  WSAETIMEDOUT,   WSAECONNREFUSED, WSAEHOSTDOWN, WSAEHOSTUNREACH,
      WSAEDISCON,    WSAEREFUSED, WSAHOST_NOT_FOUND, WSATRY_AGAIN, ERROR_HANDLE_EOF,
      ERROR_NETNAME_DELETED, ERROR_BROKEN_PIPE,
  };
  for (int code : kCodes) {
    if (code == err) return true;
  }
#endif
  return false;
}

std::string ErrnoText(int err) {
  std::string text = SystemErrorText(err);
  // System texts start with a capital ("No such file"); messages here are
  // lower case, and a capital next to a lower-case acronym ("I/O") is kept.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    // "No such file" becomes "no such file", while "I/O error" stays, since '/' is not a
    // lower-case letter.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace ferrow::platform
