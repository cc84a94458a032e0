/*
 * Holds the default stream and memory limits for the built-in libp2p services and their protocols,
 * and turns them into a resource manager. One constant table feeds both the read-only view and the
 * function that adds its rows to a scaling configuration. That configuration starts from the
 * resource manager's own defaults, is scaled to the machine's facts, and then becomes a fixed
 * limiter.
 */
#include "p2pstack/config/service_limits.h"

#include <string>

namespace p2p::config {

namespace {

// The 64-bit type matters for the products below: kPeerProtocolMemory exceeds what 32 bits can
// hold.
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kKiB = 1 << 10;
// 32 streams' worth of the largest message buffers.
constexpr int64_t kPeerProtocolMemory = 32 * (256 * kMiB + 16 * kKiB);

using S = ServiceScope;
// The increase used in each per-peer row: what one peer may use does not grow with the machine,
// while the totals over all peers do.
constexpr StreamMemoryLimit kNone{};

// In each row the first group is the base and the second the increase per GiB. The stream total is
// a limit of its own, not the sum of the directions: ping allows a peer 4 streams though its
// directions add up to 2 + 3 = 5.
constexpr ServiceLimitEntry kServiceLimits[] = {
    {S::Service, "libp2p.identify", {128, 64, 64, 4 * kMiB}, {128, 64, 64, 4 * kMiB}},
    {S::ServicePeer, "libp2p.identify", {32, 16, 16, 1 * kMiB}, kNone},
    {S::Protocol, "/ipfs/id/1.0.0", {128, 64, 64, 4 * kMiB}, {128, 64, 64, 4 * kMiB}},
    {S::ProtocolPeer, "/ipfs/id/1.0.0", {32, 16, 16, kPeerProtocolMemory}, kNone},
    {S::Protocol, "/ipfs/id/push/1.0.0", {128, 64, 64, 4 * kMiB}, {128, 64, 64, 4 * kMiB}},
    {S::ProtocolPeer, "/ipfs/id/push/1.0.0", {32, 16, 16, kPeerProtocolMemory}, kNone},

    {S::Service, "libp2p.ping", {64, 64, 64, 4 * kMiB}, {64, 64, 64, 4 * kMiB}},
    {S::Protocol, "/ipfs/ping/1.0.0", {64, 64, 64, 4 * kMiB}, {64, 64, 64, 4 * kMiB}},
    {S::ServicePeer, "libp2p.ping", {4, 2, 3, kPeerProtocolMemory}, kNone},
    {S::ProtocolPeer, "/ipfs/ping/1.0.0", {4, 2, 3, kPeerProtocolMemory}, kNone},

    {S::Service, "libp2p.autonat", {64, 64, 64, 4 * kMiB}, {4, 4, 4, 2 * kMiB}},
    {S::Protocol, "/libp2p/autonat/1.0.0", {64, 64, 64, 4 * kMiB}, {4, 4, 4, 2 * kMiB}},
    {S::ServicePeer, "libp2p.autonat", {2, 2, 2, 1 * kMiB}, kNone},
    {S::ProtocolPeer, "/libp2p/autonat/1.0.0", {2, 2, 2, 1 * kMiB}, kNone},

    {S::Service, "libp2p.holepunch", {64, 32, 32, 4 * kMiB}, {16, 8, 8, 4 * kMiB}},
    {S::Protocol, "/libp2p/dcutr", {64, 32, 32, 4 * kMiB}, {16, 8, 8, 4 * kMiB}},
    {S::ServicePeer, "libp2p.holepunch", {2, 2, 2, 1 * kMiB}, kNone},
    {S::ProtocolPeer, "/libp2p/dcutr", {2, 2, 2, 1 * kMiB}, kNone},

    {S::Service, "libp2p.relay/v2", {256, 256, 256, 16 * kMiB}, {256, 256, 256, 16 * kMiB}},
    {S::ServicePeer, "libp2p.relay/v2", {64, 64, 64, 1 * kMiB}, kNone},
    {S::Protocol, "/libp2p/circuit/relay/0.2.0/hop", {640, 640, 640, 16 * kMiB}, {640, 640, 640, 16 * kMiB}},
    {S::ProtocolPeer, "/libp2p/circuit/relay/0.2.0/hop", {128, 128, 128, 32 * kMiB}, kNone},
    {S::Protocol, "/libp2p/circuit/relay/0.2.0/stop", {640, 640, 640, 16 * kMiB}, {640, 640, 640, 16 * kMiB}},
    {S::ProtocolPeer, "/libp2p/circuit/relay/0.2.0/stop", {128, 128, 128, 32 * kMiB}, kNone},
};

// 32 * 268435456 is 8589934592, and 32 * 16384 adds 524288. A changed factor stops the build here.
static_assert(kPeerProtocolMemory == 8'590'458'880);

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run
// and the caller frees nothing.
std::span<const ServiceLimitEntry> DefaultServiceLimits() { return kServiceLimits; }

void SetDefaultServiceLimits(rcmgr::ScalingLimitConfig& cfg) {
  for (const auto& e : kServiceLimits) {
    // Connections and descriptors stay 0: these scopes count streams and memory only.
    rcmgr::BaseLimit base;
    base.Streams = e.base.streams;
    base.StreamsInbound = e.base.streamsInbound;
    base.StreamsOutbound = e.base.streamsOutbound;
    base.Memory = e.base.memory;
    rcmgr::BaseLimitIncrease inc;
    inc.Streams = e.increasePerGiB.streams;
    inc.StreamsInbound = e.increasePerGiB.streamsInbound;
    inc.StreamsOutbound = e.increasePerGiB.streamsOutbound;
    inc.Memory = e.increasePerGiB.memory;
    const std::string name(e.name);
    // There is no default branch, so a row with a scope not listed here would be passed over
    // without an error. A new ServiceScope value needs its own case.
    switch (e.scope) {
      case ServiceScope::Service: cfg.AddServiceLimit(name, base, inc); break;
      case ServiceScope::ServicePeer: cfg.AddServicePeerLimit(name, base, inc); break;
      case ServiceScope::Protocol: cfg.AddProtocolLimit(name, base, inc); break;
      case ServiceScope::ProtocolPeer: cfg.AddProtocolPeerLimit(name, base, inc); break;
    }
  }
}

rcmgr::ScalingLimitConfig DefaultScalingLimits() {
  rcmgr::ScalingLimitConfig cfg = rcmgr::defaultLimitTable();
  // Comes after the general table is in place, because it adds to the configuration it is given.
  SetDefaultServiceLimits(cfg);
  return cfg;
}

vantle::util::Result<std::shared_ptr<rcmgr::resourceManager>> NewDefaultResourceManager(
    const rcmgr::MachineFacts& facts) {
  // Scaling happens once, here: the limiter gets finished numbers, so facts that change later have
  // no effect on this manager.
  return rcmgr::NewResourceManager(rcmgr::NewFixedLimiter(DefaultScalingLimits().AutoScale(facts)));
}

}  // namespace p2p::config
