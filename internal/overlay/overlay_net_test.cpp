// The overlay node against p2p-testnode peers in namespaces the tests make: the
// listen address on the WAN, the identification exchange with test relays, and the
// bootstrap loop on a manual clock.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/controller/controlPlane/p2p/node.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/overlay/overlay.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "util/fd.h"
#include "util/testing/test_deadline.h"
#include "util/text.h"

namespace vantle::overlay {
namespace {

namespace ptest = platform::testing;
using namespace std::chrono_literals;
using util::testutil::Eventually;

// The exact text a test relay prints for a request. Data is null because the request carries none,
// and key order matters since the tests compare it as a line prefix.
constexpr const char* kRequest = R"({"type":"GetPublicMultiAddress","data":null,"error":""})";

// A fresh identity in the form NodeParams::key takes: the marshalled private key, its raw bytes
// held in a string.
std::string NewKey() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp.value().priv);
  return std::string(raw->begin(), raw->end());
}

// A free UDP port on the namespace's loopback.
int FreePort(const ptest::NetNamespace& ns) {
  // Ports belong to a network namespace, so the probe must run inside it. The socket closes on
  // return, which means the number is free at that moment but not reserved.
  return ns.Run([] {
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero, so the kernel picks a free one and getsockname reads
    // it back. A failed bind yields 0.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return int(ntohs(a.sin_port));
  });
}

// A peer program and what it printed first: its identity and its full addresses.
struct Peer {
  std::unique_ptr<ptest::NsChild> child;
  std::string id;
  std::vector<std::string> addrs;  // with "/p2p/<id>"
};

// Reads `n` address lines (after a "peer" line when the program prints one).
Peer Start(const ptest::NetNamespace& ns, std::vector<std::string> argv, size_t n, bool peerLine) {
  // The child prints its addresses once it is up, so returning with them also means that it
  // listens. Lines that do not begin with a slash are skipped, and an empty line ends the wait
  // early with fewer than n addresses, which is why callers check the list.
  Peer p;
  p.child = std::make_unique<ptest::NsChild>(ns, std::move(argv));
  if (peerLine) p.id = p.child->WaitFor("peer ").substr(5);
  while (p.addrs.size() < n) {
    const std::string line = p.child->ReadLine();
    if (line.empty()) break;
    if (line.starts_with("/")) p.addrs.push_back(line);
  }
  if (!p.addrs.empty() && p.id.empty()) p.id = p.addrs[0].substr(p.addrs[0].rfind('/') + 1);
  return p;
}

// The identity the key file holds (made if missing), as p2p-testnode prints it.
std::string KeyID(const ptest::NetNamespace& ns, const std::string& file) {
  auto out = ns.Exec({P2P_TESTNODE, "overlay", "--plane", "dp", "--key", file, "--print-id"});
  if (!out.ok() || !out->starts_with("peer ")) return "";
  // Cuts the identity out of the first line: in "peer XYZ" the line break is at offset 8, so 8 - 5
  // = 3 characters are taken from offset 5.
  return out->substr(5, out->find('\n') - 5);
}

// Builds a node of the given plane on loopback with a fresh identity, port 0 and no stream
// handlers. The plane is recognised by the address of its table, so callers must pass kDataPlane
// or kControlPlane themselves and not a copy. Creation runs inside the namespace so that the
// node's sockets belong to it; a failure comes back as null.
p2p::config::NodePtr LoopNode(const ptest::NetNamespace& ns, const PlaneTable& plane, util::WaitGroup& wg) {
  return ns.Run([&]() -> p2p::config::NodePtr {
    NodeParams params = &plane == &dataplane::overlay::kDataPlane
                        ? dataplane::overlay::NodeParamsFor(wg, NewKey(), 0, nullptr, nullptr)
                        : controlplane::overlay::NodeParamsFor(NewKey(), 0, nullptr, nullptr);
    params.listenIP = [] { return std::string("127.0.0.1"); };
    auto n = CreateNode(plane, nullptr, params);
    return n.ok() ? *n : nullptr;
  });
}

