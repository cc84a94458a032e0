// Identify's address classes, filterAddrs and trimHostAddrList, as tables.
#include "p2pstack/p2p/protocol/identify/addr_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::identify {
namespace {

using multiaddr::Multiaddr;

// A bad literal fails the test with its text shown, and the empty address returned lets the
// remaining checks run without reading a failed result.
Multiaddr M(const std::string& s) {
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m.ok()) << s;
  return m.ok() ? *m : Multiaddr();
}

std::vector<Multiaddr> Ms(const std::vector<std::string>& v) {
  std::vector<Multiaddr> out;
  for (const auto& s : v) out.push_back(M(s));
  return out;
}

// Comparing text keeps the order significant and makes a failed expectation readable.
std::vector<std::string> Texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.String());
  return out;
}

TEST(AddrClasses, Table) {
  struct Row {
    std::string addr;
    // A loopback IP has both loopback and priv set, and no row has priv and pub together. Three
    // times false means the address is in no class.
    bool loopback, priv, pub;
  };
  const Row rows[] = {
      {"/ip4/127.0.0.1/tcp/1", true, true, false},
      {"/ip4/127.255.0.9/udp/1", true, true, false},
      {"/ip6/::1/udp/1/quic-v1", true, true, false},
      {"/ip6zone/eth0/ip6/::1/tcp/1", true, true, false},
      {"/ip4/10.1.2.3/tcp/1", false, true, false},
      {"/ip4/100.64.0.1/tcp/1", false, true, false},  // the tunnel range
      {"/ip4/100.127.255.255/tcp/1", false, true, false},
      {"/ip4/100.128.0.1/tcp/1", false, false, true},
      {"/ip4/172.16.0.1/tcp/1", false, true, false},
      {"/ip4/172.32.0.1/tcp/1", false, false, true},
      {"/ip4/192.168.1.1/tcp/1", false, true, false},
      {"/ip4/169.254.1.1/tcp/1", false, true, false},  // link-local counts private here
      {"/ip6/fc00::1/tcp/1", false, true, false},
      {"/ip6/fe80::1/tcp/1", false, true, false},
      {"/ip4/192.0.2.1/tcp/1", false, false, false},  // documentation: neither
      {"/ip4/198.18.0.1/tcp/1", false, false, false},
      {"/ip4/0.1.2.3/tcp/1", false, false, false},
      {"/ip4/224.0.0.1/tcp/1", false, false, false},
      {"/ip4/255.255.255.255/tcp/1", false, false, false},
      {"/ip4/192.0.0.63/tcp/1", false, false, false},
      {"/ip4/192.0.0.64/tcp/1", false, false, true},
      {"/ip4/1.2.3.4/udp/1/quic-v1", false, false, true},
      {"/ip6/2001:4860::8888/tcp/1", false, false, true},
      {"/ip6/2001:db8::1/tcp/1", false, false, false},
      {"/ip6/ff02::1/tcp/1", false, false, false},
      {"/ip6/64:ff9b::102:304/tcp/1", false, false, true},  // NAT64 counts public here
      {"/ip6/64:ff9b:1::1/tcp/1", false, false, true},
      {"/ip6/3fff::1/tcp/1", false, false, true},
      {"/ip6/4000::1/tcp/1", false, false, false},
      {"/dns/localhost/tcp/1", false, true, false},
      {"/dns4/a.localhost/tcp/1", false, true, false},
      {"/dns/example.com/tcp/1", false, false, true},
      {"/dns6/node.example/tcp/1", false, false, true},  // .example stays public here
      {"/dnsaddr/bootstrap.onion", false, false, true},
      {"/dns/printer.local/tcp/1", false, false, false},
      {"/dns/x.test/tcp/1", false, false, false},
      {"/dns/test/tcp/1", false, false, false},
      {"/dns/1.2.3.4.in-addr.arpa/tcp/1", false, false, false},
      {"/dns/x.ip6.arpa/tcp/1", false, false, false},
      {"/dns/router.home.arpa/tcp/1", false, false, false},
      {"/dns/a.invalid/tcp/1", false, false, false},
      {"/memory/4", false, false, false},
  };
  for (const auto& r : rows) {
    // Names the row in a failure, which the bare true or false values would not.
    SCOPED_TRACE(r.addr);
    const auto m = M(r.addr);
    EXPECT_EQ(IsLoopbackAddr(m), r.loopback);
    EXPECT_EQ(IsPrivateAddr(m), r.priv);
    EXPECT_EQ(IsPublicAddr(m), r.pub);
  }
}

