// Who is at the other end of a loopback connection of the app: a page that
// hands on a sign-in must reach only the user who runs the app, and every
// local user can reach a loopback port.
#pragma once

#include <cstdint>

class QHostAddress;

namespace pellumar::platform {

// Whether the socket at the other end of a TCP connection, given by both
// ends as the app's end sees them, belongs to the user the app runs as.
// Linux: the peer's socket is found in the kernel's tables (/proc/net/tcp
// and tcp6) by both ends, and its owner compared with the app's user; one
// not found is another user's. Windows does not tell, and shows no
// program's arguments to other users (which is how they would learn the
// page): there every connection counts as the user's own.
bool peerIsOwnUser(const QHostAddress& peer, uint16_t peerPort, const QHostAddress& local, uint16_t localPort);

}  // namespace pellumar::platform
