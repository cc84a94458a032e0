// The stream and memory limits every node gives the stack's own services, and the
// resource manager a node gets when its caller brings none: the default table with
// these entries, scaled to the machine. Entries are in the order they are added
// (identify, ping, AutoNAT, hole punching, relay); each has a base and a per-GiB
// increase.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.h"
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"

namespace p2p::config {

enum class ServiceScope { Service, ServicePeer, Protocol, ProtocolPeer };

struct StreamMemoryLimit {
  int streams = 0;
  int streamsInbound = 0;
  int streamsOutbound = 0;
  int64_t memory = 0;
};

struct ServiceLimitEntry {
  ServiceScope scope;
  std::string_view name;
  StreamMemoryLimit base;
  StreamMemoryLimit increasePerGiB;
};

std::span<const ServiceLimitEntry> DefaultServiceLimits();

// Adds the entries above to `cfg` in their order, each replacing one of its name.
void SetDefaultServiceLimits(rcmgr::ScalingLimitConfig& cfg);

// A copy of the default table with the service entries; the shared table is untouched.
rcmgr::ScalingLimitConfig DefaultScalingLimits();

// The manager of a node that brings none: the default scaling limits scaled with
// `facts`, a fixed limiter, no options.
vantle::util::Result<std::shared_ptr<rcmgr::resourceManager>> NewDefaultResourceManager(
    const rcmgr::MachineFacts& facts = rcmgr::MachineFacts::ThisMachine());

}  // namespace p2p::config
