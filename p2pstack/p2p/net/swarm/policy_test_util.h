// Helpers shared by the dial-policy tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::swarm::testutil {

// A distinct peer per number (an identity-multihash ID).
inline peer::ID TestPeer(int n) {
  Bytes b = {0x00, 0x03, 'p', static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return peer::IDFromBytes(b).value();
}

inline multiaddr::Multiaddr MA(std::string_view text) {
  auto m = multiaddr::Multiaddr::FromString(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m ? *m : multiaddr::Multiaddr();
}

}  // namespace p2p::swarm::testutil

namespace p2p::multiaddr {
// How GoogleTest prints an address in a failed expectation.
inline void PrintTo(const Multiaddr& m, std::ostream* os) { *os << m.String(); }
}  // namespace p2p::multiaddr
