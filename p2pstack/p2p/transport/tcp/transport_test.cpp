// The TCP transport on loopback: two swarms over TLS and over Noise with yamux, the
// dialled socket's options, the source port of dials, the direction under a
// simultaneous connect, and dial updates nobody reads.
#include "p2pstack/p2p/transport/tcp/transport.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/multiaddr/net/tcp.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/pstoremem.h"
#include "p2pstack/p2p/net/swarm/swarm.h"
#include "p2pstack/p2p/transport/tcp/testing_node.h"
#include "p2pstack/p2p/transport/tcpreuse/reuseport.h"

namespace p2p::tcp {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using testing::Security;
using testing::Ctx;
using testing::MA;
using testing::TestNode;

// Dereferences the lookup unchecked, so the address must have a tcp part. The port stays text;
// callers that need a number convert it.
std::string PortOf(const Multiaddr& a) { return *a.ValueForProtocol(multiaddr::P_TCP); }

// The descriptor of this process's TCP socket with that local and remote port (the
// dialled socket under the upgraded connection), or -1.
int FindSocket(int localPort, int remotePort) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (auto* e = ::readdir(d)) {
    // The entries "." and ".." convert to 0 and are dropped below together with the standard
    // streams.
    const int fd = std::atoi(e->d_name);
    sockaddr_storage l{}, r{};
    socklen_t ll = sizeof l, rl = sizeof r;
    // getsockname fails on descriptors that aren't sockets and getpeername on sockets without a
    // peer, so files and listeners fall out here. IPv6 sockets are skipped too, which suits tests
    // that dial over IPv4.
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&r), &rl) != 0 || l.ss_family != AF_INET) {
      continue;
    }
    // Both ports have to match because the two ends of a loopback connection live in this process.
    // For a dial from 40001 to 40002, the accepted end has local 40002 and remote 40001, so only
    // the dialled end is found.
    if (ntohs(reinterpret_cast<sockaddr_in&>(l).sin_port) == localPort &&
        ntohs(reinterpret_cast<sockaddr_in&>(r).sin_port) == remotePort) {
      found = fd;
    }
  }
  ::closedir(d);
  return found;
}

// The listening socket of this process on that port, or -1.
int FindListener(int port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (auto* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_storage l{};
    socklen_t ll = sizeof l;
    // An accepted socket has the same local port as its listener, so the port alone is not enough;
    // SO_ACCEPTCONN tells the two apart.
    int listening = 0;
    socklen_t len = sizeof listening;
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) != 0 || l.ss_family != AF_INET ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
      continue;
    }
    if (ntohs(reinterpret_cast<sockaddr_in&>(l).sin_port) == port) found = fd;
  }
  ::closedir(d);
  return found;
}

// The result of getsockopt is ignored on purpose of the initial value: a bad descriptor, such as
// the -1 from FindListener, gives -1, which equals neither expected answer of 0 or 1.
int ReusePortOf(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &v, &len);
  return v;
}

TEST(TcpTransport, CanDialOnlyOneIPAndOnePort) {
  TestNode n;
  const auto id = n.id.String();
  struct Row {
    std::string addr;
    bool ok;
  } rows[] = {
      {"/ip4/1.2.3.4/tcp/4002", true},
      {"/ip6/::1/tcp/1", true},
      {"/dns4/example.com/tcp/4002", false},
      {"/ip4/1.2.3.4/tcp/4002/p2p/" + id, false},
      {"/ip4/1.2.3.4/udp/4002/quic-v1", false},
      {"/ip4/1.2.3.4/tcp/443/ws", false},
      {"/ip4/1.2.3.4", false},
  };
  // The address is printed on failure, since all rows share this one line.
  for (const auto& r : rows) EXPECT_EQ(n.tcp->CanDial(MA(r.addr)), r.ok) << r.addr;
  // 6 is the value of multiaddr::P_TCP, the one code the transport reports.
  EXPECT_EQ(n.tcp->Protocols(), std::vector<int>{6});
  EXPECT_FALSE(n.tcp->Proxy());
  EXPECT_EQ(n.tcp->String(), "TCP");
}