// Every test here makes its own namespaces, so without the rights to do so SetUp skips it before
// the body runs.
class OverlayNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root and network namespaces";
  }
  ptest::TempRoot root_{"vantle-overlay-net"};
};

// Runs the same key and port twice in one namespace, before and after a default route exists, and
// compares the listen line printed. The route is the one thing that changes between the runs.
TEST_F(OverlayNetTest, ListensOnTheWANAddressOrTheWildcard) {
  ptest::NetNamespace wan("ovw"), far("ovf");
  ASSERT_TRUE(wan.ok() && far.ok());
  const std::string veth = ptest::UniqueName("ovv");
  ASSERT_TRUE(wan.Ip({"link", "add", veth, "type", "veth", "peer", "name", veth + "p", "netns", far.name()}).ok());
  ASSERT_TRUE(wan.Ip({"addr", "add", "10.77.0.2/24", "dev", veth}).ok());
  ASSERT_TRUE(wan.Ip({"link", "set", veth, "up"}).ok());
  ASSERT_TRUE(far.Ip({"addr", "add", "10.77.0.1/24", "dev", veth + "p"}).ok());
  ASSERT_TRUE(far.Ip({"link", "set", veth + "p", "up"}).ok());
  const std::string key = root_.path() + "/wan.key";
  const std::string port = std::to_string(FreePort(wan));
  auto listenLine = [&](const ptest::NetNamespace& ns) {
    // Each call starts a new process, so the listen address is worked out anew, and ends it before
    // returning, so the next call can bind the same port.
    ptest::NsChild node(ns, {P2P_TESTNODE, "overlay", "--plane", "cp", "--key", key, "--port", port});
    std::string line = node.WaitFor("listen /ip4/");
    node.Terminate();
    // Both outcomes must be first choices: the wildcard of the routeless case must not come from
    // the retry after a failed listen, which would print this warning.
    EXPECT_FALSE(node.Saw("retrying on the wildcard address")) << node.Output();
    return line;
  };

  // Without a default route: the wildcard, no warning.
  EXPECT_EQ(listenLine(wan), "listen /ip4/0.0.0.0/udp/" + port + "/quic-v1");
  // With one through the veth: its address.
  ASSERT_TRUE(wan.Ip({"route", "add", "default", "via", "10.77.0.1"}).ok());
  EXPECT_EQ(listenLine(wan), "listen /ip4/10.77.0.2/udp/" + port + "/quic-v1");
}

