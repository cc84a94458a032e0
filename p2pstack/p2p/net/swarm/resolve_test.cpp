// Multiaddress resolution against a dnsmasq on 127.0.0.1 that the test starts and ends.
#include "p2pstack/p2p/net/swarm/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "p2pstack/core/crypto/key.h"
#include "platform/testing/dnsmasq.h"

namespace p2p::swarm {
namespace {

using multiaddr::Multiaddr;
namespace ptest = vantle::platform::testing;

// For literals known to be valid: the result is dereferenced without a check.
Multiaddr MA(std::string_view s) { return *Multiaddr::FromString(s); }

peer::ID NewID() {
  auto kp = crypto::GenerateEd25519Key();
  return *peer::IDFromPublicKey(*kp->pub);
}

// Puts a failure into the list as a single "error: " entry, so one comparison covers both outcomes
// and a mismatch shows the message.
std::vector<std::string> Texts(const vantle::util::Result<std::vector<Multiaddr>>& r) {
  if (!r.ok()) return {"error: " + r.error().Message()};
  std::vector<std::string> out;
  for (const auto& a : *r) out.push_back(a.String());
  return out;
}

// DNS answers have no guaranteed order, so tests with several results compare sorted lists.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ResolveTest : public ::testing::Test {
 protected:
  // Skipping or a failed ASSERT returns from this method only, so each test must check IsSkipped()
  // after calling it and before using resolver_, which is still null then. Records have to be
  // complete beforehand because the server is started with them.
  void Start(ptest::DnsmasqRecords records) {
    if (!ptest::Dnsmasq::Available()) GTEST_SKIP() << "dnsmasq is not installed";
    dns_ = std::make_unique<ptest::Dnsmasq>(std::move(records));
    ASSERT_TRUE(dns_->ok()) << dns_->error().Message();
    vantle::platform::DNSQueryOptions o;
    o.servers = {dns_->server()};
    // Keeps the machine's search domains out of the queries, so names are asked exactly as
    // written.
    o.use_search = false;
    resolver_ = std::make_shared<ResolverFromMaDNS>(std::make_shared<const DNSResolver>(o));
  }
  std::unique_ptr<ptest::Dnsmasq> dns_;
  std::shared_ptr<ResolverFromMaDNS> resolver_;
};

// Names n1 to n4 each point to the next and n5 holds a real address. A recursion limit of 4 spends
// one look-up on each of n1 to n4 and hands back n5 as a name.
TEST_F(ResolveTest, AChainOfFiveDNSAddrNamesIsLookedUpFourTimes) {
  ptest::DnsmasqRecords r;
  for (int i = 1; i <= 4; ++i) {
    r.txt.push_back({"_dnsaddr.n" + std::to_string(i) + ".test",
                     "dnsaddr=/dnsaddr/n" + std::to_string(i + 1) + ".test"});
  }
  r.txt.push_back({"_dnsaddr.n5.test", "dnsaddr=/ip4/10.5.5.5/tcp/4001"});
  Start(std::move(r));
  if (IsSkipped()) return;

  auto got = resolver_->ResolveDNSAddr(nullptr, {}, MA("/dnsaddr/n1.test"), 4, 100);
  EXPECT_EQ(Texts(got), std::vector<std::string>{"/dnsaddr/n5.test"});
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(dns_->Queries("TXT", "_dnsaddr.n" + std::to_string(i) + ".test"), 1) << i;
  }
  EXPECT_EQ(dns_->Queries("TXT", "_dnsaddr.n5.test"), 0);

  // One level more resolves the fifth; an output limit of 0 asks nothing.
  EXPECT_EQ(Texts(resolver_->ResolveDNSAddr(nullptr, {}, MA("/dnsaddr/n1.test"), 5, 100)),
            std::vector<std::string>{"/ip4/10.5.5.5/tcp/4001"});
  EXPECT_TRUE(resolver_->ResolveDNSAddr(nullptr, {}, MA("/dnsaddr/n1.test"), 4, 0)->empty());
  // One query each from the calls with limits 4 and 5; the call with an output limit of 0 adds
  // none.
  EXPECT_EQ(dns_->Queries("TXT", "_dnsaddr.n1.test"), 2);
}