TEST(FilterAddrs, ByHowThePeerWasReached) {
  // One address each that is loopback, private, public and in no class, so each filter rule leaves
  // a distinct result.
  const auto announced = Ms({"/ip4/127.0.0.1/tcp/1", "/ip4/192.168.0.5/tcp/1", "/ip4/1.2.3.4/tcp/1",
                             "/ip4/192.0.2.7/tcp/1"});
  struct Row {
    std::string remote;
    std::vector<std::string> kept;
  };
  const Row rows[] = {
      {"/ip4/127.0.0.1/tcp/9", {"/ip4/127.0.0.1/tcp/1", "/ip4/192.168.0.5/tcp/1", "/ip4/1.2.3.4/tcp/1",
                                "/ip4/192.0.2.7/tcp/1"}},
      {"/ip4/192.168.0.9/tcp/9", {"/ip4/192.168.0.5/tcp/1", "/ip4/1.2.3.4/tcp/1", "/ip4/192.0.2.7/tcp/1"}},
      {"/ip4/100.64.3.3/tcp/9", {"/ip4/192.168.0.5/tcp/1", "/ip4/1.2.3.4/tcp/1", "/ip4/192.0.2.7/tcp/1"}},
      {"/ip4/8.8.8.8/tcp/9", {"/ip4/1.2.3.4/tcp/1"}},
      {"/ip4/192.0.2.1/tcp/9", {"/ip4/127.0.0.1/tcp/1", "/ip4/192.168.0.5/tcp/1", "/ip4/1.2.3.4/tcp/1",
                                "/ip4/192.0.2.7/tcp/1"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.remote);
    EXPECT_EQ(Texts(filterAddrs(announced, M(r.remote))), r.kept);
  }
}

// Adds up binary sizes, the same measure trimHostAddrList uses, so budgets can be set exactly at
// the edge.
size_t SizeOf(const std::vector<Multiaddr>& v) {
  size_t n = 0;
  for (const auto& m : v) n += m.bytes().size();
  return n;
}

TEST(TrimHostAddrList, Table) {
  const auto pubQuic = "/ip4/1.2.3.4/udp/1/quic-v1";
  const auto pubTcp = "/ip4/1.2.3.4/tcp/1";
  const auto privQuic = "/ip4/10.0.0.1/udp/1/quic-v1";
  const auto privTcp = "/ip4/10.0.0.2/tcp/1";
  const auto loQuic = "/ip4/127.0.0.1/udp/1/quic-v1";
  struct Row {
    const char* name;
    std::vector<std::string> in;
    // SIZE_MAX - 1 is a second marker: one byte less than the input's size, which is just enough
    // to force trimming.
    size_t budget;  // SIZE_MAX: exactly the input's size
    std::vector<std::string> out;
  };
  // Deliberately not in score order. The scores are 32, 2064, 4112, 2080 and 4128, so the trimmed
  // order differs from the input order and shows that sorting took place.
  const std::vector<std::string> mixed = {loQuic, privTcp, pubTcp, privQuic, pubQuic};
  // In the overflow row the three quic-v1 addresses tie and keep their order. Two take 22 of 32
  // bytes, the long name does not fit, and the 8-byte tcp address after it must not slip in. In
  // the weights row plain udp has no weight and scores 4097, just below webrtc-direct at 4098, so
  // it is the one dropped. In the relay row the relayed address scores 4128 through its relay's
  // quic-v1, ahead of tcp at 4112.
  const Row rows[] = {
      {"fits exactly: unchanged, in order", mixed, SIZE_MAX, mixed},
      {"public quic, public tcp, private, loopback", mixed, SIZE_MAX - 1,
       {pubQuic, pubTcp, privQuic, privTcp}},
      {"equal scores keep input order", {"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/1", "/ip4/3.3.3.3/tcp/1"}, 2 * 9,
       {"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/1"}},
      {"cut at the first overflow even if a later one fits",
       {"/ip4/1.1.1.1/udp/1/quic-v1", "/ip4/2.2.2.2/udp/1/quic-v1", "/dns/a-long-name.example.com/udp/1/quic-v1",
        "/ip4/3.3.3.3/tcp/1"},
       2 * 11 + 10, {"/ip4/1.1.1.1/udp/1/quic-v1", "/ip4/2.2.2.2/udp/1/quic-v1"}},
      {"budget below the best address", mixed, 5, {}},
      {"weights wss, webtransport, webrtc-direct",
       {"/ip4/1.1.1.1/udp/1/webrtc-direct", "/ip4/1.1.1.1/udp/1/quic-v1/webtransport", "/ip4/1.1.1.1/tcp/1/wss",
        "/ip4/1.1.1.1/udp/1"},
       SIZE_MAX - 1,
       {"/ip4/1.1.1.1/tcp/1/wss", "/ip4/1.1.1.1/udp/1/quic-v1/webtransport", "/ip4/1.1.1.1/udp/1/webrtc-direct"}},
      {"a relayed address weighs as its relay's transport",
       {"/ip4/1.1.1.1/tcp/1", "/ip4/9.9.9.9/udp/1/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit"},
       SIZE_MAX - 1,
       {"/ip4/9.9.9.9/udp/1/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto in = Ms(r.in);
    size_t budget = r.budget;
    // The markers are resolved here because the binary sizes are known only after parsing. A real
    // budget, such as 5, passes through both tests unchanged.
    if (budget == SIZE_MAX) budget = SizeOf(in);
    if (budget == SIZE_MAX - 1) budget = SizeOf(in) - 1;
    // The list is passed as a copy, so in stays intact.
    EXPECT_EQ(Texts(trimHostAddrList(in, budget)), r.out);
  }
}

TEST(HasConsistentTransport, ComparesProtocolCodesOnly) {
  const auto list = Ms({"/ip4/1.1.1.1/udp/1/quic-v1", "/ip6/::1/tcp/2"});
  // Address and port differ from the list's entry, but the codes ip4, udp, quic-v1 are the same.
  EXPECT_TRUE(HasConsistentTransport(M("/ip4/9.9.9.9/udp/7/quic-v1"), list));
  EXPECT_TRUE(HasConsistentTransport(M("/ip6/2001::1/tcp/8"), list));
  // The list has ip4 and it has tcp, but not in one address; the whole sequence must come from a
  // single entry.
  EXPECT_FALSE(HasConsistentTransport(M("/ip4/9.9.9.9/tcp/7"), list));
  // Neither a shorter nor a longer sequence matches: this one stops before quic-v1, the next one
  // goes on past it.
  EXPECT_FALSE(HasConsistentTransport(M("/ip4/9.9.9.9/udp/7"), list));
  EXPECT_FALSE(HasConsistentTransport(M("/ip4/9.9.9.9/udp/7/quic-v1/webtransport"), list));
}

}  // namespace
}  // namespace p2p::identify