// A swarm whose only transport is the TCP transport of its TestNode, so a connection between two
// of these has to use the code under test.
struct SwarmNode {
  TestNode n;
  std::shared_ptr<peerstore::Peerstore> ps = *peerstore::NewPeerstore();
  std::shared_ptr<swarm::Swarm> sw;
  explicit SwarmNode(Security s) : n(s) {
    sw = *swarm::Swarm::New(n.id, ps, eventbus::NewBus());
    EXPECT_TRUE(sw->AddTransport(n.tcp).ok());
  }
  // Closes the swarm while the node and the peerstore still exist; members are destroyed only
  // after this body has run.
  ~SwarmNode() { (void)sw->Close(); }
};

class OverTCP : public ::testing::TestWithParam<Security> {};

// a listens on 0.0.0.0 and dials b, which sees a's listening port as the source; the
// stream carries bytes both ways; the dialled socket lingers 0 and keeps alive.
TEST_P(OverTCP, TwoSwarmsDialFromTheListeningPortAndExchangeBytes) {
  SwarmNode a(GetParam()), b(GetParam());
  // a has to listen before it dials, as otherwise there is no listening port for the dial to leave
  // from.
  ASSERT_TRUE(a.sw->Listen(std::vector{MA("/ip4/0.0.0.0/tcp/0")}).ok());
  ASSERT_TRUE(b.sw->Listen(std::vector{MA("/ip4/127.0.0.1/tcp/0")}).ok());
  const auto aPort = PortOf(a.sw->ListenAddresses()[0]);
  const auto bAddr = b.sw->ListenAddresses()[0];
  // Echoes one read of up to 64 bytes and closes the stream, which is enough for the five bytes
  // sent below.
  b.sw->SetStreamHandler([](std::shared_ptr<network::Stream> s) {
    uint8_t buf[64];
    auto r = s->Read(buf);
    (void)s->Write(std::span<const uint8_t>(buf, r.N));
    (void)s->Close();
  });
  // NewStream is given only a peer ID, so the swarm has to find the address to dial in the
  // peerstore.
  a.ps->AddAddrs(b.n.id, std::vector<Multiaddr>{bAddr}, peerstore::TTLPermanent);
  auto s = a.sw->NewStream(Ctx(), b.n.id);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_FALSE((*s)->Write(hello).Err);
  uint8_t back[5];
  size_t got = 0;
  // A read may return only part of the echo, so the loop gathers until five bytes are in. An error
  // ends it early, and the comparison below then shows what was missing.
  while (got < sizeof back) {
    auto r = (*s)->Read(std::span(back + got, sizeof back - got));
    got += r.N;
    if (r.Err) break;
  }
  EXPECT_EQ(std::string(back, back + got), "hello");

  auto conns = a.sw->ConnsToPeer(b.n.id);
  ASSERT_EQ(conns.size(), 1u);
  // The source port is checked at both ends: here as a sees it, and below as the remote address
  // that b sees.
  EXPECT_EQ(PortOf(conns[0]->LocalMultiaddr()), aPort);
  const auto inbound = b.sw->ConnsToPeer(a.n.id);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(PortOf(inbound[0]->RemoteMultiaddr()), aPort);
  EXPECT_EQ(conns[0]->ConnState().Security, GetParam() == Security::TLS ? "/tls/1.0.0" : "/noise");
  EXPECT_EQ(conns[0]->ConnState().StreamMultiplexer, "/yamux/1.0.0");

  // The local port is a's and the remote one is b's, which selects the dialled socket and not the
  // accepted one. The accepted one wouldn't carry these options, because b runs without metrics.
  const int fd = FindSocket(std::stoi(aPort), std::stoi(PortOf(bAddr)));
  ASSERT_GE(fd, 0);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  // 30 is the keep-alive period in seconds; it is expected both as the idle time before the first
  // probe and as the gap between probes.
  EXPECT_EQ(v, 30);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 30);
  linger l{};
  // getsockopt takes len as the buffer size and overwrites it, so it must be set again for the
  // larger linger struct.
  len = sizeof l;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);
}

