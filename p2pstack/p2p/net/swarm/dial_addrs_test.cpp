/*
 * Runs the address preparation functions against a swarm made of in-memory parts: a table instead
 * of DNS, a map instead of the peer store, and fake transports chosen by protocol. A test fills
 * the fixture's tables, calls one function with the fixture's sources, and compares addresses and
 * errors as text, so a failure prints readable values. The expected lists are ordered, because the
 * order of kept addresses and of errors is part of what is checked. ChainResolvers, AddrPort and
 * SortUnique are tested without the fixture.
 */
#include "p2pstack/p2p/net/swarm/dial_addrs.h"

#include <gtest/gtest.h>

#include <map>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"
#include "p2pstack/testing/fake_gater.h"
#include "p2pstack/testing/fake_transport.h"

namespace p2p::swarm {
namespace {

using multiaddr::Multiaddr;
using vantle::util::Error;
using vantle::util::Result;

// Dereferences the parse result unchecked, so it is meant only for literals that parse.
Multiaddr Addr(std::string_view s) { return *Multiaddr::FromString(s); }

std::vector<Multiaddr> Addrs(std::vector<std::string> texts) {
  std::vector<Multiaddr> out;
  for (const auto& t : texts) out.push_back(Addr(t));
  return out;
}

std::vector<std::string> AddrTexts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

std::vector<std::string> ErrTexts(const std::vector<Error>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.Message());
  return out;
}

peer::ID RandomPeer() {
  auto kp = crypto::GenerateEd25519Key();
  return *peer::IDFromPublicKey(*kp->pub);
}

// A resolver answering from a table; counts its look-ups.
class TableResolver final : public network::MultiaddrDNSResolver {
 public:
  // The key is the text of the whole address, not just the host name: "/dns4/a.test/tcp/2" and
  // "/dns4/a.test/tcp/3" would be two entries.
  std::map<std::string, std::vector<std::string>> names;
  int lookups = 0;
  // Ignores the peer and the recursion depth and answers from the same table, so one map serves
  // both dnsaddr and dns names.
  Result<std::vector<Multiaddr>> ResolveDNSAddr(const vantle::util::ContextPtr& ctx, const peer::ID&,
                                                const Multiaddr& m, int, int limit) override {
    return ResolveDNSComponent(ctx, m, limit);
  }
  Result<std::vector<Multiaddr>> ResolveDNSComponent(const vantle::util::ContextPtr&, const Multiaddr& m,
                                                     int limit) override {
    ++lookups;
    auto it = names.find(m.String());
    // An unlisted name is an error rather than an empty answer, which lets a test provoke a failed
    // look-up by leaving a name out.
    if (it == names.end()) return Error::New("no such host");
    auto out = Addrs(it->second);
    // Keeps to the room the caller has left, as the resolver steps expect.
    if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return out;
  }
};

// TCP, QUIC v1 and relayed transports, a table resolver and a peer store in a map.
struct Fixture {
  std::shared_ptr<testing::FakeTransport> tcp = testing::FakeTransport::Ordered({6}, 0);
  std::shared_ptr<testing::FakeTransport> quic = testing::FakeTransport::Ordered({461}, 1);
  std::shared_ptr<testing::FakeTransport> relay = testing::FakeTransport::RelayLike();
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  std::map<peer::ID, std::vector<Multiaddr>> store;
  // One entry per call, with its lifetime. Nothing is written back to the store, so a second
  // AddrsForDial in the same test starts from the same input.
  std::vector<std::pair<std::vector<Multiaddr>, vantle::util::Duration>> added;
  std::vector<Multiaddr> listen;
  DialAddrSources src;

