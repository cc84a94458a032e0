// Two blank hosts over real swarms on the memory transport.
#include <gtest/gtest.h>

#include "p2pstack/multistream/multistream.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/blank/blank_host.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/testing/fake_network.h"
#include "util/testing/log_capture.h"

namespace p2p::blankhost {
namespace {

namespace util = vantle::util;

// Two nodes on one medium, with a blank host on each swarm. The nodes' own basic hosts are built
// but not started, and only the first node listens, so connections go from b to a.
struct Pair {
  std::shared_ptr<p2p::testing::MemoryNetwork> medium = p2p::testing::MemoryNetwork::New();
  std::unique_ptr<basichost::testing::Node> na, nb;
  std::shared_ptr<BlankHost> a, b;
  Pair() {
    basichost::testing::NodeOptions o;
    o.memory = medium;
    o.start = false;
    na = std::move(*basichost::testing::NewNode(o));
    nb = std::move(*basichost::testing::NewNode(o));
    // Listening comes before NewBlankHost so that a's signed record includes this address.
    EXPECT_TRUE(na->Listen().ok());
    a = NewBlankHost(na->swarm);
    b = NewBlankHost(nb->swarm);
  }
};

// Construction gets as far as the signed record and then fails, so this covers the path that
// returns null after the handlers were installed.
TEST(BlankHost, NoneWithoutCertifiedRecords) {
  util::ScopedLogCapture logs;
  auto net = std::make_shared<p2p::testing::FakeNetwork>();  // no peer store at all
  EXPECT_EQ(NewBlankHost(net), nullptr);
  util::ScopedLogCapture::Entry e;
  // Searches for the message by its text, since the failure is logged a second time by
  // NewBlankHost.
  ASSERT_TRUE(logs.Find("peerstore does not support signed records", &e));
  EXPECT_EQ(e.level, util::LogLevel::Error);
}

TEST(BlankHost, StreamsAndItsOwnRecord) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  EXPECT_EQ(p.a->ID(), p.na->id);
  EXPECT_EQ(p.a->Addrs(), p.na->swarm->InterfaceListenAddresses().value());
  auto cab = peerstore::GetCertifiedAddrBook(p.a->Peerstore());
  ASSERT_TRUE(cab);
  EXPECT_TRUE(cab->GetPeerRecord(p.a->ID()));

  // Echoes five bytes. One Read may return fewer than asked for, so the loop collects until the
  // buffer is full or a read yields nothing.
  p.a->SetStreamHandler("/echo/1", [](std::shared_ptr<network::Stream> s) {
    uint8_t buf[5];
    size_t got = 0;
    while (got < sizeof buf) {
      auto r = s->Read(std::span(buf + got, sizeof buf - got));
      if (r.N == 0) break;
      got += r.N;
    }
    (void)s->Write(std::span<const uint8_t>(buf, got));
    (void)s->Close();
  });
  ASSERT_TRUE(p.b->Connect(util::Background(), peer::AddrInfo{p.a->ID(), p.na->Info().Addrs}).ok());
  // With no addresses given, success comes from the early return for a peer that already has a
  // connection; the count of one below confirms that no second one was made.
  ASSERT_TRUE(p.b->Connect(util::Background(), peer::AddrInfo{p.a->ID(), {}}).ok());  // connected: no dial
  EXPECT_EQ(p.b->Network()->ConnsToPeer(p.a->ID()).size(), 1u);

  // The first protocol has no handler on a, so the negotiation has to move on to the second.
  const host::ProtocolID protos[] = {"/nope/1", "/echo/1"};
  auto s = p.b->NewStream(util::Background(), p.a->ID(), protos);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Protocol(), "/echo/1");
  const std::string hello = "hello";
  ASSERT_TRUE((*s)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())).Err == util::Error());
  uint8_t buf[5];
  size_t got = 0;
  while (got < 5) {
    auto r = (*s)->Read(std::span(buf + got, 5 - got));
    if (r.N == 0) break;
    got += r.N;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), hello);
  const host::ProtocolID echo[] = {"/echo/1"};
  // Blank hosts run no identify, so b knows this protocol because NewStream recorded it after
  // negotiating.
  auto known = p.b->Peerstore()->SupportsProtocols(p.a->ID(), echo);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size(), 1u);
}

// There is no Connect here: the address goes into b's peer store and NewStream itself has to bring
// about the connection. The failure must then come from negotiation, not from opening the stream.
TEST(BlankHost, RefusedProtocols) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  p.a->SetStreamHandler("/echo/1", [](std::shared_ptr<network::Stream> s) { (void)s->Close(); });
  (void)p.b->Peerstore()->AddAddrs(p.a->ID(), p.na->Info().Addrs, std::chrono::minutes(1));
  const host::ProtocolID nope[] = {"/nope/1"};
  auto s = p.b->NewStream(util::Background(), p.a->ID(), nope);
  ASSERT_FALSE(s);
  // The prefix is 30 characters long, counting the colon and space that Wrap puts before the
  // underlying error.
  EXPECT_EQ(s.error().Message().substr(0, 30), "failed to negotiate protocol: ");

  // A removed handler is no longer offered.
  p.a->RemoveStreamHandler("/echo/1");
  const host::ProtocolID echo[] = {"/echo/1"};
  EXPECT_FALSE(p.b->NewStream(util::Background(), p.a->ID(), echo));
  // The removed handler was the only one registered, so the switch must be left with no protocols.
  EXPECT_TRUE(p.a->Mux()->Protocols().empty());
}

}  // namespace
}  // namespace p2p::blankhost
