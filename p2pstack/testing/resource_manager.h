// Test support: a resource manager that refuses what the test tells it to and counts
// what it admits, following the counting manager's contract: a connection scope starts
// without a peer and attaches once (again: "connection scope already attached to a
// peer"), a stream scope attaches to one protocol once ("stream scope already
// attached to a protocol"; a refused attach leaves it unattached), Done releases
// everything and a second Done does nothing, a refused Open leaves nothing reserved,
// and a span of a peer scope fails reservations beyond the peer's memory limit (by
// the priority rule). It also answers GetConnLimit. Thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "p2pstack/core/connmgr/connmgr.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/core/network/rcmgr.h"

namespace p2p::testing {

struct ResourceRefusals {
  bool connections = false;   // OpenConnection
  bool streams = false;       // OpenStream
  bool set_peer = false;      // ConnManagementScope::SetPeer
  bool set_protocol = false;  // StreamManagementScope::SetProtocol
  bool set_service = false;   // SetService
  // Memory each peer may hold (unset: no limit).
  std::optional<int64_t> peer_memory_limit;
  // What refusals return.
  vantle::util::Error error = network::ErrLimitExceeded;
  intptr_t conn_limit = 0;
};

namespace detail {
struct RcmgrShared;
class FakePeerScope;
}  // namespace detail

class RefusingResourceManager final : public network::ResourceManager,
                                      public connmgr::GetConnLimiter {
 public:
  // Refuses every new connection and stream.
  static ResourceRefusals RefuseAll();
  static std::shared_ptr<RefusingResourceManager> New(ResourceRefusals refusals = RefuseAll());

  vantle::util::Status Close() override { return {}; }
  vantle::util::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnection(
      network::Direction dir, bool usefd, const multiaddr::Multiaddr& remote) override;
  vantle::util::Result<std::shared_ptr<network::StreamManagementScope>> OpenStream(
      const peer::ID& p, network::Direction dir) override;
  vantle::util::Status ViewPeer(const peer::ID& p, const network::ScopeFunc<network::PeerScope>& f) override;
  vantle::util::Status ViewProtocol(const network::ProtocolID& proto,
                                    const network::ScopeFunc<network::ProtocolScope>& f) override;
  vantle::util::Status ViewService(const std::string& name,
                                   const network::ScopeFunc<network::ServiceScope>& f) override;
  vantle::util::Status ViewSystem(const network::ScopeFunc<network::ResourceScope>& f) override;
  vantle::util::Status ViewTransient(const network::ScopeFunc<network::ResourceScope>& f) override;
  intptr_t GetConnLimit() const override;

  void SetRefusals(ResourceRefusals r);
  ResourceRefusals Refusals() const;

  // Scopes opened and not yet Done.
  int OpenConnScopes() const;
  int OpenStreamScopes() const;
  // How many requests were refused.
  int RefusedCount() const;
  // The usage of a peer's scope (zeros for an unknown peer).
  network::ScopeStat PeerStat(const peer::ID& p) const;

 private:
  explicit RefusingResourceManager(ResourceRefusals r);
  // Shared with the scopes, which may outlive the manager.
  std::shared_ptr<detail::RcmgrShared> shared_;
};

}  // namespace p2p::testing
