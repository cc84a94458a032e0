/*
 * Connects to peers whose addresses may be unknown, filling the gaps by routing lookups before the
 * wrapped host dials. Connect returns early if the existing connection is good enough; otherwise
 * it gathers addresses from the caller and the peer store, and asks the routing for the peer only
 * when both give none. After a failed dial it asks again and retries at most once. NewStream runs
 * Connect first unless the context forbids dialing, so opening a stream gets the same lookups.
 */
#include "p2pstack/p2p/host/routed/routed_host.h"

#include <set>

#include "util/log_sink.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::routedhost {

namespace util = vantle::util;
using multiaddr::Multiaddr;

namespace {

const util::Logger& routedLog() {
  static const util::Logger l("routedhost");
  return l;
}

std::string encoded(const Multiaddr& a) {
  const auto b = a.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::shared_ptr<RoutedHost> Wrap(std::shared_ptr<host::Host> h, std::shared_ptr<routing::PeerRouting> r) {
  return std::make_shared<RoutedHost>(std::move(h), std::move(r));
}

util::Result<std::vector<Multiaddr>> RoutedHost::findPeerAddrs(const util::ContextPtr& ctx, const peer::ID& p) {
  auto pi = route_->FindPeer(ctx, p);
  if (!pi) return pi.error();
  // An answer about another peer counts as a failure, so its addresses are never dialed or stored
  // under the wanted ID.
  if (pi->ID != p) {
    const auto err = util::Error::New("routing failure: provided addrs for different peer");
    routedLog().Errorf("got wrong peer error={} wantedPeer={} gotPeer={}", err.Message(), p.String(), pi->ID.String());
    return err;
  }
  return pi->Addrs;
}

util::Status RoutedHost::Connect(const util::ContextPtr& callerCtx, const peer::AddrInfo& pi) {
  const auto ctx = callerCtx ? callerCtx : util::Background();
  // A forced direct dial skips these shortcuts and goes on even when connected. Without it, a
  // Limited connection is enough only if the context allows one.
  if (!network::GetForceDirectDial(ctx)) {
    const auto c = Network()->Connectedness(pi.ID);
    if (c == network::Connectedness::Connected) return {};
    if (c == network::Connectedness::Limited && network::GetAllowLimitedConn(ctx)) return {};
  }
  auto ps = Peerstore();
  if (!pi.Addrs.empty()) ps->AddAddrs(pi.ID, pi.Addrs, peerstore::TempAddrTTL);
  auto addrs = ps->Addrs(pi.ID);
  if (addrs.empty()) {
    auto found = findPeerAddrs(ctx, pi.ID);
    if (!found) return found.error();
    addrs = std::move(*found);
  }

  // A relayed address that names its relay by identifier only needs the relay's
  // addresses too; failing to find them costs only that relay.
  for (const auto& a : addrs) {
    bool circuit = false;
    a.ForEach([&](const multiaddr::Component& c) {
      circuit = circuit || c.Code() == multiaddr::P_CIRCUIT;
      return true;
    });
    auto [first, _] = a.SplitFirst();
    // "/p2p/R/p2p-circuit" passes this test; an address that begins with "/ip4/..." already says
    // where the relay is and is skipped.
    if (!circuit || !first || first->Code() != multiaddr::P_P2P) continue;
    auto relay = peer::IDFromBytes(first->RawValue());
    if (!relay) {
      routedLog().Debugf("failed to parse relay ID in address {}: {}", a.String(), relay.error().Message());
      continue;
    }
    if (!ps->Addrs(*relay).empty()) continue;
    auto relayAddrs = findPeerAddrs(ctx, *relay);
    if (!relayAddrs) {
      routedLog().Debugf("failed to find relay {}: {}", relay->String(), relayAddrs.error().Message());
      continue;
    }
    // The relay is not the peer being dialed, so its addresses go to the peer store and not into
    // the list passed to the host below.
    ps->AddAddrs(*relay, *relayAddrs, peerstore::TempAddrTTL);
  }

  const auto first = host_->Connect(ctx, peer::AddrInfo{pi.ID, addrs});
  if (first.ok()) return first;
  auto more = findPeerAddrs(ctx, pi.ID);
  if (!more) {
    routedLog().Debugf("failed to find more peer addresses {}: {}", pi.ID.String(), more.error().Message());
    return first;
  }
  std::set<std::string> tried;
  for (const auto& a : addrs) tried.insert(encoded(a));
  for (const auto& a : *more) {
    // One untried address is enough for a retry, which gets the whole lookup result: after {A}
    // failed, an answer of {A, B} dials both. With nothing new, the first dial's error is
    // returned.
    if (!tried.count(encoded(a))) return host_->Connect(ctx, peer::AddrInfo{pi.ID, *more});
  }
  return first;
}

util::Result<std::shared_ptr<network::Stream>> RoutedHost::NewStream(const util::ContextPtr& callerCtx,
                                                                     const peer::ID& p,
                                                                     std::span<const host::ProtocolID> protos) {
  const auto ctx = callerCtx ? callerCtx : util::Background();
  if (!network::GetNoDial(ctx)) {
    if (auto st = Connect(ctx, peer::AddrInfo{p, {}}); !st.ok()) return st.error();
  }
  return host_->NewStream(ctx, p, protos);
}

}  // namespace p2p::routedhost
