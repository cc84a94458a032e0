// Version Negotiation packets (RFC 9000 17.2.1, RFC 8999 section 6): reading the
// server's list (client side) and composing one (server side). Stateless; safe from
// any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/version.h"

namespace quic::wire {

struct VersionNegotiationPacket {
  protocol::ArbitraryLenConnectionID Dest;
  protocol::ArbitraryLenConnectionID Src;
  std::vector<protocol::Version> Versions;  // as sent, reserved versions included
};

// The caller has established that b is a Version Negotiation packet. Errors: "EOF",
// "Version Negotiation packet has empty version list", "Version Negotiation packet
// has a version list with an invalid length".
vantle::util::Result<VersionNegotiationPacket> ParseVersionNegotiationPacket(std::span<const uint8_t> b);

// A Version Negotiation packet with a random first byte (top two bits set), version 0,
// both IDs and the versions with one greased version inserted at a random position.
std::vector<uint8_t> ComposeVersionNegotiation(const protocol::ArbitraryLenConnectionID& dest,
                                               const protocol::ArbitraryLenConnectionID& src,
                                               std::span<const protocol::Version> versions);

}  // namespace quic::wire
