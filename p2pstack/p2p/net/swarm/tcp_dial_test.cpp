// Two swarms over real loopback TCP through the upgrader (plaintext security and
// yamux): one dials the other by the address it listens on, opens streams and
// exchanges bytes in both directions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/sec/insecure/insecure.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/muxer/yamux/yamux.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/net/upgrader/upgrader.h"

namespace p2p::swarm {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using namespace std::chrono_literals;

// The smallest TCP transport: a raw loopback socket, then the upgrader.
class LoopbackTCP final : public transport::Transport, public std::enable_shared_from_this<LoopbackTCP> {
 public:
  explicit LoopbackTCP(std::shared_ptr<transport::Upgrader> u) : u_(std::move(u)) {}
  bool CanDial(const Multiaddr& a) const override {
    // Both protocols must be in the address, so an IPv6 or a UDP address is declined here, before
    // a socket is tried.
    return a.HasProtocol(multiaddr::P_TCP) && a.HasProtocol(multiaddr::P_IP4);
  }
  util::Result<std::shared_ptr<transport::CapableConn>> Dial(const util::ContextPtr& ctx, const Multiaddr& raddr,
                                                             const peer::ID& p) override {
    VTRY_ASSIGN(auto raw, manet::DialTCP(ctx, raddr));
    // shared_from_this works only while a shared_ptr owns the transport, which is why TCPNode
    // builds it with make_shared. The null scope leaves the outgoing side out of resource
    // accounting.
    return u_->Upgrade(ctx, shared_from_this(), raw, network::Direction::Outbound, p, network::NullScope::Get());
  }
  util::Result<std::shared_ptr<transport::Listener>> Listen(const Multiaddr& laddr) override {
    VTRY_ASSIGN(auto raw, manet::ListenTCP(laddr));
    return u_->UpgradeListener(shared_from_this(), raw);
  }
  std::vector<int> Protocols() const override { return {static_cast<int>(multiaddr::P_TCP)}; }
  bool Proxy() const override { return false; }

 private:
  std::shared_ptr<transport::Upgrader> u_;
};

// One complete peer: a fresh identity, its own peerstore and a swarm whose transport is
// LoopbackTCP. Two of them share nothing in the process but the loopback network.
struct TCPNode {
  peer::ID id;
  std::shared_ptr<peerstore::Peerstore> ps;
  std::shared_ptr<Swarm> swarm;

  TCPNode() {
    auto kp = *crypto::GenerateEd25519Key();
    id = *peer::IDFromPublicKey(*kp.pub);
    ps = peerstore::NewPeerstore().value();
    swarm = Swarm::New(id, ps, eventbus::NewBus()).value();
    auto plaintext = *insecure::Transport::NewWithIdentity(std::string(insecure::kID), id, kp.priv);
    // The same identity goes into the swarm and the plaintext security, so the peer proven in the
    // handshake is the one the swarm answers for. The two nulls stand where a resource manager and
    // a gater would go.
    auto u = *upgrader::New({plaintext}, {{std::string(muxer::yamux::ID), muxer::yamux::DefaultTransport()}},
                            std::nullopt, nullptr, nullptr);
    EXPECT_TRUE(swarm->AddTransport(std::make_shared<LoopbackTCP>(u)).ok());
  }
  ~TCPNode() { (void)swarm->Close(); }
};

// Reads until `n` bytes or the stream ends.
std::string ReadN(network::Stream& s, size_t n) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < n) {
    // Asks for no more than is still missing, so the result cannot run past n. With n = 65536 and
    // a 4096-byte buffer it takes at least 16 reads.
    auto r = s.Read(std::span<uint8_t>(buf, std::min(sizeof(buf), n - out.size())));
    // Appended before the error is looked at, because one read may bring the last bytes together
    // with the end of the stream.
    out.append(reinterpret_cast<const char*>(buf), r.N);
    if (r.Err) break;
  }
  return out;
}

TEST(SwarmOverLoopbackTCP, DialsOpensStreamsAndExchangesBytes) {
  TCPNode a, b;
  // b echoes every stream back, upper-cased so that an echo is not a loop-back.
  b.swarm->SetStreamHandler([](std::shared_ptr<network::Stream> s) {
    uint8_t buf[4096];
    for (;;) {
      auto r = s->Read(buf);
      // toupper needs a value that fits an unsigned char, which the uint8_t buffer guarantees.
      for (size_t i = 0; i < r.N; ++i) buf[i] = static_cast<uint8_t>(std::toupper(buf[i]));
      // The bytes are echoed before r.Err is checked, so a final chunk that arrives with the end
      // of the stream still goes back.
      if (r.N > 0 && s->Write(std::span<const uint8_t>(buf, r.N)).Err) break;
      if (r.Err) break;
    }
    (void)s->Close();
  });
  // Port 0 lets the system choose a free port; the real one is read back through ListenAddresses.
  ASSERT_TRUE(b.swarm->Listen(std::vector<Multiaddr>{*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")}).ok());
  auto addrs = b.swarm->ListenAddresses();
  ASSERT_EQ(addrs.size(), 1u);
  // NewStream is given only a peer ID, so the peerstore is where a finds the address to dial.
  a.ps->AddAddrs(b.id, addrs, peerstore::TTLPermanent);

  auto [ctx, cancel] = util::WithTimeout(nullptr, util::testutil::kSoonAfter);
  constexpr int kStreams = 4;
  constexpr size_t kBytes = 64 * 1024;
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&, i] {
      // No connection exists yet, so the four threads race to cause the first dial.
      auto s = a.swarm->NewStream(ctx, b.id);
      // A failed ASSERT returns from this lambda only. The other streams go on, and the missing
      // count shows up in the check on good.
      ASSERT_TRUE(s.ok()) << s.error().Message();
      std::string data(kBytes, static_cast<char>('a' + i));
      // Writing has its own thread because b echoes while data is still being sent. If nobody read
      // the echo until the write was done, full buffers both ways could stall the two sides.
      std::thread writer([&] {
        EXPECT_FALSE((*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())).Err);
        // Ends only the sending half: b's loop sees the end and stops, while the echo can still
        // arrive.
        EXPECT_TRUE((*s)->CloseWrite().ok());
      });
      const std::string back = ReadN(**s, kBytes);
      // The writer uses data and s by reference, so it must end before they go out of scope.
      writer.join();
      // Each stream has its own letter, so bytes that strayed between streams would be noticed:
      // stream 2 sends only 'c' and accepts only 'C'.
      if (back == std::string(kBytes, static_cast<char>('A' + i))) ++good;
      (void)(*s)->Close();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kStreams);
  // The concurrent NewStream calls shared one dial: one connection each way.
  EXPECT_EQ(a.swarm->ConnsToPeer(b.id).size(), 1u);
  EXPECT_EQ(a.swarm->Connectedness(b.id), network::Connectedness::Connected);
  const auto deadline = util::testutil::Soon();
  // b keeps its own view of the connection, so it is polled up to a deadline and not assumed to be
  // in step with a.
  while (b.swarm->Connectedness(a.id) != network::Connectedness::Connected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(b.swarm->Connectedness(a.id), network::Connectedness::Connected);
  EXPECT_EQ(a.swarm->ConnsToPeer(b.id)[0]->ConnState().Security, "/plaintext/2.0.0");
}

}  // namespace
}  // namespace p2p::swarm
