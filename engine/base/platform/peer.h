// Who is at the other end of a local connection: the user this program
// runs as, or another one. A page or a redirect that hands over a login
// must reach only the user who started the program, and every local user
// can reach a loopback port.
//
//   if (platform::TCPPeerOwner(peerIP, peerPort, localIP, localPort) != platform::PeerOwner::kSameUser) ...
//
// POSIX (Linux): the peer's TCP socket is found in the kernel's tables
// (/proc/net/tcp and /proc/net/tcp6) by both ends of the connection, and
// its owner compared with the effective user; a Unix-domain socket tells
// its peer's user itself. Windows: not checked (docs/local-users.md).
#pragma once

#include <string_view>

#include "base/platform/net.h"

namespace ferrow::platform {

enum class PeerOwner {
  kSameUser,    // the peer's socket belongs to the user this program runs as
  kOtherUser,   // to another user, or it could not be found: never trusted
  kNotChecked,  // this system does not tell
};

// Whether this system tells the owner of a connection's other end.
extern const bool kPeerOwnerChecked;

// TCPPeerOwner tells who owns the socket at the other end of a TCP
// connection, given by both ends as this end sees them: the peer's address
// and port and this end's own. Addresses are literals ("127.0.0.1", "::1",
// "::ffff:127.0.0.1"); an IPv4 address in its IPv6 form names the same end
// as the plain one. A peer whose socket is not one of this machine's (a
// client elsewhere), or that cannot be looked up, is another user's.
PeerOwner TCPPeerOwner(std::string_view peerIP, int peerPort, std::string_view localIP, int localPort);

// UnixPeerOwner tells who owns the process at the other end of a connected
// Unix-domain socket.
PeerOwner UnixPeerOwner(Socket s);

}  // namespace ferrow::platform