// Asks failing servers alone, then all servers together, then a server that holds a reservation.
// The first two parts show that connections opened for the question go away again, the last that
// an existing one is neither closed nor replaced.
TEST_F(OverlayNetTest, IdentificationAsksServersUntilOneAnswers) {
  ptest::NetNamespace ns("ovi");
  ASSERT_TRUE(ns.ok());
  // The mode names both the kind of answer and the key file, so each relay has its own identity
  // and stays a separate entry in the peer table.
  auto relay = [&](std::string mode, std::vector<std::string> listen) {
    std::vector<std::string> argv = {P2P_TESTNODE, "relay"};
    argv.insert(argv.end(), listen.begin(), listen.end());
    for (std::string a : std::vector<std::string>{"--key", root_.path() + "/" + mode + ".key", "--ident", mode}) {
      argv.push_back(a);
    }
    return Start(ns, argv, listen.size(), true);
  };
  const std::vector<std::string> quic = {"/ip4/127.0.0.1/udp/0/quic-v1"};
  Peer ok = relay("ok", quic), bad = relay("error", quic), garbage = relay("garbage", quic);
  // The TCP server answers as the good one does, but is never asked.
  Peer tcp = Start(ns, {P2P_TESTNODE, "relay", "/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/tcp/0", "--ident", "ok"},
                   2, false);
  for (const Peer* p : {&ok, &bad, &garbage, &tcp}) ASSERT_FALSE(p->addrs.empty()) << p->child->Output();

  util::WaitGroup wg;
  auto node = LoopNode(ns, dataplane::overlay::kDataPlane, wg);
  ASSERT_TRUE(node);
  // The exchange is run inside the namespace through the data plane's own wrapper, with no
  // context, so only the built-in limits apply.
  auto ask = [&](std::vector<std::string> servers) {
    return ns.Run([&] { return dataplane::overlay::GetPublicMultiAddress(nullptr, *node, servers); });
  };
  auto connected = [&](const Peer& p) {
    return node->Network()->Connectedness(p2p::peer::Decode(p.id).value()) ==
           p2p::network::Connectedness::Connected;
  };

  // Each server is asked alone, so one bad answer uses up the whole list and gives the general
  // error. The request line proves that the server really was asked and that the failure comes
  // from its reply.
  for (const Peer* p : {&bad, &garbage}) {
    auto got = ask(p->addrs);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "failed to get public multiaddress from relay peers");
    const std::string line = p->child->WaitFor("ident-request ");
    EXPECT_TRUE(line.starts_with(std::string("ident-request ") + kRequest + " conn ")) << line;
    // The node's view of the connection may lag behind the close, so the state is polled and not
    // read once.
    EXPECT_TRUE(Eventually([&] { return !connected(*p); })) << "the connection it opened stays";
  }
  auto viaTCP = ask(tcp.addrs);
  EXPECT_FALSE(viaTCP.ok());
  // Had it been asked, its line would be out before the answer came back.
  EXPECT_EQ(tcp.child->ReadLine(200ms), "");
  EXPECT_TRUE(Eventually([&] { return !connected(tcp); }));

  // Every server listed: the one that answers gives the address it sees.
  std::vector<std::string> all = bad.addrs;
  // Servers are asked in the order of their identities, which are fresh in each run, so the good
  // one may come first or last. The result must be the same either way.
  for (const Peer* p : {&garbage, &tcp, &ok}) all.insert(all.end(), p->addrs.begin(), p->addrs.end());
  auto got = ask(all);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::string own;
  for (const auto& m : node->Network()->ListenAddresses()) {
    // The suffix leaves out listen addresses of other kinds, such as the relay client's
    // "/p2p-circuit".
    if (m.String().ends_with("/quic-v1")) own = m.String();
  }
  // Nothing translates addresses on loopback, so the address seen by the server equals the listen
  // address, provided the dial leaves from the listening UDP port.
  EXPECT_EQ(*got, own);
  // Takes this request's line out of the child's output, so that the loop further down reads only
  // the lines of its own requests.
  EXPECT_TRUE(ok.child->WaitFor("ident-request ").starts_with(std::string("ident-request ") + kRequest));

  // A server that holds this node's reservation is asked over that connection, which stays.
  auto okInfo = p2p::peer::AddrInfoFromString(ok.addrs[0]).value();
  // Reserving leaves a direct connection to the relay open, and that is the held state the next
  // questions are meant to find.
  auto res = ns.Run([&] {
    return p2p::circuitv2::client::Reserve(util::WithTimeout(nullptr, util::testutil::kSoonAfter).first,
                                           *node, okInfo);
  });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  const auto before = node->Network()->ConnsToPeer(okInfo.ID);
  ASSERT_EQ(before.size(), 1u);
  std::string relayConn;
  // Repeats the question because a connection that was closed and dialled again could still answer
  // every time; only its id would give that away. The id is checked on the node's side and in the
  // relay's printed line.
  for (int i = 0; i < 10; ++i) {
    auto again = ask(ok.addrs);
    ASSERT_TRUE(again.ok()) << i << ": " << again.error().Message();
    const auto conns = node->Network()->ConnsToPeer(okInfo.ID);
    ASSERT_EQ(conns.size(), 1u) << i;
    EXPECT_EQ(conns[0]->ID(), before[0]->ID()) << i;
    const std::string line = ok.child->WaitFor("ident-request ");
    const std::string conn = line.substr(line.rfind(' ') + 1);
    // The first round records what the relay calls the connection, the last word of its line, and
    // later rounds are held against it. The two ends are each compared with their own earlier
    // value, never with each other.
    if (i == 0) relayConn = conn;
    EXPECT_EQ(conn, relayConn) << line;
  }
  EXPECT_TRUE(node->Close().ok());
}

