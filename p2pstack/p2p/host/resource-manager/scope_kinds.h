// The kinds of scope the resource manager builds on the accounting record, with the
// edges each has in every state:
//
//   connection             opened: transient, system; attached: peer, system
//   allow-listed conn.     opened: allowlistedTransient, allowlistedSystem; attached,
//                          allowed for its peer: peer, allowlistedSystem; else it
//                          becomes a standard connection: peer, system
//   stream                 opened: peer, transient, system; protocol set: peer,
//                          protocol-peer, protocol, system; service set as well: peer,
//                          protocol-peer, service-peer, protocol, service, system
//   service, protocol, peer: system; the per-peer sub-scopes: none
//
// Attaching moves the whole count of the connection or stream into the new scopes,
// which must admit it, and out of transient. Internal to the component.
//
// Thread safety: as for every scope. A connection's or stream's operations hold its
// own lock throughout and take the manager's and the other scopes' locks one after
// another inside it; a service or protocol scope's lock guards its sub-scope map.
#pragma once

#include <atomic>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ip.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"
#include "p2pstack/p2p/host/resource-manager/scope.h"

namespace p2p::rcmgr {

// The remote address of a connection to `endpoint`: the ip4 or ip6 value after any
// leading ip6zone components, an IPv4-mapped IPv6 value as IPv4; invalid when the
// address begins with anything else. A value of another length than 4 or 16 bytes
// fails with "failed to convert ip to netip.Addr".
vantle::util::Result<vantle::platform::IPAddr> remoteIP(const multiaddr::Multiaddr& endpoint);
vantle::util::Result<vantle::platform::IPAddr> ipFromValue(p2p::ByteView raw);

// What service and protocol scopes share: the sub-scope of each peer met. Guarded
// by the owning scope's lock.
class peerSubScopes {
 public:
  explicit peerSubScopes(std::string prefix) : prefix(std::move(prefix)) {}
  // The sub-scope of `p`, built with limitOf() when missing, with one reference taken
  // for the caller.
  template <class LimitOf>
  ScopePtr get(const peer::ID& p, LimitOf&& limitOf, const std::shared_ptr<trace>& t,
               const std::shared_ptr<const metrics>& m) {
    auto& s = byPeer[p];
    if (!s) s = newResourceScope(limitOf(), {}, prefix + p.String(), t, m);
    s->IncRef();
    return s;
  }
  // Finishes and drops the sub-scopes of these peers.
  void remove(const std::vector<peer::ID>& dead);
  std::vector<peer::ID> peers() const;

 private:
  const std::string prefix;  // "<owner's name>.peer:"
  std::unordered_map<peer::ID, ScopePtr> byPeer;
};

class serviceScope final : public resourceScope, public network::ServiceScope {
 public:
  serviceScope(std::string service, const resourceManager& m, ScopePtr system);
  std::string Name() const override { return service; }
  ScopePtr getPeerScope(const peer::ID& p);
  void removePeers(const std::vector<peer::ID>& dead);
  std::vector<peer::ID> subScopePeers() const;

 private:
  const std::string service;
  const std::shared_ptr<const Limiter> limits;
  peerSubScopes peers;  // guarded by mx
};

class protocolScope final : public resourceScope, public network::ProtocolScope {
 public:
  protocolScope(ProtocolID proto, resourceManager& m, ScopePtr system);
  ProtocolID Protocol() const override { return proto; }
  // Marks the protocol sticky first.
  void SetLimit(std::shared_ptr<const rcmgr::Limit> limit) override;
  ScopePtr getPeerScope(const peer::ID& p);
  void removePeers(const std::vector<peer::ID>& dead);
  std::vector<peer::ID> subScopePeers() const;

 private:
  const ProtocolID proto;
  const std::weak_ptr<resourceManager> rcmgr;  // the manager owns this scope
  const std::shared_ptr<const Limiter> limits;
  peerSubScopes peers;  // guarded by mx
};

class peerScope final : public resourceScope, public network::PeerScope {
 public:
  peerScope(peer::ID p, resourceManager& m, ScopePtr system);
  peer::ID Peer() const override { return id; }
  const peer::ID& peerID() const { return id; }
  // Marks the peer sticky first.
  void SetLimit(std::shared_ptr<const rcmgr::Limit> limit) override;

  // This peer's streams still in transient (no protocol yet), inbound then outbound:
  // every peer's new streams pass through the one transient scope, so one peer that
  // never negotiates may hold only its share of it.
  std::atomic<int64_t> transientStreams[2]{};

 private:
  const peer::ID id;
  const std::weak_ptr<resourceManager> rcmgr;
};

class connectionScope final : public resourceScope, public network::ConnManagementScope {
 public:
  // Standard: edges transient and system, counted per address when `ip` is valid.
  // Allow-listed: edges allowlistedTransient and allowlistedSystem, never counted per
  // address.
  connectionScope(std::shared_ptr<resourceManager> m, bool allowlisted, multiaddr::Multiaddr endpoint,
                  vantle::platform::IPAddr ip);

  std::shared_ptr<network::PeerScope> PeerScope() const override;
  vantle::util::Status SetPeer(const peer::ID& p) override;
  // Forgets the address in the per-address counts once, then finishes.
  void Done() override;
  bool isAllowlistedNow() const;

 private:
  vantle::util::Status transferAllowedToStandard();

  bool isAllowlisted;
  const std::shared_ptr<resourceManager> rcmgr;
  std::shared_ptr<peerScope> peerSc;  // once attached
  const multiaddr::Multiaddr endpoint;
  const vantle::platform::IPAddr ip;
};

class streamScope final : public resourceScope, public network::StreamManagementScope {
 public:
  streamScope(std::shared_ptr<resourceManager> m, std::shared_ptr<peerScope> p);

  std::shared_ptr<network::PeerScope> PeerScope() const override;
  std::shared_ptr<network::ProtocolScope> ProtocolScope() const override;
  std::shared_ptr<network::ServiceScope> ServiceScope() const override;
  vantle::util::Status SetProtocol(const ProtocolID& proto) override;
  vantle::util::Status SetService(const std::string& svc) override;
  void Done() override;
  // Counts the new stream in its peer's share of transient, or refuses it when the
  // peer already holds its share (a quarter of transient's limit, at least one).
  vantle::util::Status EnterTransientShare(network::Direction dir);
  // The per-peer sub-scopes once attached.
  ScopePtr protocolPeerScope() const;
  ScopePtr servicePeerScope() const;

 private:
  const std::shared_ptr<resourceManager> rcmgr;
  const std::shared_ptr<peerScope> peerSc;
  std::shared_ptr<serviceScope> svcSc;      // once attached
  std::shared_ptr<protocolScope> protoSc;   // once attached
  ScopePtr peerProtoScope;                  // once attached
  ScopePtr peerSvcScope;                    // once attached
  std::atomic<int> transientSlot{-1};       // the peer's share it counts in, or -1

  void leaveTransientShare();
};

}  // namespace p2p::rcmgr
