// The control plane's overlay node: CreateNode with the control plane's packet and
// leave handlers, its tracer and the guard's address filter, and the control plane's
// copies of the bootstrap loop and the identification (the steps are
// internal/overlay's, with this plane's table).
#pragma once

#include <string>
#include <string_view>

#include "internal/overlay/overlay.h"

namespace vantle::controlplane::overlay {

extern const vantle::overlay::PlaneTable kControlPlane;
inline constexpr std::string_view kPacketProtocol = "/controlplane/v1";
inline constexpr std::string_view kLeaveProtocol = "/controlplane/v1/leave";

// The guard's filter alone: the control plane advertises its tunnel address.
p2p::basichost::AddrsFactory AddrsFilter(p2pguard::Guard& guard);

vantle::overlay::NodeParams NodeParamsFor(std::string key, int port, p2p::network::StreamHandler packetHandler,
                                      p2p::network::StreamHandler leaveHandler);

util::Result<p2p::config::NodePtr> CreateNode(const util::ContextPtr& ctx, std::string key, int port,
                                              p2p::network::StreamHandler packetHandler,
                                              p2p::network::StreamHandler leaveHandler);

void ConnectToBootstrapNodes(const util::ContextPtr& ctx, p2p::host::Host& host, util::WaitGroup& wg);
util::Result<std::string> GetPublicMultiAddress(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                const std::vector<std::string>& relayAddrs);

}  // namespace vantle::controlplane::overlay