  Fixture() {
    // The lambdas capture this, so a Fixture must stay where it was built; a copy would still use
    // the original's members. The circuit test comes first because a relayed address also carries
    // the relay's own tcp or quic-v1 component and would otherwise get that transport.
    src.transport_for_dialing = [this](const Multiaddr& a) -> std::shared_ptr<transport::Transport> {
      if (a.HasProtocol(multiaddr::P_CIRCUIT)) return relay;
      if (a.HasProtocol(multiaddr::P_QUIC_V1)) return quic;
      if (a.HasProtocol(multiaddr::P_TCP)) return tcp;
      return nullptr;
    };
    src.interface_listen_addresses = [this]() -> Result<std::vector<Multiaddr>> { return listen; };
    src.resolver = resolver;
    // Indexing creates an empty entry for an unknown peer, which therefore has no addresses
    // instead of failing.
    src.peer_addrs = [this](const peer::ID& p) { return store[p]; };
    src.add_peer_addrs = [this](const peer::ID&, std::span<const Multiaddr> a, vantle::util::Duration ttl) {
      // The span only views the caller's list, so its elements are copied to outlive the call.
      added.emplace_back(std::vector<Multiaddr>(a.begin(), a.end()), ttl);
    };
  }
};

TEST(DialAddrsTest, FiltersDropUndialableAndHiddenAddressesAndReportTheRefusals) {
  Fixture f;
  // The second listen address has no IP or port; it must not cause further addresses to be refused
  // as our own.
  f.listen = Addrs({"/ip4/10.0.0.1/tcp/4001", "/p2p-circuit"});
  f.src.gater = testing::FakeGater::WithBlockedAddrs([](const Multiaddr& a) { return a == Addr("/ip4/10.9.9.9/tcp/1"); });
  // Blocks only what is both IPv6 and UDP, so the IPv6 TCP addresses below are not reported as
  // black-holed and can show that they are dropped silently.
  f.src.black_hole_filter = [](std::vector<Multiaddr> in) {
    std::vector<Multiaddr> allowed, blocked;
    for (auto& a : in) (a.HasProtocol(multiaddr::P_IP6) && a.HasProtocol(multiaddr::P_UDP) ? blocked : allowed).push_back(a);
    return std::make_pair(allowed, blocked);
  };
  // The thirteen inputs split into three kept, five refused with an error and five dropped
  // silently: the two hidden ones, the unspecified one and the two link-local ones.
  auto [kept, errs] = FilterKnownUndialables(f.src, RandomPeer(), Addrs({
      "/ip4/1.2.3.4/udp/4001/quic",                 // draft-29: no transport
      "/ip4/1.2.3.4/udp/4001/quic-v1",
      "/ip4/1.2.3.4/udp/4001/quic-v1/webtransport", // hidden by the QUIC v1 address
      "/ip4/1.2.3.4/tcp/80",
      "/ip4/1.2.3.4/tcp/80/ws",                     // hidden by the TCP address
      "/ip4/1.2.3.5/tcp/80/ws",                     // alone: kept
      "/ip4/0.0.0.0/tcp/1",                         // unspecified: silent
      "/ip6/fe80::1/tcp/1",                         // link-local: silent
      "/ip6/ff02::1/tcp/1",                         // link-local multicast: silent
      "/ip4/10.0.0.1/tcp/4001",                     // our own
      "/ip4/10.9.9.9/tcp/1",                        // gated
      "/ip6/2001:db8::1/udp/1/quic-v1",             // black-holed
      "/unix/tmp/x.sock",                           // no transport
  }));
  EXPECT_EQ(AddrTexts(kept), (std::vector<std::string>{"/ip4/1.2.3.4/udp/4001/quic-v1", "/ip4/1.2.3.4/tcp/80",
                                                   "/ip4/1.2.3.5/tcp/80/ws"}));
  // The errors come grouped by the check that refused, not in input order: the unix address is
  // last in the input but second here, ahead of the black-holed one. The indices used below depend
  // on this.
  EXPECT_EQ(ErrTexts(errs), (std::vector<std::string>{
                             "failed to dial /ip4/1.2.3.4/udp/4001/quic: QUIC draft-29 has been removed, "
                             "QUIC (RFC 9000) is accessible with /quic-v1",
                             "failed to dial /unix/tmp/x.sock: no transport for protocol",
                             "failed to dial /ip6/2001:db8::1/udp/1/quic-v1: dial refused because of black hole",
                             "failed to dial /ip4/10.0.0.1/tcp/4001: dial to self attempted",
                             "failed to dial /ip4/10.9.9.9/tcp/1: gater disallows connection to peer",
                         }));
  // Each refusal matches its error value; the draft-29 one also the missing transport.
  EXPECT_TRUE(vantle::util::Is(errs[0], ErrQUICDraft29));
  EXPECT_TRUE(vantle::util::Is(errs[0], ErrNoTransport));
  EXPECT_TRUE(vantle::util::Is(errs[3], ErrDialToSelf));
  // Asserted rather than expected, since the next line dereferences the pointer.
  ASSERT_NE(errs[4].As<TransportError>(), nullptr);
  EXPECT_EQ(errs[4].As<TransportError>()->Address, Addr("/ip4/10.9.9.9/tcp/1"));

  EXPECT_TRUE(CanDial(f.src, RandomPeer(), Addr("/ip4/1.2.3.4/tcp/80")));
  EXPECT_FALSE(CanDial(f.src, RandomPeer(), Addr("/ip4/10.0.0.1/tcp/4001")));
}

TEST(DialAddrsTest, AddrsForDialResolvesSortsStripsAndRemembersTheAddresses) {
  Fixture f;
  const peer::ID p = RandomPeer(), relay = RandomPeer();
  // The relay's "/p2p" part sits in the middle of the address, so stripping the ending must leave
  // it alone.
  const std::string circuit = "/ip4/5.5.5.5/tcp/1/p2p/" + relay.String() + "/p2p-circuit";
  // Two levels: the dnsaddr name leads to a dns4 name, which only the later DNS step turns into IP
  // addresses. Both levels also give 9.9.9.9.
  f.resolver->names = {
      {"/dnsaddr/boot.test", {"/dns4/a.test/tcp/2", "/ip4/9.9.9.9/tcp/1"}},
      {"/dns4/a.test/tcp/2", {"/ip4/8.8.8.8/tcp/2", "/ip4/9.9.9.9/tcp/1"}},
  };
  f.store[p] = Addrs({circuit, "/dnsaddr/boot.test", "/ip4/9.9.9.9/tcp/1/p2p/" + p.String(),
                    "/dns4/gone.test/tcp/3"});

  DialAddrs got = AddrsForDial(nullptr, f.src, p);
  ASSERT_TRUE(got.err.ok()) << got.err.Message();
  // The failed look-up of gone.test leaves no entry here; only refusals by the filters are
  // returned.
  EXPECT_TRUE(got.addr_errs.empty());
  // Resolved, sorted, without duplicates; relayed addresses pass unresolved.
  EXPECT_EQ(AddrTexts(got.addrs), (std::vector<std::string>{"/ip4/5.5.5.5/tcp/1/p2p/" + relay.String() + "/p2p-circuit",
                                                         "/ip4/8.8.8.8/tcp/2", "/ip4/9.9.9.9/tcp/1"}));
  ASSERT_EQ(f.added.size(), 1u);
  // The store is given the same addresses in the same order as the caller.
  EXPECT_EQ(f.added[0].first, got.addrs);
  EXPECT_EQ(f.added[0].second, std::chrono::minutes(2));

  // With the force-direct mark the relayed address goes.
  auto direct = AddrsForDial(network::WithForceDirectDial(nullptr, "test"), f.src, p);
  EXPECT_EQ(AddrTexts(direct.addrs), (std::vector<std::string>{"/ip4/8.8.8.8/tcp/2", "/ip4/9.9.9.9/tcp/1"}));

  const peer::ID relayed_only = RandomPeer(), nothing = RandomPeer();
  // This peer has an address, but the force-direct mark removes it, which gives a different error
  // from a peer with no addresses at all.
  f.store[relayed_only] = Addrs({circuit});
  auto none = AddrsForDial(network::WithForceDirectDial(nullptr, "test"), f.src, relayed_only);
  EXPECT_EQ(none.err, ErrNoGoodAddresses);
  EXPECT_TRUE(none.addrs.empty());
  EXPECT_EQ(AddrsForDial(nullptr, f.src, nothing).err, ErrNoAddresses);
  EXPECT_EQ(f.added.size(), 2u);  // failures remember nothing
}

TEST(DialAddrsTest, ChainResolversStopsAStepAtTheLimitAndPassesWhatItDoesNotHandle) {
  int calls = 0;
  const ResolverStep steps[] = {{
      [](const Multiaddr& a) { return a.HasProtocol(multiaddr::P_DNS4); },
      [&](const vantle::util::ContextPtr&, const Multiaddr& a, int room) -> Result<std::vector<Multiaddr>> {
        // Counted before the failure below, so a failed look-up counts as a call too.
        ++calls;
        if (a == Addr("/dns4/bad.test")) return Error::New("lookup failed");
        std::vector<Multiaddr> out;
        for (int i = 0; i < std::min(room, 3); ++i) out.push_back(Addr("/ip4/10.0.0." + std::to_string(i + 1)));
        return out;
      }}};
  auto [out, errs] = ChainResolvers(nullptr, Addrs({"/ip4/1.1.1.1", "/dns4/bad.test", "/dns4/a.test", "/dns4/b.test",
                                                  "/dns4/c.test", "/ip4/2.2.2.2"}),
                                    5, steps);
  // a gives 3 of the room of 4, b the 1 left; c meets a full output and ends the step.
  EXPECT_EQ(AddrTexts(out), (std::vector<std::string>{"/ip4/1.1.1.1", "/ip4/10.0.0.1", "/ip4/10.0.0.2", "/ip4/10.0.0.3",
                                                  "/ip4/10.0.0.1"}));
  // The calls are for bad, a and b; c is never looked up.
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].addr, Addr("/dns4/bad.test"));
}

