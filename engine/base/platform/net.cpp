/*
 * Wraps name lookup, socket options and blocking socket calls so that callers see one interface
 * over Winsock and POSIX sockets. Addresses travel as raw bytes in network order, and sockets as
 * integers with -1 for none. Callers wait with WaitSocket and then use Recv, Send or SendTwo,
 * which may move fewer bytes than asked and leave the error number in errno on failure. A Waker
 * ends such a wait from another thread through a flag and a descriptor polled beside the socket.
 * On Windows, Winsock must be started before any of these calls.
 */
#include "base/platform/net.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#else
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/platform/errno.h"

namespace ferrow::platform {

namespace {

template <class In>
IP Bytes(const In& addr) {
  const auto* p = reinterpret_cast<const uint8_t*>(&addr);
  return IP(p, p + sizeof(addr));
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton reads a C string: a text with a NUL inside is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a NUL, which inet_pton requires, so the text is copied.
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return Bytes(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return Bytes(v6);
  return std::nullopt;
}

Result<std::vector<IP>> LookupIP(std::string_view host) {
  // A literal address is answered here without asking the resolver.
  if (auto ip = ParseIP(host)) return std::vector<IP>{std::move(*ip)};
  // getaddrinfo would stop at an embedded NUL and look up only the part before it, so such a name
  // is refused first.
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    return Unexpected(errors::New("lookup %s: no such host", host));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not per socket type
  addrinfo* list = nullptr;
  const std::string name(host);
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
#if !defined(_WIN32)
    // EAI_SYSTEM only says that the cause is in errno; gai_strerror would give no detail.
    if (rc == EAI_SYSTEM) return Unexpected(errors::New("lookup %s: %s", host, ErrnoText(errno)));
#endif
    return Unexpected(errors::New("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  std::vector<IP> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET) {
      ip = Bytes(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    } else if (ai->ai_family == AF_INET6) {
      ip = Bytes(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    } else {
      continue;
    }
    // Duplicates are dropped with a linear search, which keeps the resolver's order of preference.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Unexpected(errors::New("lookup %s: no such host", host));
  return out;
}

// The two systems need different options for one aim. On Windows SO_EXCLUSIVEADDRUSE stops another
// socket from taking the same port; on Linux that is already refused while a socket listens, and
// SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT. Set it
// before bind, or it has no effect on that bind.
Error SetExclusiveAddress(intptr_t socket) {
  int yes = 1;
#if defined(_WIN32)
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes) != 0) {
    return errors::New("setsockopt SO_EXCLUSIVEADDRUSE: error %d", WSAGetLastError());
  }
#else
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
    return errors::New("setsockopt SO_REUSEADDR: %s", std::strerror(errno));
  }
#endif
  return {};
}

Error SetTrafficClass(intptr_t socket, int value) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
#if defined(_WIN32)
  const SOCKET s = static_cast<SOCKET>(socket);
  const char* v = reinterpret_cast<const char*>(&value);
  // The error is read only when failed() runs, so no other socket call may come between the
  // failing call and it.
  auto failed = [] { return errors::New("%s", SystemErrorText(WSAGetLastError())); };
#else
  const int s = static_cast<int>(socket);
  const int* v = &value;
  auto failed = [] { return errors::New("%s", std::strerror(errno)); };
#endif
  // IPv4 and IPv6 carry the value in different options, so the socket's own family is asked first.
  // If getsockname fails, neither option is tried and its error is the one returned.
  int rc = getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc == 0 && ss.ss_family == AF_INET6) {
    rc = setsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, v, sizeof value);
  } else if (rc == 0) {
    rc = setsockopt(s, IPPROTO_IP, IP_TOS, v, sizeof value);
  }
  return rc != 0 ? failed() : nullptr;
}

namespace {

// Gives the port in host order, or -1 for other families, which equals no real port and so rules
// out Unix sockets in DropTCPConnection.
int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

}  // namespace

