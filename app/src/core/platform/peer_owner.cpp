#include "src/core/platform/peer_owner.h"

#include <QtNetwork/QHostAddress>

#ifndef _WIN32
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace pellumar::platform {

#ifdef _WIN32

bool peerIsOwnUser(const QHostAddress&, uint16_t, const QHostAddress&, uint16_t) { return true; }

#else

namespace {

// An address as 16 bytes, an IPv4 one in its mapped IPv6 form, with a port.
using Bytes = std::array<uint8_t, 16>;
struct End {
  Bytes ip{};
  unsigned port = 0;
  bool operator==(const End&) const = default;
};

End endOf(const QHostAddress& a, uint16_t port) {
  End e;
  e.port = port;
  bool v4 = false;
  const quint32 four = a.toIPv4Address(&v4);
  if (v4) {
    e.ip[10] = e.ip[11] = 0xff;
    for (int i = 0; i < 4; ++i) e.ip[size_t(12 + i)] = uint8_t(four >> (24 - 8 * i));
  } else {
    const Q_IPV6ADDR six = a.toIPv6Address();
    std::memcpy(e.ip.data(), &six, 16);
  }
  return e;
}

// "0100007F:1F90": the address as 32-bit words in the machine's own byte
// order, in hexadecimal (one word for IPv4, four for IPv6), then the port.
bool tableEnd(const std::string& text, End& e) {
  const size_t colon = text.find(':');
  if (colon != 8 && colon != 32) return false;
  e = End{};
  uint8_t* out = e.ip.data();
  if (colon == 8) {
    e.ip[10] = e.ip[11] = 0xff;
    out += 12;
  }
  for (size_t w = 0; w < colon / 8; ++w) {
    const uint32_t word = uint32_t(std::stoul(text.substr(w * 8, 8), nullptr, 16));
    std::memcpy(out + w * 4, &word, 4);
  }
  e.port = unsigned(std::stoul(text.substr(colon + 1), nullptr, 16));
  return true;
}

}  // namespace

bool peerIsOwnUser(const QHostAddress& peer, uint16_t peerPort, const QHostAddress& local, uint16_t localPort) {
  const End self = endOf(peer, peerPort);
  const End other = endOf(local, localPort);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st queues timer retransmits uid ...
      std::istringstream fields(line);
      std::string slot, mine, theirs, skip, uid;
      fields >> slot >> mine >> theirs >> skip >> skip >> skip >> skip >> uid;
      End a, b;
      try {
        if (!fields || !tableEnd(mine, a) || !(a == self) || !tableEnd(theirs, b) || !(b == other)) continue;
        return std::stoul(uid) == ::geteuid();
      } catch (const std::exception&) {
        continue;
      }
    }
  }
  return false;
}

#endif

}  // namespace pellumar::platform
