// IP addresses and host name resolution through the system's resolver.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::platform {

// An IP address as bytes: 4 for IPv4, 16 for IPv6.
using IP = std::vector<uint8_t>;

// ParseIP reads an address literal: IPv4 dotted decimal ("192.0.2.1") or
// IPv6 ("2001:db8::1", "::ffff:192.0.2.1", which stays 16 bytes); anything
// else gives nullopt.
std::optional<IP> ParseIP(std::string_view text);

// LookupIP gives the addresses of host: an address literal gives itself,
// anything else is asked of the system resolver, whose answers come in its
// order with repeats removed. A name that does not resolve is an error
// "lookup NAME: REASON".
Result<std::vector<IP>> LookupIP(std::string_view host);

// DropTCPConnection cuts this process's own TCP connection between a local
// port and a peer's port, as a server that fails mid-request does: it first
// reads and throws away up to read_first bytes that the peer sends (waiting
// while they keep coming), then shuts both directions down, so the peer
// sees the connection end. The socket itself stays open for its owner to
// close. False when the process holds no such connection.
bool DropTCPConnection(int local_port, int peer_port, int64_t read_first = 0);

}  // namespace ferrow::platform
