#include "base/platform/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/platform/files.h"

namespace ferrow::platform {

const bool kPeerOwnerChecked = true;

namespace {

// One end of a TCP connection: an IPv6 address (an IPv4 one in its
// mapped form) and a port.
struct End {
  std::array<uint8_t, 16> ip{};
  int port = 0;
  friend bool operator==(const End&, const End&) = default;
};

std::optional<End> EndOf(std::string_view text, int port) {
  auto ip = ParseIP(text);
  if (!ip || port <= 0 || port > 65535) return std::nullopt;
  End e;
  e.port = port;
  if (ip->size() == 4) {
    e.ip[10] = e.ip[11] = 0xff;
    std::memcpy(e.ip.data() + 12, ip->data(), 4);
  } else {
    std::memcpy(e.ip.data(), ip->data(), 16);
  }
  return e;
}

// An end as the kernel's tables write it: the address as 32-bit words of
// the machine's own byte order in hexadecimal (one for IPv4, four for
// IPv6), a colon and the port in hexadecimal.
std::optional<End> TableEnd(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  End e;
  const std::size_t words = colon / 8;
  uint8_t* out = words == 1 ? e.ip.data() + 12 : e.ip.data();
  if (words == 1) e.ip[10] = e.ip[11] = 0xff;
  for (std::size_t w = 0; w < words; ++w) {
    char hex[9] = {0};
    std::memcpy(hex, text.data() + w * 8, 8);
    char* end = nullptr;
    const auto word = static_cast<uint32_t>(std::strtoul(hex, &end, 16));
    if (end != hex + 8) return std::nullopt;
    std::memcpy(out + w * 4, &word, 4);
  }
  const std::string port(text.substr(colon + 1));
  char* end = nullptr;
  e.port = static_cast<int>(std::strtol(port.c_str(), &end, 16));
  if (port.empty() || *end != '\0') return std::nullopt;
  return e;
}

// The owner of the socket whose own end is `self` and whose peer is
// `other`, from one of the kernel's tables; nothing when it holds none.
std::optional<uid_t> OwnerIn(std::string_view table, const End& self, const End& other) {
  std::size_t at = table.find('\n');  // past the heading
  while (at != std::string_view::npos && at + 1 < table.size()) {
    const std::size_t end = table.find('\n', at + 1);
    std::string_view line = table.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view fields[8];
    std::size_t n = 0;
    while (n < 8) {
      const std::size_t from = line.find_first_not_of(' ');
      if (from == std::string_view::npos) break;
      line.remove_prefix(from);
      const std::size_t to = line.find(' ');
      fields[n++] = line.substr(0, to);
      line.remove_prefix(to == std::string_view::npos ? line.size() : to);
    }
    if (n < 8) continue;
    const auto local = TableEnd(fields[1]);
    if (!local || !(*local == self)) continue;
    const auto remote = TableEnd(fields[2]);
    if (!remote || !(*remote == other)) continue;
    char* stop = nullptr;
    const std::string uid(fields[7]);
    const unsigned long owner = std::strtoul(uid.c_str(), &stop, 10);
    if (uid.empty() || *stop != '\0') return std::nullopt;
    return static_cast<uid_t>(owner);
  }
  return std::nullopt;
}

}  // namespace

PeerOwner TCPPeerOwner(std::string_view peerIP, int peerPort, std::string_view localIP, int localPort) {
  const auto peer = EndOf(peerIP, peerPort);
  const auto local = EndOf(localIP, localPort);
  if (!peer || !local) return PeerOwner::kOtherUser;
  // The peer's socket has the peer's end as its own: an IPv4 connection
  // is in the first table, an IPv6 one (mapped IPv4 included) in the
  // second.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto table = ReadFile(path);
    if (!table) continue;
    if (auto owner = OwnerIn(*table, *peer, *local)) {
      return *owner == ::geteuid() ? PeerOwner::kSameUser : PeerOwner::kOtherUser;
    }
  }
  return PeerOwner::kOtherUser;
}

PeerOwner UnixPeerOwner(Socket s) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return PeerOwner::kOtherUser;
  }
  return cred.uid == ::geteuid() ? PeerOwner::kSameUser : PeerOwner::kOtherUser;
}

}  // namespace ferrow::platform
