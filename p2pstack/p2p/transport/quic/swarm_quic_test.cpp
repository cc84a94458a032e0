// Two swarms on loopback over "/quic-v1": the swarm dials the peer-store address
// through the QUIC transport and runs streams and datagrams over the connection.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "util/testing/test_deadline.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/transport/quic/transport.h"
#include "p2pstack/testing/fake_gater.h"

namespace p2p::libp2pquic {
namespace {

using multiaddr::Multiaddr;
using vantle::util::testutil::Soon;

// Each call starts a fresh 30 s limit, so a stuck operation fails the test instead of hanging it.
// The cancel function is dropped, so only the timeout ends the context.
vantle::util::ContextPtr Ctx() {
  return vantle::util::WithTimeout(vantle::util::Background(), std::chrono::seconds(30)).first;
}

struct SwarmNode {
  explicit SwarmNode(std::shared_ptr<connmgr::ConnectionGater> gater = nullptr) {
    quic::StatelessResetKey srk{};
    quic::handshake::TokenProtectorKey tk{};
    cm = std::move(*quicreuse::ConnManager::New(srk, tk));
    auto kp = *crypto::GenerateEd25519Key();
    id = *peer::IDFromPrivateKey(*kp.priv);
    peers = *peerstore::NewPeerstore();
    std::vector<swarm::Option> opts;
    // The swarm gets a gater only if there is one, while the transport below takes the same
    // pointer even when it is null.
    if (gater) opts.push_back(swarm::WithConnectionGater(gater));
    s = *swarm::Swarm::New(id, peers, eventbus::NewBus(), std::move(opts));
    auto t = NewTransport(kp.priv, cm.get(), {}, gater, nullptr, {WithDatagrams()});
    EXPECT_TRUE(t);
    EXPECT_TRUE(s->AddTransport(*t));
  }
  ~SwarmNode() { (void)s->Close(); }
  Multiaddr Listen() {
    // Port 0 lets the system choose a free port, so the address to dial has to be read back from
    // the swarm.
    EXPECT_TRUE(s->AddListenAddr(*Multiaddr::FromString("/ip4/127.0.0.1/udp/0/quic-v1")));
    return s->ListenAddresses().at(0);
  }
  // Declared before the swarm so that it is destroyed after it: the transport added to the swarm
  // keeps a plain pointer to this manager.
  std::unique_ptr<quicreuse::ConnManager> cm;
  peer::ID id;
  std::shared_ptr<peerstore::Peerstore> peers;
  std::shared_ptr<swarm::Swarm> s;
};

TEST(SwarmOverQUIC, StreamsAndDatagrams) {
  SwarmNode a, b;
  const auto addr = a.Listen();
  a.s->SetStreamHandler([](std::shared_ptr<network::Stream> st) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = st->Read(buf);
      // The bytes are echoed before the error is looked at, since one read may return data
      // together with the end of the stream.
      if (r.N > 0 && st->Write(std::span(buf.data(), r.N)).N != r.N) break;
      if (r.Err) break;
    }
    (void)st->CloseWrite();
  });
  b.peers->AddAddr(a.id, addr, peerstore::TempAddrTTL);
  auto c = b.s->DialPeer(Ctx(), a.id);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemotePeer(), a.id);
  EXPECT_EQ((*c)->ConnState().Transport, "quic-v1");

  std::vector<std::thread> streams;
  for (int i = 0; i < 8; ++i) {
    streams.emplace_back([&, i] {
      auto st = (*c)->NewStream(Ctx());
      ASSERT_TRUE(st) << st.error().Message();
      // Every stream sends its own byte value, 1 to 8, so data that strayed between streams would
      // show. At 50000 bytes against a 4096-byte buffer, each echo takes many reads.
      std::vector<uint8_t> data(50000, static_cast<uint8_t>(i + 1));
      ASSERT_EQ((*st)->Write(data).N, data.size());
      // Ends the request, which lets the echo loop on the other side finish and close its half;
      // the read loop below depends on that end.
      ASSERT_TRUE((*st)->CloseWrite());
      std::vector<uint8_t> back, buf(4096);
      for (;;) {
        auto r = (*st)->Read(buf);
        back.insert(back.end(), buf.begin(), buf.begin() + r.N);
        if (r.Err) break;
      }
      EXPECT_EQ(back, data);
    });
  }
  for (auto& t : streams) t.join();

  // A single inbound connection shows that all eight streams shared the one that was dialled.
  auto inbound = a.s->ConnsToPeer(b.id);
  ASSERT_EQ(inbound.size(), 1u);
  auto* rx = dynamic_cast<transport::DatagramCapableConn*>(inbound[0].get());
  auto* tx = dynamic_cast<transport::DatagramCapableConn*>(c->get());
  ASSERT_TRUE(rx && tx);
  // Datagrams may be dropped when they arrive faster than they are read, so the sender keeps at
  // most 64 unacknowledged by the reader. Number 63 needs received > -1 and goes at once; number
  // 64 needs received > 0, so it waits for the first arrival.
  constexpr int kDatagrams = 10000, kWindow = 64;
  std::mutex mu;
  std::condition_variable cv;
  int received = 0, intact = 0;
  std::thread reader([&] {
    auto ctx = Ctx();
    for (int i = 0; i < kDatagrams; ++i) {
      auto d = rx->ReceiveDatagram(ctx);
      if (!d) break;
      uint32_t n = 0;
      std::memcpy(&n, d->data(), 4);
      bool ok = d->size() == 1100;
      // The expected bytes come from the number inside the datagram, so the order of arrival
      // doesn't matter. For n = 300 the byte at j = 4 is 304 mod 256 = 48.
      for (size_t j = 4; ok && j < d->size(); ++j) ok = (*d)[j] == static_cast<uint8_t>(n + j);
      std::lock_guard lk(mu);
      intact += ok;
      ++received;
      cv.notify_one();
    }
  });
  std::vector<uint8_t> dg(1100);
  for (uint32_t i = 0; i < kDatagrams; ++i) {
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_until(lk, Soon(), [&] { return received > int(i) - kWindow; })) << i;
    }
    std::memcpy(dg.data(), &i, 4);
    for (size_t j = 4; j < dg.size(); ++j) dg[j] = static_cast<uint8_t>(i + j);
    ASSERT_TRUE(tx->SendDatagram(dg));
  }
  // After the join no other thread touches the counters, so intact is read without the mutex.
  reader.join();
  EXPECT_EQ(intact, kDatagrams);
}

TEST(SwarmOverQUIC, GatedDialFails) {
  testing::FakeGaterRules rules;
  // Refuses only outbound connections, and only node b has this gater, so the handshake succeeds
  // and the refusal comes on the dialling side.
  rules.secured = [](network::Direction d, const peer::ID&, const network::ConnMultiaddrs&) {
    return d != network::Direction::Outbound;
  };
  SwarmNode a, b(std::make_shared<testing::FakeGater>(rules));
  b.peers->AddAddr(a.id, a.Listen(), peerstore::TempAddrTTL);
  auto c = b.s->DialPeer(Ctx(), a.id);
  ASSERT_FALSE(c);
  // Looks for the text dialWithScope returns when its gater refuses, as part of the message, so
  // other text may surround it.
  EXPECT_NE(c.error().Message().find("secured connection gated"), std::string::npos) << c.error().Message();
}

}  // namespace
}  // namespace p2p::libp2pquic
