// The resource manager: admission control for a node's connections and streams, and
// the owner of the tree of scopes in which they and their memory are counted.
//
// Scopes: four fixed ones (system, transient and their allow-listed twins), a service,
// protocol and peer scope per name met (built on first lookup), per-peer sub-scopes of
// services and protocols, and one scope per connection ("conn-N") and stream
// ("stream-N"), numbered from 1 in admission order. A connection starts in transient
// and moves under its peer with SetPeer; a stream starts under its peer and transient
// and moves under its protocol (SetProtocol) and service (SetService). Every minute
// (WithCollectionPeriod may set another period) a collection pass finishes the peer
// and protocol scopes nothing uses any more (unless a limit was set on them) with
// their sub-scopes; service scopes stay.
//
// A connection is also counted per remote address (connLimiter), except when its
// address does not begin with an IP (DNS names) and when it is relayed (p2p-circuit):
// a circuit's first IP is the relay's, shared by every peer behind it. When the
// ordinary scopes refuse a connection from an allow-listed network, it is admitted
// against the allow-listed scopes instead.
//
// Thread safety: every operation may be called from any thread. The collection runs
// as a periodic timer posting one pass at a time to a serial queue; Close stops it
// and waits for a running pass. Locks are taken in this order: a connection or stream
// scope, the manager's, service, protocol and peer scopes, their sub-scopes, transient
// and system, and innermost the trace's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/executor.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "platform/ip.h"
#include "p2pstack/core/connmgr/connmgr.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/host/resource-manager/allowlist.h"
#include "p2pstack/p2p/host/resource-manager/conn_limiter.h"
#include "p2pstack/p2p/host/resource-manager/limit.h"
#include "p2pstack/p2p/host/resource-manager/metrics.h"
#include "p2pstack/p2p/host/resource-manager/scope.h"
#include "p2pstack/p2p/host/resource-manager/trace.h"

