// The port-mapping manager: finds the home gateway once (UPnP IGD or NAT-PMP), keeps a
// mapping there for every TCP and UDP port the node listens on (on a global unicast or
// unspecified IP), and tells the host at which external address a listen address is
// reachable.
//
// Where things run: discovery and every synchronisation run on the manager's own task
// (a util::Go thread); the network's listen notifications only wake it, and a burst of
// them costs one synchronisation. A manager that found no gateway stays inert for its
// life. Mapping requests run one after another, removals before additions.
//
// Thread safety: GetMapping and HasDiscoveredNAT may be called from any thread; Close
// cancels discovery or the task, waits for it and closes the gateway (which deletes
// its mappings). The network must outlive Close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "util/context.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "platform/ip.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/p2p/host/basic/basic_host.h"
#include "p2pstack/p2p/net/nat/nat.h"

namespace p2p::basichost {

inline constexpr vantle::util::Duration kNATDiscoveryTimeout = std::chrono::seconds(10);

// The gateway as the manager drives it; nat::NAT behind the default discovery.
class PortMapper {
 public:
  struct External {
    vantle::platform::IPAddr ip;
    uint16_t port = 0;
  };
  virtual ~PortMapper() = default;
  virtual vantle::util::Status AddMapping(const vantle::util::ContextPtr& ctx, std::string_view protocol,
                                          uint16_t port) = 0;
  virtual vantle::util::Status Close() = 0;
  // Known only once the gateway's external address is known and it holds the mapping.
  virtual std::optional<External> GetMapping(std::string_view protocol, uint16_t port) = 0;
  virtual vantle::util::Status RemoveMapping(const vantle::util::ContextPtr& ctx, std::string_view protocol,
                                             uint16_t port) = 0;
  // Grows after every change of what GetMapping answers; none when the gateway cannot
  // tell (the manager then reports none either).
  virtual std::optional<uint64_t> Generation() { return std::nullopt; }
};

// The manager's view of a NAT that DiscoverNAT (or NewNAT) found.
std::unique_ptr<PortMapper> NATPortMapper(std::unique_ptr<nat::NAT> n);

struct NATManagerOptions {
  vantle::util::Duration discoveryTimeout = kNATDiscoveryTimeout;
  // Finds the gateway within the context; empty: nat::DiscoverNAT with `nat`.
  std::function<vantle::util::Result<std::unique_ptr<PortMapper>>(const vantle::util::ContextPtr&)> discover;
  nat::Options nat;
  // The discovery time-out's timer; null: the process-wide service.
  vantle::util::TimerService* timers = nullptr;
};

// Creates the manager over `net` and starts its task.
std::unique_ptr<NATManager> NewNATManager(network::Network& net, NATManagerOptions opts = {});
// The constructor HostOpts::NATManager takes.
std::function<std::unique_ptr<NATManager>(network::Network&)> NATManagerConstructor(NATManagerOptions opts = {});

}  // namespace p2p::basichost