TEST_F(ResolveTest, DNSAddrRecordsKeepTheDialledPeersAddressesAndMatchTheSuffix) {
  // Two fresh identities: a is the peer being dialled, b a stranger whose address shares the same
  // DNS name.
  const peer::ID a = NewID(), b = NewID();
  const std::string pa = "/p2p/" + a.String(), pb = "/p2p/" + b.String();
  ptest::DnsmasqRecords records;
  records.txt = {
             {"_dnsaddr.boot.test", "dnsaddr=/ip4/10.0.0.1/tcp/4001" + pa},
             {"_dnsaddr.boot.test", "dnsaddr=/dnsaddr/nested.test" + pa},
             {"_dnsaddr.boot.test", "dnsaddr=/ip4/10.0.0.2/tcp/4001" + pb},
             {"_dnsaddr.boot.test", "dnsaddr=not a multiaddress"},
             {"_dnsaddr.boot.test", "v=spf1 -all"},
             {"_dnsaddr.nested.test", "dnsaddr=/ip6/fd00::1/udp/4001/quic-v1" + pa},
  };
  Start(std::move(records));
  if (IsSkipped()) return;

  // Three of the five boot records are well-formed addresses. The nested name keeps its "/p2p"
  // suffix and so accepts only records for a, and the address of b is removed at the end.
  auto mine = resolver_->ResolveDNSAddr(nullptr, a, MA("/dnsaddr/boot.test"), 4, 100);
  EXPECT_EQ(Sorted(Texts(mine)),
            Sorted({"/ip4/10.0.0.1/tcp/4001" + pa, "/ip6/fd00::1/udp/4001/quic-v1" + pa}));
  // A suffix in the address picks the records that end with it.
  EXPECT_EQ(Texts(resolver_->Resolve(nullptr, MA("/dnsaddr/boot.test" + pb))),
            std::vector<std::string>{"/ip4/10.0.0.2/tcp/4001" + pb});
  // Without an expected peer every well-formed record stays; the output limit cuts.
  EXPECT_EQ(Texts(resolver_->ResolveDNSAddr(nullptr, {}, MA("/dnsaddr/boot.test"), 4, 100)).size(), 3u);
  // The cut to one happens before nested names are followed, so one address results whichever
  // record the server lists first.
  EXPECT_EQ(Texts(resolver_->ResolveDNSAddr(nullptr, {}, MA("/dnsaddr/boot.test"), 4, 1)).size(), 1u);

  auto missing = resolver_->ResolveDNSAddr(nullptr, a, MA("/dnsaddr/missing.test"), 4, 100);
  // A failed nested name is merely dropped, but a failure of the name asked for must reach the
  // caller.
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(vantle::util::Is(missing.error(), vantle::platform::ErrDNSNotFound)) << missing.error().Message();
}

TEST_F(ResolveTest, DNSNamesResolveByFamilyWithTheRestKept) {
  ptest::DnsmasqRecords records;
  records.hosts = {{"both.test", "10.1.2.3"}, {"both.test", "fd00::3"}, {"v4.test", "10.9.9.9"}};
  Start(std::move(records));
  if (IsSkipped()) return;
  // Only the results are sorted before comparing, so each expected list must be written in sorted
  // order. The two error cases differ: v4.test exists but has no IPv6 address, while missing.test
  // does not exist at all.
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"/dns4/both.test/tcp/4001", {"/ip4/10.1.2.3/tcp/4001"}},
      {"/dns6/both.test/udp/1/quic-v1", {"/ip6/fd00::3/udp/1/quic-v1"}},
      {"/dns/both.test/tcp/1", {"/ip4/10.1.2.3/tcp/1", "/ip6/fd00::3/tcp/1"}},
      {"/ip4/1.2.3.4/tcp/1", {"/ip4/1.2.3.4/tcp/1"}},
      {"/dns6/v4.test/tcp/1", {"error: lookup v4.test: no records of the requested type"}},
      {"/dns4/missing.test/tcp/1", {"error: lookup missing.test: no such host"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sorted(Texts(resolver_->ResolveDNSComponent(nullptr, MA(c.in), 10))), c.want) << c.in;
  }
  // both.test has an address in each family, so the limit of 1 really cuts something here.
  EXPECT_EQ(Texts(resolver_->ResolveDNSComponent(nullptr, MA("/dns/both.test/tcp/1"), 1)).size(), 1u);
}

}  // namespace
}  // namespace p2p::swarm
