// The canonical peer-status log: a sampled one-line record of notable peer events
// (connections established, handshakes failed), logged at info level under the
// subsystem "canonical-log" as
//   CANONICAL_PEER_STATUS: peer=<id> addr=<multiaddr> sample_rate=<n> k1="v1" k2="v2"
// (keys bare, values quoted with escapes; a trailing key without a value ends the line
// with "key=").
//
// Safe from any thread; the draw uses the process's secure random source.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::canonicallog {

// Logs, on average, one call in every `sample_rate` (a uniform draw from 0 to
// sample_rate - 1 must give 0). `sample_rate` must be positive; callers pass 100.
void LogPeerStatus(int sample_rate, const peer::ID& p, const multiaddr::Multiaddr& addr,
                   std::initializer_list<std::string_view> keyVals);

// The line LogPeerStatus writes, without the draw.
std::string FormatPeerStatus(int sample_rate, const peer::ID& p, const multiaddr::Multiaddr& addr,
                             std::initializer_list<std::string_view> keyVals);

// `s` in double quotes with escapes, as the line's values are written.
std::string Quote(std::string_view s);

}  // namespace p2p::canonicallog
