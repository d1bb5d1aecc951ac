// IP addresses and host name resolution through the system's resolver.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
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

// SetExclusiveAddress readies a socket that is about to be bound for
// listening so that no other socket can share its address: a live
// listener on the address makes the bind fail, while the address of a
// closed one (connections still in TIME_WAIT) can be taken again at once.
// POSIX: SO_REUSEADDR and never SO_REUSEPORT; Windows: SO_EXCLUSIVEADDRUSE.
// The socket is the system's handle (a file descriptor on POSIX).
Error SetExclusiveAddress(intptr_t socket);
// SetTrafficClass sets the DSCP/traffic class byte of a connected or
// connecting socket: IPV6_TCLASS on an IPv6 socket, IP_TOS otherwise.
Error SetTrafficClass(intptr_t socket, int value);
// DropTCPConnection cuts this process's own TCP connection between a local
// port and a peer's port, as a server that fails mid-request does: it first
// reads and throws away up to read_first bytes that the peer sends (waiting
// while they keep coming), then shuts both directions down, so the peer
// sees the connection end. The socket itself stays open for its owner to
// close. False when the process holds no such connection.
bool DropTCPConnection(int local_port, int peer_port, int64_t read_first = 0);

// Whether TLS clients trust the system's own certificate store where no CA
// file is given: on Windows, whose store is where a user's trusted roots
// live and which OpenSSL does not read by itself; elsewhere the CA files
// of the system, which OpenSSL reads, serve.
#if defined(_WIN32)
inline constexpr bool kTrustSystemCertificateStore = true;
#else
inline constexpr bool kTrustSystemCertificateStore = false;
#endif

// The calls a server makes on its connected sockets. A socket is the
// system's handle (a file descriptor on POSIX, a SOCKET on Windows); the
// calls give -1 (or false) on failure, as the socket calls themselves do.
using Socket = intptr_t;
// WaitSocket waits up to timeout_ms milliseconds (at most a day) for the
// socket to be readable (or writable): whether it became so.
bool WaitSocket(Socket s, bool write, int64_t timeout_ms);

// A Waker ends the waits given it: once woken, every WaitSocket with it
// returns at once, those under way and those to come. A server stops its
// idle connections with one, since shutting a socket down does not end a
// wait on it everywhere (on Windows the wait goes on). POSIX: a pipe;
// Windows: a UDP socket on the loopback address that sends itself a
// datagram, which stays unread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake();
  bool Woken() const { return woken_.load(); }

 private:
  friend bool WaitSocket(Socket s, bool write, int64_t timeout_ms, const Waker& waker);
  Socket read_ = -1;  // -1 when the system gave none: waits then end only by time
  Socket write_ = -1;
  std::atomic<bool> woken_ = false;
};
// WaitSocket with a waker: false also when the waker is (or gets) woken.
bool WaitSocket(Socket s, bool write, int64_t timeout_ms, const Waker& waker);
// Recv, Send: the bytes moved, 0 for a closed connection on Recv, -1 on
// failure with the error number in errno. A peer gone away is a failure,
// never a signal.
int64_t Recv(Socket s, char* p, std::size_t n);
int64_t Send(Socket s, const char* p, std::size_t n);
// SendTwo sends a then b in one call, as far as the system takes them.
int64_t SendTwo(Socket s, const char* a, std::size_t an, const char* b, std::size_t bn);
// ShutdownSocket ends reading, writing or both.
void ShutdownSocket(Socket s, bool read, bool write);
void CloseSocket(Socket s);
// SetSocketTimeouts bounds each receive and send; SetNoDelay sends small
// writes at once.
void SetSocketTimeouts(Socket s, int64_t read_sec, int64_t write_sec);
void SetNoDelay(Socket s);
// SocketAddress gives the local (or with peer, the remote) address and
// port of a connected socket; false when the system cannot tell.
bool SocketAddress(Socket s, bool peer, std::string& ip, int& port);
// DialLoopback connects a TCP socket to port on 127.0.0.1; -1 when it
// cannot. ListenLoopbackShared binds and listens on 127.0.0.1:port offering
// to share the address with every socket that asks (SO_REUSEADDR, and
// SO_REUSEPORT where the system has it), as a careless program would; -1
// when it cannot.
Socket DialLoopback(int port);
Socket ListenLoopbackShared(int port);
// ListenUnix makes a listening Unix-domain socket at path: the system's
// error number on failure (EINVAL for a path that does not fit). AcceptUnix
// takes the next connection of it; -1 once the socket is shut down.
std::expected<Socket, int> ListenUnix(std::string_view path);
Socket AcceptUnix(Socket listener);

}  // namespace ferrow::platform