// The loop's passes, each waited for, on a clock the test moves.
class Passes {
 public:
  // Counts ended passes across two threads: the loop calls the hook, the test waits. The hook
  // keeps a pointer to this object, so the object must outlive the loop's thread.
  explicit Passes(util::ManualClock& clock) : clock_(clock) {}
  std::function<void()> Hook() {
    return [this] {
      std::lock_guard lk(mu_);
      ++done_;
      cv_.notify_all();
    };
  }
  // Waits for pass `n` (from 1) to end.
  bool WaitFor(int n) {
    std::unique_lock lk(mu_);
    // The test is "at least n", so a pass that ended before the wait began still counts. The limit
    // is real time, since the manual clock moves only when told to.
    return cv_.wait_until(lk, util::testutil::Soon() + 60s, [&] { return done_ >= n; });
  }
  int done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  // Moves the clock one period and waits for the pass it starts.
  bool Next() {
    // The target is read before the clock moves. Read afterwards, it could already include the new
    // pass, and the wait would then be for one that nobody starts.
    const int want = done() + 1;
    clock_.Advance(kBootstrapInterval);
    return WaitFor(want);
  }

 private:
  util::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

// Counts the lines that carry both the message and the peer. The log holds the identity in its
// short form, so the full text is shortened the same way before the search.
size_t LinesFor(const logger::LogLines& lines, std::string_view message, const std::string& id) {
  size_t n = 0;
  for (const auto& l : lines.Matching(message)) n += l.find("peer_id=" + util::ShortString(id)) != std::string::npos;
  return n;
}

// Drives the loop pass by pass with three peers: two that are up and one that comes up late. A
// message may appear only when a peer's outcome changes, however many passes repeat it.
TEST_F(OverlayNetTest, BootstrapLoopLogsEachChangeOnce) {
  ptest::NetNamespace ns("ovb");
  ASSERT_TRUE(ns.ok());
  const std::string keyC = root_.path() + "/c.key";
  // Makes the key file ahead of time, so the third peer's full address can be listed while nothing
  // listens there yet.
  const std::string idC = KeyID(ns, keyC);
  ASSERT_FALSE(idC.empty());
  const std::string addrC = fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", FreePort(ns));
  Peer a = Start(ns, {P2P_TESTNODE, "listen", "/ip4/127.0.0.1/udp/0/quic-v1"}, 1, false);
  Peer b = Start(ns, {P2P_TESTNODE, "listen", "/ip4/127.0.0.1/udp/0/quic-v1"}, 1, false);
  ASSERT_FALSE(a.addrs.empty() || b.addrs.empty());

  for (const PlaneTable* plane : {&dataplane::overlay::kDataPlane, &controlplane::overlay::kControlPlane}) {
    SCOPED_TRACE(plane->module);
    const bool dp = plane == &dataplane::overlay::kDataPlane;
    logger::LogLines lines;
    util::WaitGroup wg;
    auto node = LoopNode(ns, *plane, wg);
    ASSERT_TRUE(node);
    // The control plane passes over a peer it is connected to without a word.
    auto aInfo = p2p::peer::AddrInfoFromString(a.addrs[0]).value();
    // Connecting to the first peer beforehand separates the planes: the control plane must skip it
    // silently, while the data plane dials it in its first pass and logs one success.
    if (!dp) {
      ASSERT_TRUE(ns.Run([&] {
        return node->Connect(util::WithTimeout(nullptr, util::testutil::kSoonAfter).first, aInfo).ok();
      }));
    }
    util::ManualClock clock;
    util::TimerService timers(clock);
    Passes passes(clock);
    BootstrapOptions opts{GenUsableAddress({a.addrs[0], b.addrs[0], addrC + "/p2p/" + idC}), &timers, passes.Hook()};
    auto [ctx, cancel] = util::WithCancel(util::Background());
    util::WaitGroup loopWG;
    loopWG.Add(1);
    // The thread gets its own copy of the context but only references to the node, the timers and
    // the options, so it has to be joined before those go away.
    std::thread loop = ns.Spawn([&, ctx = ctx] { ConnectToBootstrapNodes(*plane, ctx, *node, loopWG, opts); });

    ASSERT_TRUE(passes.WaitFor(1));
    // Makes five passes with no change in any outcome, so a message logged on each pass would be
    // counted five times here.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(passes.Next());
    EXPECT_EQ(LinesFor(lines, "DialPeer connected successfully", a.id), dp ? 1u : 0u);
    EXPECT_EQ(LinesFor(lines, "DialPeer connected successfully", b.id), 1u);
    EXPECT_EQ(LinesFor(lines, "DialPeer failed", idC), 1u) << lines.Text();
    EXPECT_EQ(lines.Matching("Bootstrap node connection service started").size(), dp ? 0u : 1u);

    // The third peer comes up: one line, once its back-off has passed.
    auto c = std::make_unique<ptest::NsChild>(
        ns, std::vector<std::string>{P2P_TESTNODE, "listen", addrC, "--key", keyC});
    ASSERT_EQ(c->ReadLine(), addrC + "/p2p/" + idC);
    const auto deadline = util::testutil::Soon() + 60s;
    // A pass may still find the peer in back-off after the earlier failures, so the number of
    // passes needed is not fixed. Passes are driven until the line appears or the real-time limit
    // ends the wait.
    while (LinesFor(lines, "DialPeer connected successfully", idC) == 0 && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(passes.Next());
    }
    // Three more passes with the peer connected show that its success line is not repeated.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(passes.Next());
    EXPECT_EQ(LinesFor(lines, "DialPeer connected successfully", idC), 1u) << lines.Text();
    EXPECT_EQ(LinesFor(lines, "DialPeer failed", idC), 1u);

    // The context is the loop's way out. After the join the wait group must be back at zero, which
    // shows that the loop itself marked it done.
    cancel();
    loop.join();
    EXPECT_EQ(loopWG.Count(), 0);
    EXPECT_EQ(lines.Matching("Exiting connect to bootstrap nodes").size(), 1u);
    c->Terminate();
    EXPECT_TRUE(node->Close().ok());
  }
}

}  // namespace
}  // namespace vantle::overlay

