// The discovery service over a responder of the test's, which records what is
// registered and lets the test hand in browse results.
#include "p2pstack/p2p/discovery/mdns/mdns.h"

#include <gtest/gtest.h>

#include <mutex>

#include "util/chan.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/network/errors.h"
#include "p2pstack/multiaddr/net/interfaces.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/testing/fake_network.h"

namespace p2p::mdns {
namespace {

namespace util = vantle::util;
using util::testutil::Soon;

// The service compares identifiers to skip itself, so this one must differ from the two peers
// below.
const std::string kSelf = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
const std::string kPeerA = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
const std::string kPeerB = "QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb";

multiaddr::Multiaddr MA(const std::string& s) { return multiaddr::NewMultiaddr(s).value(); }

// Only what the service asks of a host: its identifier and its network.
class TestHost final : public host::Host {
 public:
  TestHost(peer::ID id, std::vector<std::string> listen)
      : id_(std::move(id)), net_(std::make_shared<testing::FakeNetwork>(id_)) {
    // The addresses go to the fake network because the service reads them from there; Addrs()
    // below can stay empty.
    std::vector<multiaddr::Multiaddr> addrs;
    for (const auto& a : listen) addrs.push_back(MA(a));
    (void)net_->Listen(addrs);
  }
  std::vector<multiaddr::Multiaddr> Addrs() override { return {}; }
  util::Status Close() override { return {}; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() override { return nullptr; }
  util::Status Connect(const util::ContextPtr&, const peer::AddrInfo&) override { return network::ErrNoUsableConn; }
  std::shared_ptr<event::Bus> EventBus() override { return nullptr; }
  peer::ID ID() const override { return id_; }
  std::shared_ptr<host::ProtocolSwitch> Mux() override { return nullptr; }
  std::shared_ptr<network::Network> Network() override { return net_; }
  util::Result<std::shared_ptr<network::Stream>> NewStream(const util::ContextPtr&, const peer::ID&,
                                                           std::span<const host::ProtocolID>) override {
    return network::ErrNoUsableConn;
  }
  std::shared_ptr<peerstore::Peerstore> Peerstore() override { return nullptr; }
  void RemoveStreamHandler(const host::ProtocolID&) override {}
  void SetStreamHandler(const host::ProtocolID&, network::StreamHandler) override {}
  void SetStreamHandlerMatch(const host::ProtocolID&, host::MatchFunc, network::StreamHandler) override {}

 private:
  // Declared before net_, whose initializer reads it.
  peer::ID id_;
  std::shared_ptr<testing::FakeNetwork> net_;
};

// Stands in for the network: Register and Browse store their arguments for the tests to read, and
// Found plays the part of an answer arriving from another node.
class RecordingResponder final : public Responder {
 public:
  struct Reg final : Registration {
    // A plain pointer is enough, since both the fixture and the service hold the responder while a
    // registration exists.
    explicit Reg(RecordingResponder* r) : r_(r) {}
    // Counted in an atomic, so Shutdown needs no lock.
    void Shutdown() override { r_->shutdowns++; }
    RecordingResponder* r_;
  };

  util::Result<std::unique_ptr<Registration>> Register(const ServiceInstance& inst) override {
    std::lock_guard lk(mu);
    registered.push_back(inst);
    return std::unique_ptr<Registration>(std::make_unique<Reg>(this));
  }
  void Browse(const util::ContextPtr& ctx, const std::string& service, const std::string& domain,
              std::shared_ptr<EntryQueue> out, std::function<void(util::Status)> done) override {
    std::lock_guard lk(mu);
    browsed = service + "." + domain;
    entries = out;
    // Cancelling the context is how the service stops a browse. Closing the queue ends its entry
    // loop and calling done ends the browse; if either were left out, Close would wait forever.
    ctx->AfterDone([out, done = std::move(done)] {
      out->Close();
      done({});
    }).Release();
  }
  // Needs a successful Start first, because entries is null until Browse has been called.
  void Found(std::vector<std::string> txt) {
    ServiceEntry e;
    e.txt = std::move(txt);
    std::lock_guard lk(mu);
    ASSERT_TRUE(entries->TrySend(std::move(e)));
  }

  std::mutex mu;
  std::vector<ServiceInstance> registered;
  std::string browsed;
  // Null until the first browse, which lets a test check that none took place; kept afterwards so
  // that a test can see the queue closed.
  std::shared_ptr<EntryQueue> entries;
  std::atomic<int> shutdowns{0};
};

struct Found final : Notifee {
  void HandlePeerFound(peer::AddrInfo pi) override { (void)peers.Send(std::move(pi)); }
  // Has room for far more peers than a test produces, so sending does not hold up the pool's
  // single thread.
  util::Chan<peer::AddrInfo> peers{100};
};

class MdnsServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> Make(std::vector<std::string> listen, std::string service = "_vantleagent-vpn._udp") {
    Options o;
    // Supplying the responder keeps Start from creating a real one, so these tests open no
    // multicast sockets.
    o.responder = responder_;
    o.pool = &pool_;
    return NewMdnsService(std::make_shared<TestHost>(peer::Decode(kSelf).value(), std::move(listen)),
                          std::move(service), found_, o);
  }

