/*
 * Joins the data plane's own pieces to the shared overlay code: node creation, bootstrap
 * connection and public address lookup each pass kDataPlane to the vantle::overlay function of the
 * same name. CreateNode hands its arguments to NodeParamsFor, which adds the tracer, the address
 * filter and the packet handler. The filter stays linked to the plane after creation through the
 * shared TunnelAddress, while the packet handler and the bootstrap step work with the caller's
 * wait group.
 */
#include "internal/dataPlane/p2p/node.h"

#include <algorithm>

#include "internal/dataPlane/p2p/tracer.h"
#include "internal/p2pguard/p2pguard.h"
#include "platform/ip.h"

namespace vantle::dataplane::overlay {
namespace {

// The CIDR form is tried first; text without a prefix length falls through to ParseIP, and a
// failure there becomes the empty result AddrsFilter checks for.
std::optional<platform::IPAddr> TunnelIP(const std::string& text) {
  if (auto cidr = platform::ParseCIDR(text); cidr.ok()) return cidr->ip;
  return platform::ParseIP(text);
}

bool CarriesIPv4(const p2p::multiaddr::Multiaddr& addr, const platform::IPAddr& ip) {
  for (const auto& c : addr.Components()) {
    if (c.Code() != p2p::multiaddr::P_IP4) continue;
    // Compares parsed addresses rather than text, and looks at every IPv4 component, so a match
    // deeper in a multi-part address counts too.
    if (auto v = platform::ParseIP(c.Value()); v && *v == ip) return true;
  }
  return false;
}

}  // namespace

const vantle::overlay::PlaneTable kDataPlane = {
    .module = "dataplane",
    .bootstrapParallel = true,
    .bootstrapRecordConnected = true,
    .bootstrapCloseFirst = true,
    .bootstrapStartLine = false,
};

p2p::basichost::AddrsFactory AddrsFilter(p2pguard::Guard& guard, std::shared_ptr<const TunnelAddress> tunnel) {
  // The guard is captured by reference and must outlive the returned function; the tunnel address
  // is kept alive by shared ownership.
  return [&guard, tunnel = std::move(tunnel)](std::vector<p2p::multiaddr::Multiaddr> addrs) {
    auto kept = vantle::overlay::GuardFilter(guard, std::move(addrs));
    const auto ip = tunnel ? TunnelIP(tunnel->Get()) : std::nullopt;
    // A null tunnel, unparsable text or a non-IPv4 address leaves the guard's result as it is.
    if (!ip || !ip->is4()) return kept;
    std::erase_if(kept, [&](const p2p::multiaddr::Multiaddr& a) { return CarriesIPv4(a, *ip); });
    return kept;
  };
}

vantle::overlay::NodeParams NodeParamsFor(util::WaitGroup& wg, std::string key, int port,
                                      p2p::network::StreamHandler handler,
                                      std::shared_ptr<const TunnelAddress> tunnel) {
  vantle::overlay::NodeParams params;
  params.key = std::move(key);
  params.port = port;
  params.tracer = std::make_shared<HolePunchTracer>();
  params.addrsFilter = AddrsFilter(p2pguard::Default(), std::move(tunnel));
  // The plane waits for its handlers when it is disabled.
  params.handlers.emplace_back(std::string(kPacketProtocol),
                             [&wg, handler = std::move(handler)](std::shared_ptr<p2p::network::Stream> s) {
                               // Captured by reference, so the wait group must outlive the
                               // registered handler. A null handler is skipped, yet the count
                               // still goes up and down once.
                               wg.Add(1);
                               if (handler) handler(std::move(s));
                               wg.Done();
                             });
  return params;
}

util::Result<p2p::config::NodePtr> CreateNode(const util::ContextPtr& ctx, util::WaitGroup& wg, std::string key,
                                              int port, p2p::network::StreamHandler handler,
                                              std::shared_ptr<const TunnelAddress> tunnel,
                                              std::string_view tunnelMode) {
  (void)tunnelMode;
  return vantle::overlay::CreateNode(kDataPlane, ctx,
                                     NodeParamsFor(wg, std::move(key), port, std::move(handler), std::move(tunnel)));
}

void ConnectToBootstrapNodes(const util::ContextPtr& ctx, p2p::host::Host& host, util::WaitGroup& wg) {
  vantle::overlay::ConnectToBootstrapNodes(kDataPlane, ctx, host, wg, {vantle::overlay::BootstrapNodeInfos(), nullptr, nullptr});
}

util::Result<std::string> GetPublicMultiAddress(const util::ContextPtr& ctx, p2p::host::Host& host,
                                                const std::vector<std::string>& relayAddrs) {
  return vantle::overlay::GetPublicMultiAddress(kDataPlane, ctx, host, relayAddrs);
}

}  // namespace vantle::dataplane::overlay