// The generator gives the two runs readable suffixes, TLS and Noise, in place of indexes.
INSTANTIATE_TEST_SUITE_P(Security, OverTCP, ::testing::Values(Security::TLS, Security::Noise),
                         [](const auto& info) { return info.param == Security::TLS ? "TLS" : "Noise"; });

// The peer plays the client of a simultaneous connect on a raw accepted socket; our
// dial carries the server mark and so must run the handshake's server side.
TEST(TcpTransport, TheServerSideOfASimultaneousConnectUpgradesAsInbound) {
  TestNode us, peer;
  auto raw = *manet::ListenTCP(MA("/ip4/127.0.0.1/tcp/0"));
  // The peer needs its own thread because both sides of the handshake must run at once, and Dial
  // below blocks until the upgrade is over. An ASSERT in here ends only this lambda, not the test.
  std::thread peerSide([&] {
    auto c = raw->Accept();
    ASSERT_TRUE(c);
    // The accepting side upgrades as Outbound, the reverse of the usual roles. The handshake
    // completes only if the dialling side takes the opposite role.
    auto up = peer.upgrader->Upgrade(Ctx(), peer.tcp, *c, network::Direction::Outbound, us.id,
                                     network::NullScope::Get());
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ((*up)->RemotePeer(), us.id);
    auto s = (*up)->AcceptStream();
    if (s) (void)(*s)->Close();
    (void)(*up)->Close();
  });
  // The false is what the transport reads as IsClient, so the dial goes to the upgrader as
  // Inbound.
  auto ctx = network::WithSimultaneousConnect(Ctx(), false, "test");
  auto c = us.tcp->Dial(ctx, raw->Multiaddr(), peer.id);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemotePeer(), peer.id);
  // As the session's server side our stream IDs are even; the peer accepts it.
  auto s = (*c)->OpenStream(Ctx());
  ASSERT_TRUE(s);
  (void)(*s)->Close();
  peerSide.join();
  (void)(*c)->Close();
  (void)raw->Close();
}

TEST(TcpTransport, ADialWhoseUpdatesNobodyReadsSucceeds) {
  TestNode a, b;
  auto l = b.tcp->Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  std::thread accept([&] {
    auto in = (*l)->Accept();
    ASSERT_TRUE(in);
    (void)(*in)->Close();
  });
  // A queue without room stands for a caller who never reads. The dial must finish anyway, and the
  // update is dropped, as the empty TryRecv shows.
  transport::DialUpdateQueue unread(0);
  auto c = a.tcp->DialWithUpdates(Ctx(), (*l)->Multiaddr(), b.id, &unread);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(unread.TryRecv());
  // The first accepting thread is joined before the second one starts, so that two Accept calls
  // don't compete for the next connection.
  accept.join();
  (void)(*c)->Close();

  // With room in the queue the update arrives.
  std::thread accept2([&] { (void)(*l)->Accept(); });
  transport::DialUpdateQueue room(1);
  auto d = a.tcp->DialWithUpdates(Ctx(), (*l)->Multiaddr(), b.id, &room);
  ASSERT_TRUE(d);
  auto u = room.TryRecv();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Kind, transport::DialUpdateKind::UpdateKindHandshakeProgressed);
  EXPECT_EQ(u->Addr, (*l)->Multiaddr());
  // The update is sent before the upgrade, when there is no finished connection to report.
  EXPECT_EQ(u->Conn, nullptr);
  (void)(*d)->Close();
  (void)(*l)->Close();
  accept2.join();
}

