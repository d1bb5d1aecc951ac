#include "base/platform/net.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <dirent.h>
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
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return Bytes(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return Bytes(v6);
  return std::nullopt;
}

Result<std::vector<IP>> LookupIP(std::string_view host) {
  if (auto ip = ParseIP(host)) return std::vector<IP>{std::move(*ip)};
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
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Unexpected(errors::New("lookup %s: no such host", host));
  return out;
}

#if defined(_WIN32)
bool DropTCPConnection(int, int, int64_t) { return false; }
#else
namespace {

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The open descriptors of this process: those /proc lists, or every
// number below the limit where there is no /proc.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
    closedir(d);
    return fds;
  }
  rlimit lim{};
  int max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = 0; fd < max_fd; ++fd) fds.push_back(fd);
  return fds;
}

}  // namespace

bool DropTCPConnection(int local_port, int peer_port, int64_t read_first) {
  for (int fd : OpenDescriptors()) {
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || PortOf(local) != local_port) continue;
    n = sizeof(peer);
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
    return true;
  }
  return false;
}
#endif

}  // namespace ferrow::platform