namespace vantle::overlay {
namespace {

// Runs a whole plane as a child process and follows it by its printed lines: identity, hub
// address, then one link line for each state of the neighbour. WaitFor moves through the output,
// so the order of the checks is the order expected of the plane.
TEST_F(OverlayNetTest, StandInPlaneFollowsItsNeighbourAndServesTheHub) {
  ptest::NetNamespace ns("ovs");
  ASSERT_TRUE(ns.ok());
  const std::string keyN = root_.path() + "/n.key";
  const std::string idN = KeyID(ns, keyN);
  // The plane is told the neighbour's identity when it starts, so the key must exist before the
  // neighbour ever runs.
  ASSERT_FALSE(idN.empty());
  const std::string port = std::to_string(FreePort(ns)), hub = std::to_string(FreePort(ns));
  ptest::NsChild plane(ns, {P2P_TESTNODE, "overlay", "--plane", "dp", "--key", root_.path() + "/dp.key", "--port",
                            port, "--neighbor", idN + "=100.64.0.9", "--hub-listen", "127.0.0.1:" + hub});
  const std::string id = plane.WaitFor("peer ").substr(5);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(plane.WaitFor("hub "), "hub ws://127.0.0.1:" + hub + "/");
  EXPECT_EQ(plane.WaitFor("link "), "link " + idN + " offline");

  // The neighbour connects and keeps the connection: direct; it goes: offline.
  auto n = std::make_unique<ptest::NsChild>(
      ns, std::vector<std::string>{P2P_TESTNODE, "listen", "/ip4/127.0.0.1/udp/0/quic-v1", "--key", keyN, "--connect",
                                   "/ip4/127.0.0.1/udp/" + port + "/quic-v1/p2p/" + id});
  EXPECT_EQ(plane.WaitFor("link "), "link " + idN + " direct") << plane.Output();
  n->Terminate();
  EXPECT_EQ(plane.WaitFor("link "), "link " + idN + " offline") << plane.Output();

  // The hub takes WebSocket clients.
  ptest::NsChild tail(ns, {P2P_TESTNODE, "ws-tail", "ws://127.0.0.1:" + hub + "/"});
  ASSERT_TRUE(tail.ok());
  // The client is still running at this point, so the plane has to end with status 0 while it may
  // hold an open WebSocket.
  EXPECT_EQ(plane.Terminate(), 0);
}

}  // namespace
}  // namespace vantle::overlay

