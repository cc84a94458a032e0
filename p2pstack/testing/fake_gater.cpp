/*
 * Counts each question before consulting its rule, so refused ones are counted too, and treats a
 * missing rule as consent. The rules are fixed at construction and the counters are atomic, so no
 * lock is needed.
 */
#include "p2pstack/testing/fake_gater.h"

namespace p2p::testing {

std::shared_ptr<FakeGater> FakeGater::WithBlockedAddrs(
    std::function<bool(const multiaddr::Multiaddr&)> blocked) {
  FakeGaterRules rules;
  rules.addr_dial = [blocked = std::move(blocked)](const peer::ID&, const multiaddr::Multiaddr& a) {
    // The predicate answers "blocked" while a rule answers "allow", hence the negation. It must
    // not be empty, as calling it would throw.
    return !blocked(a);
  };
  return std::make_shared<FakeGater>(std::move(rules));
}

bool FakeGater::InterceptAccept(const network::ConnMultiaddrs& addrs) {
  ++accept_;
  return !rules_.accept || rules_.accept(addrs);
}

bool FakeGater::InterceptAddrDial(const peer::ID& p, const multiaddr::Multiaddr& addr) {
  ++addr_dial_;
  return !rules_.addr_dial || rules_.addr_dial(p, addr);
}

bool FakeGater::InterceptPeerDial(const peer::ID& p) {
  ++peer_dial_;
  return !rules_.peer_dial || rules_.peer_dial(p);
}

bool FakeGater::InterceptSecured(network::Direction dir, const peer::ID& p,
                                 const network::ConnMultiaddrs& addrs) {
  ++secured_;
  return !rules_.secured || rules_.secured(dir, p, addrs);
}

connmgr::UpgradedDecision FakeGater::InterceptUpgraded(const network::Conn& c) {
  ++upgraded_;
  if (!rules_.upgraded) return {};
  return rules_.upgraded(c);
}

FakeGater::Counts FakeGater::Asked() const {
  // These are separate loads, so counts read during calls may not belong to one moment.
  return {accept_.load(), addr_dial_.load(), peer_dial_.load(), secured_.load(), upgraded_.load()};
}

}  // namespace p2p::testing
