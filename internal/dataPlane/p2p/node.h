// The data plane's overlay node: CreateNode with the data plane's handler, tracer and
// address filter, and the data plane's copies of the bootstrap loop and the
// identification (the steps are internal/overlay's, with this plane's table).
//
// Thread safety: TunnelAddress may be read and set from any thread; the address
// filter runs on the host's own threads at any time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/overlay/overlay.h"

namespace vantle::dataplane::overlay {

// The data plane's stored tunnel address ("100.64.0.7/10"), read anew by the address
// filter on every computation, so a change takes effect without a new node.
class TunnelAddress {
 public:
  std::string Get() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  void Set(std::string text) {
    std::lock_guard lk(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

extern const vantle::overlay::PlaneTable kDataPlane;
inline constexpr std::string_view kPacketProtocol = "/dataplane/v1";

// The guard's filter, then every address whose IPv4 component is the tunnel's own
// address dropped (the tunnel text parsed as a CIDR or a bare address; a text that
// parses as neither drops nothing more).
p2p::basichost::AddrsFactory AddrsFilter(p2pguard::Guard& guard, std::shared_ptr<const TunnelAddress> tunnel);

// What CreateNode builds the node from: the key, the port, the packet
// handler under "/dataplane/v1" (each run counted in `wg`), a new data-plane tracer
// and the filter over the process-wide guard.
vantle::overlay::NodeParams NodeParamsFor(util::WaitGroup& wg, std::string key, int port,
                                      p2p::network::StreamHandler handler,
                                      std::shared_ptr<const TunnelAddress> tunnel);

// The tunnel mode is accepted for the plane's lifecycle and has no effect here.
util::Result<p2p::config::NodePtr> CreateNode(const util::ContextPtr& ctx, util::WaitGroup& wg, std::string key,
                                              int port, p2p::network::StreamHandler handler,
                                              std::shared_ptr<const TunnelAddress> tunnel,
                                              std::string_view tunnelMode);

void ConnectToBootstrapNodes(const util::ContextPtr& ctx, p2p::host::Host& host, util::WaitGroup& wg);
util::Result<std::string> GetPublicMultiAddress(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                const std::vector<std::string>& relayAddrs);

}  // namespace vantle::dataplane::overlay