namespace p2p::rcmgr {

class serviceScope;
class protocolScope;
class peerScope;
class connectionScope;
class streamScope;

// A snapshot of what the manager holds; each figure consistent within its scope.
struct ResourceManagerStat {
  network::ScopeStat System;
  network::ScopeStat Transient;
  std::map<std::string, network::ScopeStat> Services;
  std::map<ProtocolID, network::ScopeStat> Protocols;
  std::map<peer::ID, network::ScopeStat> Peers;
};

class resourceManager;

// Applied to a new manager in order, before anything else is built; the first error
// ends construction.
using Option = std::function<vantle::util::Status(resourceManager&)>;
// The timers of the collection (tests pass one on a ManualClock); else the process's.
Option WithTimerService(vantle::util::TimerService& timers);
// Writes the trace to a gzip file of JSON lines at `path`.
Option WithTracePath(std::string path);
// The collection passes this often in place of once a minute (a positive period).
Option WithCollectionPeriod(vantle::util::Duration period);
// Adds each address to the allow-list; an address it cannot take fails construction.
Option WithAllowlistedMultiaddrs(std::vector<multiaddr::Multiaddr> addrs);

class resourceManager final : public network::ResourceManager,
                              public connmgr::GetConnLimiter,
                              public std::enable_shared_from_this<resourceManager> {
  struct token {};

 public:
  // Use NewResourceManager.
  resourceManager(token, std::shared_ptr<const Limiter> limits);
  ~resourceManager() override;  // Close
  resourceManager(const resourceManager&) = delete;
  resourceManager& operator=(const resourceManager&) = delete;

  // Stops the collection and waits for a running pass, then closes the trace. Scopes
  // stay; admission keeps working. Always succeeds.
  vantle::util::Status Close() override;
  vantle::util::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnection(
      network::Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint) override;
  // Admits without looking at the address: no count per address, no allow-list.
  vantle::util::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnectionNoIP(
      network::Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint);
  vantle::util::Result<std::shared_ptr<network::StreamManagementScope>> OpenStream(const peer::ID& p,
                                                                                  network::Direction dir) override;
  // Views build the scope when it does not exist yet and keep it in use while `f`
  // runs; they return what `f` returns.
  vantle::util::Status ViewPeer(const peer::ID& p, const network::ScopeFunc<network::PeerScope>& f) override;
  vantle::util::Status ViewProtocol(const ProtocolID& proto,
                                    const network::ScopeFunc<network::ProtocolScope>& f) override;
  vantle::util::Status ViewService(const std::string& svc,
                                   const network::ScopeFunc<network::ServiceScope>& f) override;
  vantle::util::Status ViewSystem(const network::ScopeFunc<network::ResourceScope>& f) override;
  vantle::util::Status ViewTransient(const network::ScopeFunc<network::ResourceScope>& f) override;

  Allowlist& GetAllowlist() { return *allowlist; }

  // Inspection: the existing scopes' names in ascending byte order, and a snapshot.
  std::vector<std::string> ListServices() const;
  std::vector<ProtocolID> ListProtocols() const;
  std::vector<peer::ID> ListPeers() const;
  ResourceManagerStat Stat() const;
  // The system scope's total connection limit, asked of the limiter each time.
  intptr_t GetConnLimit() const override;
  // The per-address counts.
  const rcmgr::connLimiter& connLimits() const { return *connLimiter; }

 private:
  friend vantle::util::Result<std::shared_ptr<resourceManager>> NewResourceManager(std::shared_ptr<const Limiter>,
                                                                                    std::vector<Option>);
  friend Option WithTimerService(vantle::util::TimerService&);
  friend Option WithTracePath(std::string);
  friend Option WithCollectionPeriod(vantle::util::Duration);
  friend class serviceScope;
  friend class peerScope;
  friend class protocolScope;
  friend class connectionScope;
  friend class streamScope;

  // Lets the collection job and Close meet: a pass enters before it touches the
  // manager; closing waits for a pass inside and keeps later ones out.
  class passGate {
   public:
    bool enter();
    void leave();
    void closeAndWait();

   private:
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool running = false;
  };

  vantle::util::Status start();
  vantle::util::Result<std::shared_ptr<network::ConnManagementScope>> openConnection(
      network::Direction dir, bool usefd, const multiaddr::Multiaddr& endpoint, const vantle::platform::IPAddr& ip);

  // Find or build, and take one reference for the caller.
  std::shared_ptr<serviceScope> getServiceScope(const std::string& svc);
  std::shared_ptr<protocolScope> getProtocolScope(const ProtocolID& proto);
  std::shared_ptr<peerScope> getPeerScope(const peer::ID& p);
  void setStickyProtocol(const ProtocolID& proto);
  void setStickyPeer(const peer::ID& p);
  int64_t nextConnId() { return connId.fetch_add(1, std::memory_order_relaxed) + 1; }
  int64_t nextStreamId() { return streamId.fetch_add(1, std::memory_order_relaxed) + 1; }
  // One collection pass.
  void gc();

  const std::shared_ptr<const Limiter> limits;
  std::unique_ptr<rcmgr::connLimiter> connLimiter;
  std::shared_ptr<rcmgr::trace> trace;
  std::unique_ptr<Allowlist> allowlist;
  const std::shared_ptr<const rcmgr::metrics> metrics = std::make_shared<const rcmgr::metrics>();
  ScopePtr system, transient, allowlistedSystem, allowlistedTransient;

  // What the options set.
  vantle::util::TimerService* timers = nullptr;
  std::string tracePath;
  vantle::util::Duration collectionPeriod = std::chrono::minutes(1);

  std::shared_ptr<vantle::util::SerialQueue> gcQueue;
  std::shared_ptr<passGate> gate = std::make_shared<passGate>();
  vantle::util::Timer gcTimer;
  std::once_flag closed;

  // Guards the maps and sets. The numbers are atomic: a number needs no other state.
  mutable std::mutex mx;
  std::unordered_map<std::string, std::shared_ptr<serviceScope>> svcScopes;
  std::unordered_map<ProtocolID, std::shared_ptr<protocolScope>> protoScopes;
  std::unordered_map<peer::ID, std::shared_ptr<peerScope>> peerScopes;
  std::unordered_set<ProtocolID> stickyProto;
  std::unordered_set<peer::ID> stickyPeer;
  std::atomic<int64_t> connId{0};
  std::atomic<int64_t> streamId{0};
};

// A running manager with the limits of `limits`.
vantle::util::Result<std::shared_ptr<resourceManager>> NewResourceManager(std::shared_ptr<const Limiter> limits,
                                                                          std::vector<Option> opts = {});

}  // namespace p2p::rcmgr
