// The two messages of "/address-exchange/1.0.1": what an agent tells a relay (its own
// addresses and the peers it still wants a direct UDP path to) and what a relay sends
// back (the addresses of one other peer, each ending in "/p2p/<id>").
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "p2pstack/core/peer/peer_id.h"

namespace vantle::overlay {

inline constexpr std::string_view kAddressExchangeProtocol = "/address-exchange/1.0.1";
// A relay message beyond either bound is dropped: the relay is a server out of our hands.
inline constexpr std::size_t kExchangeCap = 64 * 1024;
inline constexpr std::size_t kExchangeMaxAddrs = 256;
// Nesting beyond this in a member's value is refused while parsing, not built.
inline constexpr std::size_t kExchangeMaxDepth = 32;

// {"Addrs":{<addr>:true,...},"NeighborPeerId":{<id>:{},...}}, inner members in byte
// order. The relay reads only the names, so no link record leaves the agent.
std::string MarshalExchangeData(const std::set<std::string>& own, const std::set<std::string>& neighbours);

struct AddressMessage {
  std::vector<std::string> addrs;  // the member names, in the order they came
  p2p::peer::ID peer;              // of the first name's final "/p2p/" component
};

// A relay's message: one JSON object of multiaddress texts (values of any type, not
// kept). Errors: not JSON or not an object, "empty address message", more than
// kExchangeMaxAddrs names, or a first name that is not a multiaddress ending in a
// peer identifier.
util::Result<AddressMessage> ParseAddressMessage(std::string_view text);

}  // namespace vantle::overlay
