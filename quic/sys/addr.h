// Socket addresses as the QUIC implementation passes them around: a sockaddr_storage
// holding an AF_INET or AF_INET6 address (AF_UNSPEC: no address). Plain functions on
// values; safe from any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quic {

// The length the system calls expect for `a`: sizeof(sockaddr_in) or
// sizeof(sockaddr_in6); sizeof(sockaddr_un) for AF_UNIX; sizeof(sockaddr_storage) else.
socklen_t addrLen(const sockaddr_storage& a);

// "127.0.0.1:4433", "[::1]:4433"; "<nil>" for AF_UNSPEC.
std::string addrString(const sockaddr_storage& a);

// A numeric "host:port" ("127.0.0.1:0", "[::1]:443", "[::]:0", ":0" = IPv6 wildcard).
// No name look-up.
vantle::util::Result<sockaddr_storage> parseAddr(std::string_view text);

// An address of family AF_INET (4 bytes) or AF_INET6 (16 bytes); the port in host order.
sockaddr_storage makeAddr(std::span<const uint8_t> ip, uint16_t port);

uint16_t addrPort(const sockaddr_storage& a);
// True for 0.0.0.0 and :: (bound to every local address).
bool addrIsUnspecified(const sockaddr_storage& a);

}  // namespace quic
