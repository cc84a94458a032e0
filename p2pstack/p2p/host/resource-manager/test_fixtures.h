// Values the component's tests share.
#pragma once

#include <cstdint>

#include "p2pstack/core/peer/peer_id.h"

namespace p2p::rcmgr::testfix {

inline constexpr int64_t GiB = int64_t{1} << 30;

// Two Ed25519 peer identifiers in text form; A's text sorts after B's.
inline constexpr const char* kPeerA = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
inline constexpr const char* kPeerB = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

inline peer::ID testPeer(const char* text) { return *peer::Decode(text); }

}  // namespace p2p::rcmgr::testfix
