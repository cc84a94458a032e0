// Test support: a connection gater whose five decisions are settable functions
// (absent: allow) and which counts how often each point was asked. WithBlockedAddrs
// refuses dials to the addresses a predicate picks, as the overlay's route guard does
// for addresses routed through the agent's own overlay. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "p2pstack/core/connmgr/gater.h"

namespace p2p::testing {

struct FakeGaterRules {
  std::function<bool(const network::ConnMultiaddrs&)> accept;
  std::function<bool(const peer::ID&, const multiaddr::Multiaddr&)> addr_dial;
  std::function<bool(const peer::ID&)> peer_dial;
  std::function<bool(network::Direction, const peer::ID&, const network::ConnMultiaddrs&)> secured;
  std::function<connmgr::UpgradedDecision(const network::Conn&)> upgraded;
};

class FakeGater final : public connmgr::ConnectionGater {
 public:
  explicit FakeGater(FakeGaterRules rules = {}) : rules_(std::move(rules)) {}
  static std::shared_ptr<FakeGater> WithBlockedAddrs(
      std::function<bool(const multiaddr::Multiaddr&)> blocked);

  bool InterceptAccept(const network::ConnMultiaddrs& addrs) override;
  bool InterceptAddrDial(const peer::ID& p, const multiaddr::Multiaddr& addr) override;
  bool InterceptPeerDial(const peer::ID& p) override;
  bool InterceptSecured(network::Direction dir, const peer::ID& p,
                        const network::ConnMultiaddrs& addrs) override;
  connmgr::UpgradedDecision InterceptUpgraded(const network::Conn& c) override;

  struct Counts {
    int accept = 0, addr_dial = 0, peer_dial = 0, secured = 0, upgraded = 0;
  };
  Counts Asked() const;

 private:
  const FakeGaterRules rules_;
  std::atomic<int> accept_{0}, addr_dial_{0}, peer_dial_{0}, secured_{0}, upgraded_{0};
};

}  // namespace p2p::testing