#if defined(_WIN32)
// A socket is a handle of the process, and handle values are multiples of
// four: those below 2^16 are asked, as the descriptors of a system without
// /proc are; any other handle is no socket to the socket library.
bool DropTCPConnection(int local_port, int peer_port, int64_t read_first) {
  for (uintptr_t h = 4; h < (uintptr_t{1} << 16); h += 4) {
    const SOCKET s = static_cast<SOCKET>(h);
    sockaddr_storage local{}, peer{};
    int n = sizeof(local);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &n) != 0 || PortOf(local) != local_port) continue;
    n = sizeof(peer);
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || PortOf(peer) != peer_port) continue;
    char buf[16384];
    // Takes up to read_first bytes off the connection before it is shut: 40000 waiting bytes may
    // go as 16384, 16384 and 7232. A second without data, an error or the end of the stream stops
    // the reading early, and the shutdown still follows.
    while (read_first > 0) {
      WSAPOLLFD p{s, POLLRDNORM, 0};
      if (::WSAPoll(&p, 1, 1000) <= 0) break;
      const int want = static_cast<int>(std::min<int64_t>(read_first, sizeof(buf)));
      const int got = ::recv(s, buf, want, 0);
      if (got <= 0) break;
      read_first -= got;
    }
    ::shutdown(s, SD_BOTH);
    return true;
  }
  return false;
}
#else
namespace {

// The open descriptors of this process: those /proc lists, or every
// number below the limit where there is no /proc.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    // Names starting with a digit are descriptors; this skips "." and "..". The list is a snapshot
    // and holds d's own descriptor too, closed before the caller looks at it.
    while (dirent* e = readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
    closedir(d);
    return fds;
  }
  rlimit lim{};
  // A limit of 1024 gives the numbers 0 to 1023; an unlimited or very high one is cut to 65536 so
  // that the scan stays bounded.
  int max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = 0; fd < max_fd; ++fd) fds.push_back(fd);
  return fds;
}

}  // namespace

bool DropTCPConnection(int local_port, int peer_port, int64_t read_first) {
  for (int fd : OpenDescriptors()) {
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof(local);
    // Files, pipes and closed numbers fail getsockname and are passed over, so the list may hold
    // any descriptor.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || PortOf(local) != local_port) continue;
    n = sizeof(peer);
    // A listening socket has no peer, so getpeername fails and a listener on the same local port
    // is left alone.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || PortOf(peer) != peer_port) continue;
    char buf[16384];
    while (read_first > 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      auto want = static_cast<std::size_t>(std::min<int64_t>(read_first, sizeof(buf)));
      ssize_t got = recv(fd, buf, want, 0);
      if (got <= 0) break;
      read_first -= got;
    }
    shutdown(fd, SHUT_RDWR);
    // The descriptor is shut down but not closed: its owner still holds the number and must close
    // it. Closing it here could let the number be reused under the owner. The search ends at the
    // first match.
    return true;
  }
  return false;
}
#endif

namespace {
// A wait longer than a day is cut to a day.
constexpr int64_t kMaxWaitMillis = 86400 * 1000;
}  // namespace

#if defined(_WIN32)
namespace {
SOCKET S(Socket s) { return static_cast<SOCKET>(s); }
// Winsock takes lengths as int, so a larger request is cut to 2^30 bytes; the returned count tells
// the caller how much is left.
int Clamp(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, 1 << 30)); }

// A failed call leaves the socket library's error number in errno, where
// the callers look for it (ErrnoText knows these numbers).
int64_t Failed() {
  errno = ::WSAGetLastError();
  return -1;
}
}  // namespace

// A negative timeout becomes 0, a check without waiting, because WSAPoll would take it as waiting
// without end. Errors and hang-ups also count as ready, and the next call on the socket then
// reports them.
bool WaitSocket(Socket s, bool write, int64_t timeout_ms) {
  WSAPOLLFD p{S(s), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&p, 1, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, kMaxWaitMillis))) > 0;
}

// WSAPoll accepts sockets but not pipes, so the waker is a UDP socket on a loopback port the
// system picks, which sends to itself. Both members hold that one socket, and the destructor
// therefore closes it once.
Waker::Waker() {
  const SOCKET u = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (u == INVALID_SOCKET) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(u, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::closesocket(u);
    return;
  }
  read_ = write_ = static_cast<Socket>(u);
}

Waker::~Waker() {
  if (read_ != -1) ::closesocket(S(read_));
}

void Waker::Wake() {
  // The exchange lets only the first Wake send. The flag is set even when there is no socket, so
  // waits that start later still return false at once.
  if (woken_.exchange(true) || write_ == -1) return;
  sockaddr_in self{};
  int len = sizeof self;
  if (::getsockname(S(write_), reinterpret_cast<sockaddr*>(&self), &len) != 0) return;
  ::sendto(S(write_), "w", 1, 0, reinterpret_cast<const sockaddr*>(&self), len);
}

