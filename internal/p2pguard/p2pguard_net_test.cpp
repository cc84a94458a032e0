// The guard against the kernel's real routes: a namespace of the test's own with the
// TUN "dp-tun0" holding 100.64.0.1/10 and a veth pair. A swarm with the guard as its
// gater never sends a packet into the tunnel (an nft counter on dp-tun0 proves it),
// and moving the route onto the veth frees the address. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "internal/p2pguard/p2pguard.h"
#include "util/fd.h"
#include "platform/net_config.h"
#include "platform/testing/netns.h"
#include "internal/p2pguard/testing/overlay_netns.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/transport/quic/transport.h"

namespace vantle::p2pguard {
namespace {

using p2p::multiaddr::Multiaddr;
using platform::testing::NetNamespace;

// The calling thread inside `ns` until destroyed. Threads this thread starts meanwhile
// (the swarm's and the transport's) are born in the namespace too.
class EnterNamespace {
 public:
  explicit EnterNamespace(const NetNamespace& ns) {
    home_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    util::UniqueFd target(::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC));
    ok_ = home_ && target && ::setns(target.get(), CLONE_NEWNET) == 0;
  }
  ~EnterNamespace() {
    if (ok_) (void)::setns(home_.get(), CLONE_NEWNET);
  }
  bool ok() const { return ok_; }

 private:
  util::UniqueFd home_;
  bool ok_ = false;
};

class GuardNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::HaveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    auto f = testing::OverlayNetns::Make();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    net_ = std::move(*f);
    enter_ = std::make_unique<EnterNamespace>(net_->ns());
    ASSERT_TRUE(enter_->ok());
  }
  void TearDown() override {
    enter_.reset();
    net_.reset();
  }
  void Ip(std::vector<std::string> args) {
    auto st = net_->Ip(std::move(args));
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  long TunnelPackets() { return net_->TunnelPackets(); }

  std::unique_ptr<testing::OverlayNetns> net_;
  std::unique_ptr<EnterNamespace> enter_;
};

TEST_F(GuardNetTest, TunnelRoutedAddressesAreNeverDialled) {
  auto registry = std::make_shared<Registry>();
  std::atomic<int> asked{0};
  auto guard = std::make_shared<Guard>(*registry, [&](const platform::IPAddr& ip) {
    ++asked;
    return NetlinkRouteOwner(ip);
  });
  const auto v4 = *Multiaddr::FromString("/ip4/100.64.0.7/udp/4001/quic-v1");
  const auto mapped = *Multiaddr::FromString("/ip6/::ffff:100.64.0.7/udp/4001/quic-v1");
  const auto dns = *Multiaddr::FromString("/dns4/peer.invalid/udp/4001/quic-v1");
  const auto no_ip = *Multiaddr::FromString("/udp/4001/quic-v1");

  // Nothing registered: no route question at all.
  EXPECT_FALSE(guard->BlockAddr(v4));
  EXPECT_EQ(guard->FilterAddrs({v4, mapped}).size(), 2u);
  EXPECT_EQ(asked, 0);

  ASSERT_TRUE(registry->Register("dp-tun0", {"100.64.0.1/10"}).ok());
  for (const auto& a : {v4, mapped}) {
    SCOPED_TRACE(a.String());
    auto d = guard->Decide(a);
    EXPECT_EQ(d.verdict, Guard::Verdict::Blocked);
    EXPECT_EQ(d.iface, "dp-tun0");
    EXPECT_FALSE(guard->InterceptAddrDial(p2p::peer::ID(), a));
  }
  EXPECT_TRUE(guard->FilterAddrs({v4, mapped}).empty());
  EXPECT_FALSE(guard->BlockAddr(dns));
  EXPECT_FALSE(guard->BlockAddr(no_ip));

  // A swarm over QUIC with the guard as gater refuses the dial before any packet.
  quic::StatelessResetKey srk{};
  quic::handshake::TokenProtectorKey tk{};
  auto cm = std::move(*p2p::quicreuse::ConnManager::New(srk, tk));
  auto kp = *p2p::crypto::GenerateEd25519Key();
  auto self = *p2p::peer::IDFromPrivateKey(*kp.priv);
  auto peers = *p2p::peerstore::NewPeerstore();
  auto s = *p2p::swarm::Swarm::New(self, peers, p2p::eventbus::NewBus(),
                                    {p2p::swarm::WithConnectionGater(guard)});
  auto t = p2p::libp2pquic::NewTransport(kp.priv, cm.get(), {}, guard, nullptr, {});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_TRUE(s->AddTransport(*t).ok());
  auto remote_key = *p2p::crypto::GenerateEd25519Key();
  auto remote = *p2p::peer::IDFromPrivateKey(*remote_key.priv);
  for (const auto& a : {v4, mapped}) {
    SCOPED_TRACE(a.String());
    peers->ClearAddrs(remote);
    peers->AddAddr(remote, a, p2p::peerstore::TempAddrTTL);
    auto ctx = util::WithTimeout(util::Background(), std::chrono::seconds(20)).first;
    auto c = s->DialPeer(ctx, remote);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().Message().find("gater disallows connection to peer"), std::string::npos)
        << c.error().Message();
  }
  EXPECT_EQ(TunnelPackets(), 0);
  (void)s->Close();
  // The counter does see what an unguarded socket sends there.
  {
    util::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4001);
    to.sin_addr.s_addr = htonl(0x64400007);  // 100.64.0.7
    ASSERT_EQ(::sendto(udp.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    EXPECT_EQ(TunnelPackets(), 1);
  }

  // The kernel now sends 100.64.0.7 out of the veth: the same address is allowed.
  Ip({"route", "add", "100.64.0.7/32", "dev", "veth0"});
  auto d = guard->Decide(v4);
  EXPECT_EQ(d.verdict, Guard::Verdict::Allowed);
  EXPECT_EQ(d.iface, "veth0");
  EXPECT_TRUE(guard->InterceptAddrDial(p2p::peer::ID(), mapped));
  // The rest of the tunnel range still leaves through dp-tun0.
  const auto other = *Multiaddr::FromString("/ip4/100.64.0.8/udp/4001/quic-v1");
  EXPECT_TRUE(guard->BlockAddr(other));
  // A record left with no address goes; one with an allowed address stays, filtered.
  auto kept = guard->FilterAddrInfos({{remote, {other}}, {self, {other, v4, dns}}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ID, self);
  EXPECT_EQ(kept[0].Addrs, (std::vector<Multiaddr>{v4, dns}));
}

}  // namespace
}  // namespace vantle::p2pguard
