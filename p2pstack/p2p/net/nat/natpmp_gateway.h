// Module-internal: the NAT-PMP probe of discovery.
#pragma once

#include <memory>

#include "p2pstack/p2p/net/nat/gateway.h"

namespace p2p::nat::internal {

// A NAT-PMP gateway at `gateway` once it has answered an external-address request
// within `ctx`.
util::Result<std::unique_ptr<NAT>> discoverNATPMPWithAddr(const util::ContextPtr& ctx,
                                                          const platform::IPAddr& gateway);

}  // namespace p2p::nat::internal
