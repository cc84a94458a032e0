// The overlay route guard: keeps the agent's libp2p traffic out of the agent's own
// tunnels. Each plane registers its tunnel interface ("dp-tun0", "cp-tun0") with the
// prefixes it carries; an address is blocked when its IP lies inside a registered
// prefix and the kernel's route for that IP leaves through a registered interface.
//
// The guard fails closed: an IP inside a registered prefix whose route cannot be
// determined (no route owner, a failed or late lookup) is blocked, because allowing it
// risks the node's transport running inside its own tunnel. Such a failure logs one
// warning per minute across the process. Addresses outside every prefix, and
// addresses without an IP (DNS names, unix sockets), are never blocked and cost no
// route question.
//
// As a connection gater the guard refuses only InterceptAddrDial; the four other
// checks always allow.
//
// Thread safety: every operation of Registry and Guard may be called from any thread.
// BlockAddr holds no lock while it asks the route owner, which may take up to its
// time limit (250 ms for NetlinkRouteOwner).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "platform/ip.h"
#include "p2pstack/core/connmgr/gater.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace vantle::p2pguard {

inline constexpr std::chrono::milliseconds kRouteLookupLimit{250};
inline constexpr std::chrono::seconds kRouteWarnInterval{60};

// The name of the interface that carries the kernel's route for an IP, or an error.
using RouteOwner = std::function<util::Result<std::string>(const platform::IPAddr&)>;

// The route owner on Linux: one rtnetlink route question per call (a fresh socket),
// ended after 250 ms, and the name of the answer's output interface.
util::Result<std::string> NetlinkRouteOwner(const platform::IPAddr& ip);

// Readers (Contains, OwnsInterface, Empty, Interfaces) never contend with each other:
// each thread keeps the registry's current immutable snapshot and only checks a
// generation counter, taking the lock to refresh after a change.
class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Replaces the prefixes of `name` with the valid ones among `prefixes` (CIDR texts
  // kept as their network, bare addresses as host prefixes). Returns the error of the
  // first invalid text; the valid ones are registered all the same. With no valid
  // prefix the interface is forgotten. An empty name changes nothing and fails.
  util::Status Register(std::string_view name, const std::vector<std::string>& prefixes);
  void Unregister(std::string_view name);

  // Whether a registered prefix holds `ip`; never across address families.
  bool Contains(const platform::IPAddr& ip) const;
  bool OwnsInterface(std::string_view name) const;
  bool Empty() const;
  std::vector<std::string> Interfaces() const;

 private:
  friend class Guard;  // reads one snapshot per step
  struct V4Net {
    uint32_t net, mask;  // host byte order
  };
  struct Snapshot {
    std::vector<V4Net> v4;              // every IPv4 prefix of every interface
    std::vector<platform::IPNet> v6;    // every IPv6 prefix
    std::vector<std::string> ifaces;    // the interfaces that own prefixes
    bool empty() const { return v4.empty() && v6.empty(); }
    bool Contains(const platform::IPAddr& ip) const;
  };
  // The current snapshot, valid until this thread's next call (on any registry).
  const Snapshot& Current() const;
  void Publish();  // mu_ held for writing

  const uint64_t id_;  // tells registries apart in the per-thread cache
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<platform::IPNet>> owners_;  // guarded by mu_
  std::unordered_set<std::string> ifaces_;                                // guarded by mu_
  std::shared_ptr<const Snapshot> snap_;                                  // guarded by mu_
  std::atomic<uint64_t> gen_{0};  // bumped (under mu_) after each new snapshot
};

// The prefix a text names: a CIDR's network, or a host prefix of a bare address (32
// bits for IPv4, IPv4-mapped included; 128 for IPv6). "not an IP address or CIDR".
util::Result<platform::IPNet> ParsePrefix(std::string_view text);

// The IP of a multiaddress: its first "ip4" component, else its first "ip6" one.
std::optional<platform::IPAddr> AddrIP(const p2p::multiaddr::Multiaddr& addr);

class Guard final : public p2p::connmgr::ConnectionGater {
 public:
  // A null route owner blocks every address inside a registered prefix.
  Guard(Registry& registry, RouteOwner owner, util::Clock& clock = util::SystemClock());

  // Why an address is blocked or allowed; BlockAddr is `verdict != Allowed`.
  enum class Verdict { Allowed, Blocked, RouteUnknown };
  struct Decision {
    Verdict verdict = Verdict::Allowed;
    std::string iface;  // the route's interface when it was determined
  };
  Decision Decide(const p2p::multiaddr::Multiaddr& addr);

  bool BlockAddr(const p2p::multiaddr::Multiaddr& addr) { return Decide(addr).verdict != Verdict::Allowed; }
  // The addresses that are not blocked, in order.
  std::vector<p2p::multiaddr::Multiaddr> FilterAddrs(std::vector<p2p::multiaddr::Multiaddr> addrs);
  // Each record with its addresses filtered; records left without addresses dropped.
  std::vector<p2p::peer::AddrInfo> FilterAddrInfos(std::vector<p2p::peer::AddrInfo> infos);

  bool InterceptAccept(const p2p::network::ConnMultiaddrs&) override { return true; }
  bool InterceptAddrDial(const p2p::peer::ID&, const p2p::multiaddr::Multiaddr& addr) override {
    return !BlockAddr(addr);
  }
  bool InterceptPeerDial(const p2p::peer::ID&) override { return true; }
  bool InterceptSecured(p2p::network::Direction, const p2p::peer::ID&,
                        const p2p::network::ConnMultiaddrs&) override {
    return true;
  }
  p2p::connmgr::UpgradedDecision InterceptUpgraded(const p2p::network::Conn&) override { return {}; }

  Registry& registry() const { return registry_; }

 private:
  void WarnRouteUnknown(const platform::IPAddr& ip, const util::Error* err);

  Registry& registry_;
  const RouteOwner owner_;
  util::Clock& clock_;
  std::mutex warnMu_;
  bool warned_ = false;  // guarded by warnMu_
  util::MonoTime lastWarn_{};
};

// The process-wide registry and guard (route owner NetlinkRouteOwner), made on first use.
Guard& Default();
Registry& DefaultRegistry();
// Register on the default registry, with every text trimmed and empty ones dropped.
util::Status RegisterOverlay(std::string_view name, const std::vector<std::string>& prefixes);
void UnregisterOverlay(std::string_view name);

}  // namespace vantle::p2pguard
