#include "base/platform/peer.h"

namespace ferrow::platform {

// Windows does not show a process's command line to other users who are
// not administrators, which is what the checks stand in for elsewhere; and
// the owning process that GetExtendedTcpTable would give is not reported
// under Wine, where these builds are tested (docs/local-users.md).
const bool kPeerOwnerChecked = false;

PeerOwner TCPPeerOwner(std::string_view, int, std::string_view, int) { return PeerOwner::kNotChecked; }

PeerOwner UnixPeerOwner(Socket) { return PeerOwner::kNotChecked; }

}  // namespace ferrow::platform