// Run once more with LIBP2P_TCP_REUSEPORT=0 in the environment (see CMakeLists.txt),
// where the switch turns reuse off for every transport.
TEST(TcpTransport, WithoutPortReuseDialsLeaveFromEphemeralPortsAndListenPlainly) {
  std::vector<Option> opts;
  // Where the environment already turns reuse off, the option is left out, so that run shows the
  // switch working by itself.
  if (tcpreuse::ReuseportIsAvailable()) opts.push_back(DisableReuseport());
  TestNode a(Security::Noise, opts), b;
  EXPECT_FALSE(a.tcp->UseReuseport());
  auto la = a.tcp->Listen(MA("/ip4/127.0.0.1/tcp/0"));
  auto lb = b.tcp->Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la && lb);
  std::thread accept([&] { (void)(*lb)->Accept(); });
  auto c = a.tcp->Dial(Ctx(), (*lb)->Multiaddr(), b.id);
  ASSERT_TRUE(c) << c.error().Message();
  // a has a listener, so a dial with port reuse would have left from that port; a different port
  // shows that reuse was off.
  EXPECT_NE(PortOf((*c)->LocalMultiaddr()), PortOf((*la)->Multiaddr()));
  const int fd = FindListener(std::stoi(PortOf((*la)->Multiaddr())));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReusePortOf(fd), 0);
  // b keeps the default options, so its listener follows the process switch: 1 where reuse is
  // available, 0 in the run that turns it off.
  EXPECT_EQ(ReusePortOf(FindListener(std::stoi(PortOf((*lb)->Multiaddr())))), b.tcp->UseReuseport() ? 1 : 0);
  (void)(*c)->Close();
  (void)(*lb)->Close();
  accept.join();
  (void)(*la)->Close();
}

// With a shared-port manager the transport takes the multistream-select connections of
// a port that an HTTP listener shares.
TEST(TcpTransport, ListensOnTheSharedPortBesideHTTP) {
  auto mgr = tcpreuse::ConnMgr::New(true, nullptr, nullptr);
  TestNode server, client;
  // Replaces the server's transport with one that uses the shared-port manager but keeps the
  // node's upgrader, and so its identity. The client keeps its ordinary transport.
  server.tcp = *TcpTransport::New(server.upgrader, nullptr, mgr);
  auto l = server.tcp->Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l) << l.error().Message();
  // Port 0 has been resolved by now, so the HTTP listener asks for the actual address and joins
  // the port already open.
  auto http = mgr->DemultiplexedListen((*l)->Multiaddr(), tcpreuse::DemultiplexedConnType::HTTP);
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_EQ((*http)->Multiaddr(), (*l)->Multiaddr());

  std::thread accept([&] {
    auto in = (*l)->Accept();
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ((*in)->RemotePeer(), client.id);
    (void)(*in)->Close();
  });
  auto c = client.tcp->Dial(Ctx(), (*l)->Multiaddr(), server.id);
  ASSERT_TRUE(c) << c.error().Message();
  accept.join();
  (void)(*c)->Close();

  // A plain connection with no upgrade, so the request line is the first thing the server's port
  // receives.
  auto raw = *manet::DialTCP(Ctx(), (*l)->Multiaddr());
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_FALSE(raw->Write(std::span(reinterpret_cast<const uint8_t*>(get.data()), get.size())).Err);
  auto in = (*http)->Accept();
  ASSERT_TRUE(in);
  uint8_t first[3];
  // The first bytes decide which listener gets the connection. Reading GET here shows that they
  // still reach the reader after that choice.
  ASSERT_EQ((*in)->Read(first).N, 3u);
  EXPECT_EQ(std::string(first, first + 3), "GET");
  (void)(*in)->Close();
  (void)raw->Close();
  (void)(*http)->Close();
  (void)(*l)->Close();
}

}  // namespace
}  // namespace p2p::tcp