namespace vantle::overlay {
namespace {

// A UDP socket on the namespace's loopback that never answers: a dial to it lasts
// until the swarm gives up on it.
struct Silent {
  // Kept open for the whole test: it holds the port and queues the datagrams that FirstToHear
  // polls for.
  util::UniqueFd fd;
  int port = 0;
  std::string id;
};

Silent MakeSilent(const ptest::NetNamespace& ns) {
  Silent s;
  s.fd = ns.Run([] {
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Only the creation needs the namespace. A socket stays in the one it was made in, so its port
    // can be read from outside.
    return fd;
  });
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  s.port = ntohs(a.sin_port);
  // A real identity is needed for the address to parse as a peer's; the private key is dropped, as
  // nobody will ever answer with it.
  auto kp = p2p::crypto::GenerateEd25519Key().value();
  s.id = p2p::peer::IDFromPrivateKey(*kp.priv).value().String();
  return s;
}

// Waits until one of the sockets has a datagram; its index, or -1.
int FirstToHear(const std::vector<const Silent*>& socks,
                std::chrono::milliseconds within = util::testutil::kSoonAfter + 60s) {
  std::vector<pollfd> ps;
  for (const auto* s : socks) ps.push_back({s->fd.get(), POLLIN, 0});
  const int ms = int(within.count());
  // A timeout and a failed poll both give -1. When several sockets are readable the lowest index
  // wins.
  if (::poll(ps.data(), ps.size(), ms) <= 0) return -1;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].revents & POLLIN) return int(i);
  }
  return -1;
}

// Tells parallel from serial dialling by when the second silent peer hears its first datagram
// compared with the first failure line. The manual clock is never moved, so only the pass run at
// once takes part.
TEST_F(OverlayNetTest, DataPlaneDialsItsBootstrapPeersAtOnceControlPlaneInTurn) {
  ptest::NetNamespace ns("ovp");
  ASSERT_TRUE(ns.ok());
  for (const PlaneTable* plane : {&dataplane::overlay::kDataPlane, &controlplane::overlay::kControlPlane}) {
    SCOPED_TRACE(plane->module);
    Silent s1 = MakeSilent(ns), s2 = MakeSilent(ns);
    logger::LogLines lines;
    util::WaitGroup wg;
    auto node = LoopNode(ns, *plane, wg);
    ASSERT_TRUE(node);
    util::ManualClock clock;
    util::TimerService timers(clock);
    auto addr = [](const Silent& s) { return fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1/p2p/{}", s.port, s.id); };
    BootstrapOptions opts{GenUsableAddress({addr(s1), addr(s2)}), &timers, nullptr};
    auto [ctx, cancel] = util::WithCancel(util::Background());
    util::WaitGroup loopWG;
    loopWG.Add(1);
    std::thread loop = ns.Spawn([&, ctx = ctx] { ConnectToBootstrapNodes(*plane, ctx, *node, loopWG, opts); });

    const int first = FirstToHear({&s1, &s2});
    ASSERT_NE(first, -1);
    // Datagrams are never read, so the first socket stays readable; from here on only the other
    // one may be polled.
    const Silent& other = first == 0 ? s2 : s1;
    if (plane == &dataplane::overlay::kDataPlane) {
      // Both dials are out before either has failed.
      ASSERT_EQ(FirstToHear({&other}), 0);
      // A silent peer holds its dial until a time limit, so with no failure logged yet both dials
      // must be running at the same time.
      EXPECT_TRUE(lines.Matching("DialPeer failed").empty()) << lines.Text();
    } else {
      // The second dial starts only once the first has failed.
      ASSERT_EQ(FirstToHear({&other}), 0);
      // Exactly one failure line means that the first dial was over, and logged, before the second
      // sent anything.
      EXPECT_EQ(lines.Matching("DialPeer failed").size(), 1u) << lines.Text();
    }
    cancel();
    loop.join();
    EXPECT_TRUE(node->Close().ok());
  }
}

}  // namespace
}  // namespace vantle::overlay