bool WaitSocket(Socket s, bool write, int64_t timeout_ms, const Waker& waker) {
  if (waker.Woken()) return false;
  WSAPOLLFD p[2] = {{S(s), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0},
                    {S(waker.read_), POLLRDNORM, 0}};
  // Without a wake-up socket only the first entry is polled, and a Wake during the wait is noticed
  // when the poll ends.
  const int n = ::WSAPoll(p, waker.read_ == -1 ? 1 : 2,
                          static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, kMaxWaitMillis)));
  // A wake-up wins over a ready socket. Its datagram is left unread here, so it ends the waits of
  // several threads sharing the waker.
  return n > 0 && p[0].revents != 0 && !waker.Woken();
}

int64_t Recv(Socket s, char* p, std::size_t n) {
  const int got = ::recv(S(s), p, Clamp(n), 0);
  return got < 0 ? Failed() : got;
}

int64_t Send(Socket s, const char* p, std::size_t n) {
  const int sent = ::send(S(s), p, Clamp(n), 0);
  return sent < 0 ? Failed() : sent;
}

// Sends a and then b in one call without joining them in memory. The count runs across both: with
// an = 10 and bn = 100, a result of 60 means all of a and the first 50 bytes of b.
int64_t SendTwo(Socket s, const char* a, std::size_t an, const char* b, std::size_t bn) {
  WSABUF bufs[2] = {{static_cast<ULONG>(Clamp(an)), const_cast<char*>(a)},
                    {static_cast<ULONG>(Clamp(bn)), const_cast<char*>(b)}};
  DWORD sent = 0;
  if (::WSASend(S(s), bufs, 2, &sent, 0, nullptr, nullptr) != 0) return Failed();
  return sent;
}

// With both flags false the sending side is shut, as if only write were set.
void ShutdownSocket(Socket s, bool read, bool write) {
  ::shutdown(S(s), read && write ? SD_BOTH : read ? SD_RECEIVE : SD_SEND);
}

void CloseSocket(Socket s) { ::closesocket(S(s)); }

void SetSocketTimeouts(Socket s, int64_t read_sec, int64_t write_sec) {
  // Winsock wants these timeouts in milliseconds, so 30 seconds becomes 30000; 0 means no timeout.
  const DWORD r = static_cast<DWORD>(read_sec * 1000), w = static_cast<DWORD>(write_sec * 1000);
  ::setsockopt(S(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r);
  ::setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&w), sizeof w);
}

void SetNoDelay(Socket s) {
  const BOOL one = TRUE;
  ::setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

std::expected<Socket, int> ListenUnix(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the closing NUL, which the zeroed struct supplies: in a 108-byte
  // sun_path the longest path is 107 bytes.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return std::unexpected(EINVAL);
  std::memcpy(sa.sun_path, path.data(), path.size());
  const SOCKET fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return std::unexpected(::WSAGetLastError());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The error is saved first because closing the socket may replace it.
    const int err = ::WSAGetLastError();
    ::closesocket(fd);
    return std::unexpected(err);
  }
  return static_cast<Socket>(fd);
}

Socket AcceptUnix(Socket listener) {
  const SOCKET c = ::accept(S(listener), nullptr, nullptr);
  return c == INVALID_SOCKET ? -1 : static_cast<Socket>(c);
}
#else
namespace {
int S(Socket s) { return static_cast<int>(s); }
}  // namespace

bool WaitSocket(Socket s, bool write, int64_t timeout_ms) {
  pollfd p{S(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, kMaxWaitMillis)));
    // A signal is not a result, so the poll is repeated, each time with the full timeout.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

Waker::Waker() {
  int fds[2];
  // Neither end blocks, so Wake cannot hang on the pipe, and close-on-exec keeps both ends out of
  // programs the process starts. If pipe2 fails, the members keep their initial values and the
  // flag alone carries the wake-up.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_ = fds[0];
  write_ = fds[1];
}

Waker::~Waker() {
  if (read_ < 0) return;
  ::close(S(read_));
  ::close(S(write_));
}

void Waker::Wake() {
  if (woken_.exchange(true) || write_ < 0) return;
  const char c = 'w';
  // Only the first Wake gets this far, so a write cut short by a signal must be repeated here; no
  // later call would send the byte.
  while (::write(S(write_), &c, 1) < 0 && errno == EINTR) {
  }
}

