// p2p-testnode listen --mdns in two namespaces joined by a veth pair: the nodes find
// each other, ping each other over QUIC with the addresses found, never report a node
// of another service type, and withdraw their announcement when they stop; a node
// reports an instance that another host's stack announces with exactly its addresses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cmd/p2p-testnode/ping_lines.h"
#include "platform/testing/netns.h"
#include "p2pstack/p2p/discovery/mdns/testing/mdns_link.h"

namespace {

using vantle::platform::testing::NsChild;
using namespace p2p::mdns;
namespace mt = p2p::mdns::testing;
using namespace std::chrono_literals;

constexpr const char* kService = "_vantleagent-vpn._udp";

// The peer id at the end of the first address a listener prints.
std::string IdOf(NsChild& node) {
  const std::string addr = node.ReadLine();
  return addr.substr(addr.rfind('/') + 1);
}

// The address of a "found <id> <addr>..." line that is on the link.
std::string LinkAddr(const std::string& found) {
  std::istringstream words(found);
  std::string w;
  while (words >> w) {
    if (w.starts_with("/ip4/10.54.0.")) return w;
  }
  return "";
}

TEST(TestNodeMdns, NodesOnALinkFindAndPingEachOther) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  mt::Link link;
  ASSERT_TRUE(link.ok);
  mt::Socket capture(link.b, 5353, "m54b");

  NsChild a(link.a, {P2P_TESTNODE, "listen", "/ip4/0.0.0.0/udp/0/quic-v1", "--mdns", kService});
  NsChild other(link.a, {P2P_TESTNODE, "listen", "/ip4/10.54.0.1/udp/0/quic-v1", "--mdns", "_other._udp"});
  NsChild b(link.b, {P2P_TESTNODE, "listen", "/ip4/0.0.0.0/udp/0/quic-v1", "--mdns", kService});
  ASSERT_TRUE(a.ok() && b.ok() && other.ok());
  const std::string idA = IdOf(a), idB = IdOf(b), idOther = IdOf(other);
  ASSERT_FALSE(idA.empty() || idB.empty() || idOther.empty());

  // Both announce at once and query at 0, 1 and 3 s: a few seconds suffice.
  const std::string foundB = a.WaitFor("found " + idB, 15s), foundA = b.WaitFor("found " + idA, 15s);
  ASSERT_FALSE(foundA.empty()) << b.Output();
  ASSERT_FALSE(foundB.empty()) << a.Output();
  const std::string addrA = LinkAddr(foundA), addrB = LinkAddr(foundB);
  ASSERT_FALSE(addrA.empty()) << foundA;
  ASSERT_FALSE(addrB.empty()) << foundB;
  EXPECT_NE(foundA.find("/ip4/127.0.0.1/"), std::string::npos) << foundA;  // every interface address

  for (auto [ns, target] : {std::pair{&link.a, addrB + "/p2p/" + idB}, std::pair{&link.b, addrA + "/p2p/" + idA}}) {
    auto pinged = ns->Exec({P2P_TESTNODE, "ping", target, "-c", "1"}, 60s);
    ASSERT_TRUE(pinged) << target << ": " << pinged.error().Message();
    EXPECT_EQ(p2ptestnode::testing::PingLines(*pinged), 1) << *pinged;
  }

  // The other service's node shares the link with both and is seen by neither.
  EXPECT_FALSE(a.Saw(idOther)) << a.Output();
  EXPECT_FALSE(b.Saw(idOther)) << b.Output();
  EXPECT_FALSE(other.Saw("found ")) << other.Output();

  // Stopping a sends its records again with lifetime 0.
  EXPECT_EQ(a.Terminate(), 0);
  auto bye = capture.ReceiveMatching([&](const Message& m, const mt::Datagram&) {
    const Record* ptr = mt::FindRecord(m, RRType::PTR, std::string(kService) + ".local");
    if (!m.response() || !ptr || ptr->ttl != 0) return false;
    const Record* txt = mt::FindRecord(m, RRType::TXT, NameText(ptr->ptr));
    return txt && txt->ttl == 0 && !txt->txt.empty() && txt->txt[0].ends_with("/p2p/" + idA);
  });
  EXPECT_TRUE(bye.has_value());
  EXPECT_EQ(b.Terminate(), 0);
  EXPECT_EQ(other.Terminate(), 0);
}

// The other host's answer is a datagram assembled by hand from the wire format, not by
// our encoder: its TXT record names its owner by a pointer and carries a string that
// is no address ("ver=1").
TEST(TestNodeMdns, ReportsAForeignInstanceWithExactlyItsAddresses) {
  if (!vantle::platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  mt::Link link;
  ASSERT_TRUE(link.ok);
  mt::Socket foreign(link.a, 5353, "m54a");
  const auto announce = mt::ReadHex(MDNS_TESTDATA "/foreign_announce.hex");
  ASSERT_FALSE(announce.empty());

  NsChild b(link.b, {P2P_TESTNODE, "listen", "/ip4/0.0.0.0/udp/0/quic-v1", "--mdns", kService});
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(IdOf(b).empty());
  ASSERT_TRUE(foreign.ReceiveMatching([](const Message& m, const mt::Datagram&) {
    if (m.response()) return false;
    for (const auto& q : m.questions) {
      if (q.type == RRType::PTR && SameName(q.name, ParseName(std::string(kService) + ".local"))) return true;
    }
    return false;
  }));
  foreign.SendGroup(announce);

  const std::string peer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  EXPECT_EQ(b.WaitFor("found " + peer, 15s),
            "found " + peer + " /ip4/10.54.0.1/udp/4242/quic-v1 /ip4/10.54.0.1/tcp/4243")
      << b.Output();
  EXPECT_EQ(b.Terminate(), 0);
}

}  // namespace
