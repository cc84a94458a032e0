// What the manager's tests share: a limiter whose every class limit a test can set
// (all unlimited to begin with), and a manager on a manual clock, so that collection
// passes run only when a test moves the clock.
#pragma once

#include <memory>
#include <string>

#include "util/clock.h"
#include "util/timer_service.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/p2p/host/resource-manager/rcmgr.h"
#include "p2pstack/p2p/host/resource-manager/scope_kinds.h"

namespace p2p::rcmgr::testfix {

inline BaseLimit unlimitedLimit() {
  constexpr int64_t u = kUnlimitedLimit;
  return BaseLimit(u, u, u, u, u, u, u, u);
}

struct settableLimits final : Limiter {
  BaseLimit system = unlimitedLimit(), transient = unlimitedLimit(), allowlistedSystem = unlimitedLimit(),
            allowlistedTransient = unlimitedLimit(), conn = unlimitedLimit(), stream = unlimitedLimit(),
            peer = unlimitedLimit(), protocol = unlimitedLimit(), protocolPeer = unlimitedLimit(),
            service = unlimitedLimit(), servicePeer = unlimitedLimit();

  static std::shared_ptr<const Limit> of(const BaseLimit& l) { return std::make_shared<const BaseLimit>(l); }
  std::shared_ptr<const Limit> GetAllowlistedSystemLimits() const override { return of(allowlistedSystem); }
  std::shared_ptr<const Limit> GetAllowlistedTransientLimits() const override { return of(allowlistedTransient); }
  std::shared_ptr<const Limit> GetConnLimits() const override { return of(conn); }
  std::shared_ptr<const Limit> GetPeerLimits(const peer::ID&) const override { return of(peer); }
  std::shared_ptr<const Limit> GetProtocolLimits(const ProtocolID&) const override { return of(protocol); }
  std::shared_ptr<const Limit> GetProtocolPeerLimits(const ProtocolID&) const override { return of(protocolPeer); }
  std::shared_ptr<const Limit> GetServiceLimits(const std::string&) const override { return of(service); }
  std::shared_ptr<const Limit> GetServicePeerLimits(const std::string&) const override { return of(servicePeer); }
  std::shared_ptr<const Limit> GetStreamLimits(const peer::ID&) const override { return of(stream); }
  std::shared_ptr<const Limit> GetSystemLimits() const override { return of(system); }
  std::shared_ptr<const Limit> GetTransientLimits() const override { return of(transient); }
};

// Declare it first in a test, so that it goes last: the manager's timer must not
// outlive the service.
struct managerEnv {
  vantle::util::ManualClock clock;
  vantle::util::TimerService timers{clock};
  std::shared_ptr<settableLimits> limits = std::make_shared<settableLimits>();
  std::shared_ptr<resourceManager> m;

  resourceManager& start(std::vector<Option> opts = {}) {
    opts.insert(opts.begin(), WithTimerService(timers));
    m = *NewResourceManager(limits, std::move(opts));
    return *m;
  }
  ~managerEnv() {
    if (m) (void)m->Close();
  }
};

inline multiaddr::Multiaddr maddr(std::string_view text) { return *multiaddr::Multiaddr::FromString(text); }

inline resourceScope& scopeOf(network::ResourceScope& s) { return dynamic_cast<resourceScope&>(s); }
template <class S>
resourceScope& scopeOf(const std::shared_ptr<S>& s) {
  return dynamic_cast<resourceScope&>(*s);
}

// A distinct peer per number (a SHA2-256 multihash of it).
inline peer::ID numberedPeer(int n) {
  std::vector<uint8_t> mh = {0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(static_cast<uint8_t>(n * 31 + i));
  return *peer::IDFromBytes(mh);
}

}  // namespace p2p::rcmgr::testfix