bool WaitSocket(Socket s, bool write, int64_t timeout_ms, const Waker& waker) {
  // Checking the flag first spares the poll once the waker has fired; the check after the poll
  // catches a Wake that came during it.
  if (waker.Woken()) return false;
  pollfd p[2] = {{S(s), static_cast<short>(write ? POLLOUT : POLLIN), 0}, {S(waker.read_), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, waker.read_ < 0 ? 1 : 2, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, kMaxWaitMillis)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && p[0].revents != 0 && !waker.Woken();
  }
}

int64_t Recv(Socket s, char* p, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(S(s), p, n, 0);
    // Only an interrupted call is repeated. A result of 0 is the end of the stream, and other
    // failures, a timeout among them, go back as -1 with errno set.
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

int64_t Send(Socket s, const char* p, std::size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the process; with it the call fails with EPIPE.
    const ssize_t sent = ::send(S(s), p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return sent;
  }
}

int64_t SendTwo(Socket s, const char* a, std::size_t an, const char* b, std::size_t bn) {
  // sendmsg is used instead of writev because only it takes MSG_NOSIGNAL. The casts drop const for
  // the iovec type; sending does not write to the buffers.
  iovec iov[2] = {{const_cast<char*>(a), an}, {const_cast<char*>(b), bn}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  for (;;) {
    const ssize_t n = ::sendmsg(S(s), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void ShutdownSocket(Socket s, bool read, bool write) {
  ::shutdown(S(s), read && write ? SHUT_RDWR : read ? SHUT_RD : SHUT_WR);
}

void CloseSocket(Socket s) { ::close(S(s)); }

void SetSocketTimeouts(Socket s, int64_t read_sec, int64_t write_sec) {
  timeval rtv{static_cast<time_t>(read_sec), 0};
  timeval wtv{static_cast<time_t>(write_sec), 0};
  ::setsockopt(S(s), SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
  ::setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);
}

// Turns off Nagle's algorithm, so small writes go out at once instead of waiting for earlier data
// to be acknowledged.
void SetNoDelay(Socket s) {
  const int one = 1;
  ::setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::expected<Socket, int> ListenUnix(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return std::unexpected(EINVAL);
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // Bind creates the socket's file and fails if the path already exists. Nothing here removes the
  // file, neither before the bind nor after a failed listen.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

Socket AcceptUnix(Socket listener) {
  for (;;) {
    // Setting close-on-exec within accept4 leaves no moment in which a program started by another
    // thread could inherit the connection.
    const int c = ::accept4(S(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 && errno == EINTR) continue;
    return c;
  }
}
#endif

namespace {

// A TCP socket on 127.0.0.1:port, connected or listening.
Socket LoopbackSocket(int port, bool listen) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
#if defined(_WIN32)
  if (fd == INVALID_SOCKET) return -1;
#else
  if (fd < 0) return -1;
#endif
  const Socket s = static_cast<Socket>(fd);
  // These options must come before bind. Sharing a port through SO_REUSEPORT works only if each
  // socket bound to it has set the option; their results are not checked, and a refusal shows up
  // as a failing bind.
  if (listen) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#if defined(SO_REUSEPORT)
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
  }
  const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
  // A listener needs both bind and listen to succeed, while a dialled socket needs only connect,
  // which blocks until it is settled.
  const bool ok = listen ? ::bind(fd, addr, sizeof sa) == 0 && ::listen(fd, 16) == 0 : ::connect(fd, addr, sizeof sa) == 0;
  if (!ok) {
    CloseSocket(s);
    return -1;
  }
  return s;
}

}  // namespace

Socket DialLoopback(int port) { return LoopbackSocket(port, false); }

Socket ListenLoopbackShared(int port) { return LoopbackSocket(port, true); }

bool SocketAddress(Socket s, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(S(s), reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(S(s), reinterpret_cast<sockaddr*>(&ss), &len);
  // The outputs are cleared before the result is checked, so a failure leaves "" and 0 rather than
  // old values. A socket of another family, such as a Unix one, returns true with the same empty
  // values.
  ip.clear();
  port = 0;
  if (rc != 0) return false;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
    ip = buf;
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
    ip = buf;
  }
  return true;
}

}  // namespace ferrow::platform
