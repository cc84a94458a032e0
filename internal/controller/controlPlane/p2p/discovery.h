// The control plane's discovery: the DHT and mDNS loops for the controller alone, the
// datastore in the plane's DHT directory, and the clean-up that keeps the controller
// and the relay loop's current relay peers.
#pragma once

#include <functional>
#include <string>

#include "util/context.h"
#include "util/wait_group.h"
#include "internal/overlay/discovery.h"

namespace vantle::controlplane::overlay {

extern const vantle::overlay::DiscoveryPlaneTable kControlPlaneDiscovery;

struct DiscoveryExtras {
  std::string dhtDir;  // empty: platform::ControlPlaneDHTDir()
  p2pguard::Guard* guard = nullptr;
  util::TimerService* timers = nullptr;
  std::function<void()> afterPass;
  p2p::kad::Options kad;
  p2p::mdns::Options mdns;
};

void KadDHTDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const p2p::peer::ID& controller,
                    util::WaitGroup& wg, DiscoveryExtras extras = {});
// The plane's call: the controller's address has no effect on the loop.
void KadDHTDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const std::string& controllerIP,
                    const p2p::peer::ID& controller, util::WaitGroup& wg);
void MDNSDiscover(const util::ContextPtr& ctx, p2p::host::Host& host, const p2p::peer::ID& controller,
                  util::WaitGroup& wg, DiscoveryExtras extras = {});
// Runs on the caller's thread (it emits on the bus); nothing without a host.
void CloseDHTResidualPeers(p2p::host::Host* host, const p2p::peer::ID& controller);

}  // namespace vantle::controlplane::overlay
