// The stream and memory limits that nodes will give the stack's own services once they
// carry a real resource manager: until then every node runs the null resource manager
// and this table is data only. Entries are in the order they are to be added (identify,
// ping, AutoNAT, hole punching, relay); each has a base and a per-GiB increase.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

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

}  // namespace p2p::config
