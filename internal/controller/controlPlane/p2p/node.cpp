/*
 * Supplies the shared overlay node code with what is particular to this plane. CreateNode passes
 * its arguments through NodeParamsFor, which adds the tracer, the address filter and one handler
 * per protocol, and then builds the node under the kControlPlane table. The bootstrap and public
 * address calls work on a host that already exists, so they come after a successful CreateNode,
 * and they use the same table.
 */
#include "internal/controller/controlPlane/p2p/node.h"

#include "internal/controller/controlPlane/p2p/tracer.h"
#include "internal/p2pguard/p2pguard.h"

namespace vantle::controlplane::overlay {

const vantle::overlay::PlaneTable kControlPlane = {
    .module = "controlplane",
    .bootstrapParallel = false,
    .bootstrapRecordConnected = false,
    .bootstrapCloseFirst = false,
    .bootstrapStartLine = true,
};

p2p::basichost::AddrsFactory AddrsFilter(p2pguard::Guard& guard) {
  // The guard is held by reference, so it must live as long as any copy of the returned factory.
  // The address list is taken by value so that it can be moved on to the filter.
  return [&guard](std::vector<p2p::multiaddr::Multiaddr> addrs) {
    return vantle::overlay::GuardFilter(guard, std::move(addrs));
  };
}

vantle::overlay::NodeParams NodeParamsFor(std::string key, int port, p2p::network::StreamHandler packetHandler,
                                      p2p::network::StreamHandler leaveHandler) {
  vantle::overlay::NodeParams params;
  params.key = std::move(key);
  params.port = port;
  // Each call makes a new tracer, so nodes built from separate calls do not share one.
  params.tracer = std::make_shared<HolePunchTracer>();
  params.addrsFilter = AddrsFilter(p2pguard::Default());
  // The packet and leave protocols are registered under separate ids, so a leave stream never has
  // to be told apart from packets by its content.
  params.handlers.emplace_back(std::string(kPacketProtocol), std::move(packetHandler));
  params.handlers.emplace_back(std::string(kLeaveProtocol), std::move(leaveHandler));
  return params;
}

util::Result<p2p::config::NodePtr> CreateNode(const util::ContextPtr& ctx, std::string key, int port,
                                              p2p::network::StreamHandler packetHandler,
                                              p2p::network::StreamHandler leaveHandler) {
  return vantle::overlay::CreateNode(
      kControlPlane, ctx, NodeParamsFor(std::move(key), port, std::move(packetHandler), std::move(leaveHandler)));
}

void ConnectToBootstrapNodes(const util::ContextPtr& ctx, p2p::host::Host& host, util::WaitGroup& wg) {
  vantle::overlay::ConnectToBootstrapNodes(kControlPlane, ctx, host, wg, {vantle::overlay::BootstrapNodeInfos(), nullptr, nullptr});
}

util::Result<std::string> GetPublicMultiAddress(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                const std::vector<std::string>& relayAddrs) {
  return vantle::overlay::GetPublicMultiAddress(kControlPlane, ctx, host, relayAddrs);
}

}  // namespace vantle::controlplane::overlay
