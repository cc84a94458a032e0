// QUIC multiaddresses: "/ip4/<a>/udp/<port>/quic-v1" and "/ip6/<a>/udp/<port>/quic-v1"
// and the socket addresses they stand for. Pure functions of their arguments; safe
// from any thread.
#pragma once

#include <sys/socket.h>

#include <utility>

#include "util/result.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "quic/internal/protocol/version.h"

namespace p2p::quicreuse {

// "unknown QUIC version", "no addr before QUIC component".
extern const vantle::util::Error& ErrUnknownQUICVersion;
extern const vantle::util::Error& ErrNoAddrBeforeQUIC;

// The UDP address's multiaddress followed by "/quic-v1" for version 1; any other
// version fails with ErrUnknownQUICVersion.
vantle::util::Result<multiaddr::Multiaddr> ToQuicMultiaddr(const sockaddr_storage& addr,
                                                           quic::protocol::Version version);

// The UDP address before the first "/quic-v1" (what follows it is ignored, so a
// WebTransport address is accepted) and QUIC version 1.
vantle::util::Result<std::pair<sockaddr_storage, quic::protocol::Version>> FromQuicMultiaddr(
    const multiaddr::Multiaddr& addr);

// The UDP multiaddress of a socket address ("/ip4/<a>/udp/<port>").
vantle::util::Result<multiaddr::Multiaddr> FromUDPAddr(const sockaddr_storage& addr);
// The socket address of exactly "/ip4|ip6/<a>/udp/<port>".
vantle::util::Result<sockaddr_storage> ToUDPAddr(const multiaddr::Multiaddr& addr);

// "udp4" or "udp6" for an address's family.
const char* NetworkOf(const sockaddr_storage& addr);

}  // namespace p2p::quicreuse
