// Circuit relay v2 identifiers and status names: the two protocol identifiers, and the
// process-wide table that names each status value for messages and logs.
//
// Immutable; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "p2pstack/core/network/types.h"

namespace p2p::circuitv2::proto {

// A node and its relay: reserve a slot, or ask for a circuit to another peer.
inline constexpr std::string_view ProtoIDv2Hop = "/libp2p/circuit/relay/0.2.0/hop";
// A relay and the target of a circuit: someone is connecting through the relay.
inline constexpr std::string_view ProtoIDv2Stop = "/libp2p/circuit/relay/0.2.0/stop";

// The largest message body either protocol accepts.
inline constexpr size_t kMaxMessageSize = 4096;

// The name of a status value ("OK", "NO_RESERVATION", ...); empty for a value that
// has none.
std::string_view StatusName(int32_t status);

}  // namespace p2p::circuitv2::proto
