// Negotiates the protocol of an inbound stream that reads on readiness without
// holding a thread while the peer is silent; the host's negotiation time-out is a
// timer that resets the stream. Called from any thread; never blocks.
#pragma once

#include <memory>

#include "util/clock.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/p2p/host/basic/protocol_switch.h"

namespace p2p::basichost {

class BasicHost;

void StartInboundNegotiation(const std::shared_ptr<BasicHost>& host, std::shared_ptr<network::Stream> s,
                             std::shared_ptr<MultistreamSwitch> sw, vantle::util::MonoTime start);

}  // namespace p2p::basichost