TEST(DialAddrsTest, AddrPortAndSorting) {
  auto v4 = AddrPort(Addr("/ip4/1.2.3.4/udp/4001/quic-v1"), multiaddr::P_UDP);
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->ip.size(), 4u);
  EXPECT_EQ(v4->port, 4001);
  auto mapped = AddrPort(Addr("/ip6/::ffff:1.2.3.4/udp/4001"), multiaddr::P_UDP);
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->ip.size(), 16u);  // stays IPv6
  EXPECT_EQ(AddrPort(Addr("/dns4/a.test/tcp/1"), multiaddr::P_TCP).error().Message(),
            "multiaddr does not start with an IP address");
  // The address does start with an IP; the error comes from the missing udp component.
  EXPECT_FALSE(AddrPort(Addr("/ip4/1.2.3.4/tcp/1"), multiaddr::P_UDP).ok());

  EXPECT_EQ(AddrTexts(SortUnique(Addrs({"/ip4/1.2.3.4/tcp/2", "/ip4/1.2.3.4", "/ip4/1.2.3.4/tcp/2", "/ip4/1.2.3.3/tcp/9"}))),
            (std::vector<std::string>{"/ip4/1.2.3.3/tcp/9", "/ip4/1.2.3.4", "/ip4/1.2.3.4/tcp/2"}));
}

}  // namespace
}  // namespace p2p::swarm