  std::shared_ptr<RecordingResponder> responder_ = std::make_shared<RecordingResponder>();
  std::shared_ptr<Found> found_ = std::make_shared<Found>();
  // One thread: notifications run in the order the entries were taken.
  util::BlockingPool pool_{util::BlockingPoolOptions{.max_threads = 1}};
};

TEST_F(MdnsServiceTest, AnnouncesTheDialableAddressesUnderARandomName) {
  auto s = Make({"/ip4/10.0.0.1/udp/4001/quic-v1", "/ip6/fd00::1/tcp/4002", "/p2p-circuit", "/memory/7",
                 "/dns4/example.com/tcp/1", "/ip4/10.0.0.2", "/ip6/fd00::2/udp/9/quic-v1",
                 "/ip4/10.0.0.3/tcp/80/http-path/" + std::string(250, 'p')});  // too long for a TXT string
  ASSERT_TRUE(s->Start().ok());
  ASSERT_EQ(responder_->registered.size(), 1u);
  const auto& r = responder_->registered[0];
  EXPECT_EQ(r.instance, s->PeerName());
  EXPECT_EQ(r.host, s->PeerName());
  EXPECT_EQ(r.service, "_vantleagent-vpn._udp");
  EXPECT_EQ(r.domain, "local");
  // The port is the fixed placeholder and does not follow the listen addresses, one of which uses
  // 4002.
  EXPECT_EQ(r.port, 4001);
  EXPECT_EQ(r.txt, (std::vector<std::string>{"dnsaddr=/ip4/10.0.0.1/udp/4001/quic-v1/p2p/" + kSelf,
                                             "dnsaddr=/ip6/fd00::1/tcp/4002/p2p/" + kSelf,
                                             "dnsaddr=/ip6/fd00::2/udp/9/quic-v1/p2p/" + kSelf}));
  ASSERT_EQ(r.ips.size(), 2u);
  EXPECT_EQ(r.ips[0].String(), "10.0.0.1");
  EXPECT_EQ(r.ips[1].String(), "fd00::1");
  EXPECT_EQ(responder_->browsed, "_vantleagent-vpn._udp.local");
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(responder_->shutdowns, 1);
  // The queue is closed by the cancelled context, so this shows that Close reached the browse and
  // did not merely withdraw the announcement.
  EXPECT_TRUE(responder_->entries->Closed());
}

TEST_F(MdnsServiceTest, AnEmptyServiceNameMeansP2PUdp) {
  auto s = Make({"/ip4/10.0.0.1/udp/1/quic-v1"}, "");
  // The default is applied in the constructor, so it is visible before Start.
  EXPECT_EQ(s->ServiceType(), "_p2p._udp");
  ASSERT_TRUE(s->Start().ok());
  EXPECT_EQ(responder_->registered.at(0).service, "_p2p._udp");
  EXPECT_EQ(responder_->browsed, "_p2p._udp.local");
  EXPECT_TRUE(s->Close().ok());
}

TEST_F(MdnsServiceTest, PeerNamesHave32To63CharactersOfTheAlphabet) {
  // Both start outside the allowed range, 32 to 63, on the side that makes the first name replace
  // them.
  std::size_t shortest = 64, longest = 0;
  for (int i = 0; i < 300; ++i) {
    // The name is copied, because PeerName returns a reference into a service that is gone at the
    // end of this statement. No listen address is needed, as the name is drawn at construction.
    auto name = Make({})->PeerName();
    shortest = std::min(shortest, name.size());
    longest = std::max(longest, name.size());
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << name;
  }
  EXPECT_GE(shortest, 32u);
  EXPECT_LE(longest, 63u);
  // With 32 possible lengths, 300 draws all giving the same one is too unlikely to matter.
  EXPECT_LT(shortest, longest);  // the length is drawn too
}

TEST_F(MdnsServiceTest, NoAddressToAnnounceFailsAndStartsNothing) {
  // The first list is empty; the second has addresses but no IP among them. Both must end in the
  // same error.
  for (const auto& listen : std::vector<std::vector<std::string>>{{}, {"/memory/1", "/p2p-circuit"}}) {
    auto s = Make(listen);
    auto st = s->Start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "didn't find any IP addresses");
    EXPECT_TRUE(responder_->registered.empty());
    EXPECT_EQ(responder_->entries, nullptr);  // never browsed
    // Close waits on a group that Start never added to, so it must return at once; the one-second
    // bound catches a wait for tasks that do not exist.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->Close().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  }
  // Never started at all.
  EXPECT_TRUE(Make({"/ip4/10.0.0.1/udp/1/quic-v1"})->Close().ok());
  // Covers all three services above: without a registration there is nothing for Close to shut
  // down.
  EXPECT_EQ(responder_->shutdowns, 0);
}

// The five entries give 0, 1, 0, 2 and 1 notifications, which makes the four expected below.
// Entries are handled in order and the pool has one thread, so a notification wrongly sent for the
// first or third entry would show up as a mismatch in the list.
TEST_F(MdnsServiceTest, TurnsFoundEntriesIntoOneNotificationPerOtherPeer) {
  auto s = Make({"/ip4/10.0.0.1/udp/1/quic-v1"});
  ASSERT_TRUE(s->Start().ok());
  const std::string a = "/ip4/10.0.0.2/udp/5/quic-v1", b = "/ip4/10.0.0.3/tcp/6";
  responder_->Found({"dnsaddr=/ip4/10.0.0.1/udp/1/quic-v1/p2p/" + kSelf});                  // ourselves
  responder_->Found({"nodnsaddr", "dnsaddr=/nonsense", "dnsaddr=" + a + "/p2p/" + kPeerA});  // bad ones skipped
  // The second string parses as an address but names no peer, so the entry is dropped whole and
  // its good first string brings no notification.
  responder_->Found({"dnsaddr=" + a + "/p2p/" + kPeerA, "dnsaddr=" + b});                    // one without /p2p/
  responder_->Found({"dnsaddr=" + a + "/p2p/" + kPeerA, "dnsaddr=" + b + "/p2p/" + kPeerB});  // two peers
  responder_->Found({"dnsaddr=" + b + "/p2p/" + kPeerB});                                     // the last one

  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (int i = 0; i < 4; ++i) {
    // Notifications arrive from the pool thread, so each is awaited with a deadline and a missing
    // one fails the test instead of hanging it.
    auto pi = found_->peers.Recv(Soon());
    ASSERT_TRUE(pi.ok()) << "notification " << i;
    std::vector<std::string> addrs;
    for (const auto& m : pi->Addrs) addrs.push_back(m.String());
    got.emplace_back(pi->ID.String(), addrs);
  }
  using Want = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(got, (Want{{kPeerA, {a}}, {kPeerA, {a}}, {kPeerB, {b}}, {kPeerB, {b}}}));
  EXPECT_TRUE(s->Close().ok());
  // Close has waited for the entry loop, so no further entry can be handled by the time this looks
  // for a fifth notification.
  EXPECT_FALSE(found_->peers.TryRecv().has_value());
}

// A real node listening on the unspecified address: one string per interface
// address, each ending in the node's own "/p2p/" component.
TEST(MdnsServiceNode, AnnouncesEveryInterfaceAddressOfAnUnspecifiedListener) {
  basichost::testing::NodeOptions o;
  o.kind = basichost::testing::Kind::QUIC;
  auto node = basichost::testing::NewNode(std::move(o));
  ASSERT_TRUE(node.ok()) << node.error().Message();
  // Port 0 lets the system pick a free one, so the checks below match the start and the end of
  // each string and leave the port out.
  ASSERT_TRUE((*node)->Listen("/ip4/0.0.0.0/udp/0/quic-v1").ok());
  auto responder = std::make_shared<RecordingResponder>();
  Options opts;
  opts.responder = responder;
  auto s = NewMdnsService((*node)->host, "", std::make_shared<Found>(), opts);
  ASSERT_TRUE(s->Start().ok());
  // A reference into the recorded instance, valid because nothing else is registered in this test.
  const auto& txt = responder->registered.at(0).txt;

  auto ifaces = manet::InterfaceMultiaddrs();
  ASSERT_TRUE(ifaces.ok());
  std::size_t v4 = 0;
  // Adds one for each IPv4 address. The listener is IPv4, so the machine's IPv6 addresses must not
  // be announced and are not counted.
  for (const auto& m : *ifaces) v4 += m.First()->Code() == multiaddr::P_IP4;
  EXPECT_EQ(txt.size(), v4);
  for (const auto& t : txt) {
    EXPECT_TRUE(t.starts_with("dnsaddr=/ip4/")) << t;
    // The unspecified address itself must have been replaced, since no other node could dial it.
    EXPECT_EQ(t.find("0.0.0.0"), std::string::npos) << t;
    EXPECT_TRUE(t.ends_with("/quic-v1/p2p/" + (*node)->id.String())) << t;
  }
  // Closed before the node goes out of scope, because the service still holds its host.
  EXPECT_TRUE(s->Close().ok());
}

}  // namespace
}  // namespace p2p::mdns
