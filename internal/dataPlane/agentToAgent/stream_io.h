// Internal to the agent-to-agent module: bounded reading of one message.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace vantle::dataplane::agenttoagent {

// The stream read to its end; "control message too large" past `cap` bytes.
util::Result<std::string> ReadMessage(p2p::network::Stream& s, size_t cap);
// The whole-exchange limit of a request type.
std::chrono::seconds ExchangeLimitOf(std::string_view type);

}  // namespace vantle::dataplane::agenttoagent
