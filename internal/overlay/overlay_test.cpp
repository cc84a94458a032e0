// The overlay node on loopback: the settings it is built with, the WAN fallback, the
// planes' handlers and address filters, and the address helpers.
#include "internal/overlay/overlay.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/controller/controlPlane/p2p/node.h"
#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/dataPlane/p2p/tracer.h"
#include "internal/logger/log_lines_testing.h"
#include "internal/network/free_port.h"
#include "internal/p2pguard/p2pguard.h"
#include "platform/dns_resolver.h"
#include "platform/paths.h"
#include "platform/testing/dnsmasq.h"
#include "platform/testing/temp_root.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/rcmgr.h"
#include "p2pstack/core/transport/transport.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"
#include "p2pstack/p2p/security/noise/noise.h"
#include "p2pstack/p2p/security/tls/transport.h"
#include "p2pstack/p2p/transport/quic/transport.h"
#include "util/file.h"
#include "util/testing/test_deadline.h"

namespace vantle::overlay {
namespace {

namespace cfg = p2p::config;
namespace ma = p2p::multiaddr;
using namespace std::chrono_literals;
using util::testutil::Eventually;

// A new identity for each call, as the raw bytes of the marshalled private key, which is the form
// node parameters take.
std::string NewKey() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  auto raw = p2p::crypto::MarshalPrivateKey(*kp.value().priv);
  return std::string(raw->begin(), raw->end());
}

// For literals that are known to parse, since the result is taken without a check.
ma::Multiaddr MA(std::string_view s) { return ma::NewMultiaddr(s).value(); }

std::vector<std::string> Texts(const std::vector<ma::Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.String());
  return out;
}

// Picks a port without holding it, so it should be used soon after.
int FreeUDPPort() { return network::RandomPort("udp").value(); }

class OverlayTest : public ::testing::Test {
 protected:
  platform::testing::TempRoot root_{"vantle-overlay"};
};

// Applies the options to a bare configuration and inspects its fields, so each setting is checked
// without building a node or opening a socket.
TEST_F(OverlayTest, OptionsSetEveryRowOfTheNodeConfiguration) {
  const std::string keyText = NewKey();
  auto key = p2p::crypto::UnmarshalPrivateKey(
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size()))
                 .value();
  // Wraps the process-wide guard in a pointer that owns nothing: the aliasing constructor gets an
  // empty owner, so dropping the last copy does not delete the guard.
  auto gater = std::shared_ptr<p2p::connmgr::ConnectionGater>(std::shared_ptr<void>{}, &p2pguard::Default());
  NodeParams params;
  params.tracer = std::make_shared<dataplane::overlay::HolePunchTracer>();
  params.addrsFilter = [](std::vector<ma::Multiaddr> a) { return a; };
  params.gater = gater;
  const auto opts = NodeOptions(key, "198.51.100.4", 4242, params);
  // 14 + 1 + 1 = 16. The count catches an option added or lost that no row below looks at.
  ASSERT_EQ(opts.size(), 16u);  // fourteen rows, the sequence file, the defaults

  cfg::Config c;
  ASSERT_TRUE(c.Apply(opts).ok());
  // A row number with a check that is run later, so that a failure names the setting it belongs
  // to.
  struct Row {
    int n;
    std::function<bool()> holds;
  };
  const Row rows[] = {
      {1, [&] { return c.ResourceManager == p2p::network::NullResourceManager::Get(); }},
      {2, [&] { return Texts(c.ListenAddrs) == std::vector<std::string>{"/ip4/198.51.100.4/udp/4242/quic-v1"}; }},
      {3, [&] { return c.PeerKey == key; }},
      {4, [&] { return c.SecurityTransports.size() == 1 && c.SecurityTransports[0].ID == "/tls/1.0.0"; }},
      {5, [&] { return c.Muxers.size() == 1 && c.Muxers[0].ID == "/yamux/1.0.0"; }},
      {6, [&] { return c.QUICDatagramsEnabled; }},
      {7, [&] { return bool(c.NATManager); }},
      {8, [&] { return c.AutoNATConfig.EnableService; }},
      {9, [&] { return c.EnableHolePunching && c.HolePunchingOptions.size() == 1; }},
      {10, [&] { return c.DialTimeout == util::Duration(15s); }},
      {11, [&] { return c.Relay; }},
      {12, [&] { return c.ConnectionGater == gater; }},
      {13,
       [&] {
         auto& u = c.UDPBlackHoleSuccessCounter;
         // With a minimum of 0 successes no count can fall below the threshold, so failed UDP
         // dials alone never mark UDP as blocked.
         return c.CustomUDPBlackHoleSuccessCounter && u && u->N == 1 && u->MinSuccesses == 0 && u->Name == "UDP";
       }},
      {14, [&] { return bool(c.AddrsFactory); }},
      // The defaults fill the rest: transports, peer store, connection manager.
      {15, [&] { return !c.Transports.empty() && c.Peerstore && c.ConnManager && !c.EnableAutoRelay; }},
  };
  // EXPECT lets the loop go on, so one run reports every setting that does not hold.
  for (const auto& r : rows) EXPECT_TRUE(r.holds()) << "row " << r.n;

  // One sequence file per identity, in a private directory of the support directory.
  auto id = p2p::peer::IDFromPrivateKey(*key).value();
  // The file name is the identity itself, so two keys used on one machine never share a sequence
  // floor.
  EXPECT_EQ(c.SeqFloorFile, platform::SupportDir() + "seq/" + id.String());
  struct stat st {};
  ASSERT_EQ(::stat((platform::SupportDir() + "seq").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Gives the node a listen address that cannot be bound and follows the second attempt through the
// log, the real listen addresses and the process-wide punch timeout.
TEST_F(OverlayTest, UnbindableWANAddressWarnsOnceAndListensOnTheWildcard) {
  logger::LogLines lines;
  util::WaitGroup wg;
  const int port = FreeUDPPort();
  auto params = dataplane::overlay::NodeParamsFor(wg, NewKey(), port, nullptr, nullptr);
  // The address comes from a range reserved for documentation, so the bind fails and the retry on
  // the wildcard is what brings the node up.
  params.listenIP = [] { return std::string("192.0.2.1"); };  // on no interface here
  auto node = CreateNode(dataplane::overlay::kDataPlane, nullptr, params);
  ASSERT_TRUE(node.ok()) << node.error().Message();
  const auto warned = lines.Matching("failed to listen on the WAN address, retrying on the wildcard address");
  // One line, not one for each attempt: the second attempt succeeds and has nothing to report.
  ASSERT_EQ(warned.size(), 1u) << lines.Text();
  EXPECT_NE(warned[0].find("addr=192.0.2.1"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("module=dataplane"), std::string::npos) << warned[0];
  auto listening = Texts((*node)->Network()->ListenAddresses());
  std::erase(listening, "/p2p-circuit");  // the relay client's
  // The retry must keep the configured port and change only the address.
  EXPECT_EQ(listening, std::vector<std::string>{fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", port)});
  // This value belongs to the process and not to the node; building the node is what set it to
  // kPunchAttemptTimeout.
  EXPECT_EQ(p2p::libp2pquic::PunchAttemptTimeout.load(), std::chrono::nanoseconds(10s));
  EXPECT_TRUE((*node)->Close().ok());

  // A key that does not decode builds nothing.
  auto bad = dataplane::overlay::CreateNode(nullptr, wg, "not a key", port, nullptr, nullptr, "high_throughput");
  // The text is no key protobuf, so creation must stop with an error at the decoding, before any
  // address is tried.
  EXPECT_FALSE(bad.ok());
}

// A peer on loopback speaking over TCP with one security protocol.
cfg::NodePtr TCPPeer(bool noise) {
  // Port 0 lets the kernel choose, so several such peers can run side by side. Naming one security
  // option leaves the peer with that protocol alone.
  std::vector<cfg::Option> opts = {cfg::ListenAddrStrings({"/ip4/127.0.0.1/tcp/0"})};
  if (noise) {
    opts.push_back(cfg::SecurityOption(std::string(p2p::noise::ID), cfg::NoiseSecurity()));
  } else {
    opts.push_back(cfg::SecurityOption(std::string(p2p::libp2ptls::kID), cfg::TLSSecurity()));
  }
  return cfg::New(opts).value();
}

util::Status Dial(p2p::host::Host& from, p2p::host::Host& to, std::string_view suffix) {
  p2p::peer::AddrInfo target{to.ID(), {}};
  for (const auto& m : to.Network()->ListenAddresses()) {
    // An empty suffix matches every address, so TCP peers are dialled at all they listen on, while
    // "/quic-v1" also filters out entries such as "/p2p-circuit".
    if (m.String().ends_with(suffix)) target.Addrs.push_back(m);
  }
  auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
  return from.Connect(ctx, target);
}

// Opens a stream for `proto` from `from` to the node and closes it once written.
bool Ask(p2p::host::Host& from, const p2p::peer::ID& to, std::string_view proto) {
  const p2p::network::ProtocolID p(proto);
  auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
  auto s = from.NewStream(ctx, to, std::span<const p2p::network::ProtocolID>(&p, 1));
  // The result tells only whether a stream for the protocol could be opened. False is how the
  // tests see that the other side does not serve it; a failed write or close is not reported.
  if (!s.ok()) return false;
  const uint8_t one[] = {1};
  (void)(*s)->Write(one);
  (void)(*s)->Close();
  return true;
}

// Takes one node of each plane through real connections: the security protocols it accepts over
// TCP, datagrams over QUIC, and which stream protocols each plane answers. The negative checks
// matter as much as the positive ones, as they keep the planes from serving each other's traffic.
TEST_F(OverlayTest, NodeSpeaksTLSOnlyCarriesDatagramsAndServesEachPlanesHandlers) {
  util::WaitGroup wg;
  std::atomic<int> dpRuns{0};
  auto loop = [] { return std::string("127.0.0.1"); };
  // The handler only counts and closes, so a run is over quickly and the wait group can drain.
  auto dparams = dataplane::overlay::NodeParamsFor(
      wg, NewKey(), FreeUDPPort(), [&](std::shared_ptr<p2p::network::Stream> s) { ++dpRuns; (void)s->Close(); },
      nullptr);
  dparams.listenIP = loop;
  auto dp = CreateNode(dataplane::overlay::kDataPlane, nullptr, dparams).value();

  // Over TCP only TLS is offered: a Noise-only peer cannot be reached, a TLS one can.
  auto noise = TCPPeer(true);
  auto tls = TCPPeer(false);
  // The two ends have no security protocol in common, so the handshake cannot finish. The TLS peer
  // on the next line differs in that one point and rules out other causes.
  EXPECT_FALSE(Dial(*dp, *noise, "").ok());
  EXPECT_TRUE(Dial(*dp, *tls, "").ok());

  // QUIC carries datagrams both ways.
  auto peer = cfg::New({cfg::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"}), cfg::EnableQUICDatagrams()}).value();
  ASSERT_TRUE(Dial(*peer, *dp, "/quic-v1").ok());
  // This peer has dialled only the node, and only at QUIC addresses, so its first connection is
  // the one wanted. The cast gives null for a connection type without datagram support.
  auto out = std::dynamic_pointer_cast<p2p::transport::DatagramCapableConn>(peer->Network()->ConnsToPeer(dp->ID())[0]);
  ASSERT_TRUE(out);
  const uint8_t msg[] = {7, 7};
  ASSERT_TRUE(out->SendDatagram(msg).ok());
  // The dialling side can be ready before the accepting side has listed the connection, so the
  // list must be seen non-empty before its first entry is taken.
  ASSERT_TRUE(Eventually([&] { return !dp->Network()->ConnsToPeer(peer->ID()).empty(); }));
  auto in = std::dynamic_pointer_cast<p2p::transport::DatagramCapableConn>(dp->Network()->ConnsToPeer(peer->ID())[0]);
  ASSERT_TRUE(in);
  auto got = in->ReceiveDatagram(util::WithTimeout(nullptr, util::testutil::kSoonAfter).first);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);

  // The data plane's handler runs counted in the plane's wait group.
  ASSERT_TRUE(Ask(*peer, dp->ID(), dataplane::overlay::kPacketProtocol));
  ASSERT_TRUE(Eventually([&] { return dpRuns.load() == 1; }));
  // The count rises at the start of the handler, so the wait group is what shows that the run has
  // also ended.
  ASSERT_TRUE(wg.Wait(util::testutil::Soon()));
  // The same peer has just opened a data plane stream here, so a refusal can only concern the
  // protocol name.
  EXPECT_FALSE(Ask(*peer, dp->ID(), controlplane::overlay::kPacketProtocol));

  // The control plane serves its packet and leave protocols.
  std::atomic<int> cpRuns{0}, leaves{0};
  // Unlike the data plane's, these parameters take two handlers, one for packets and one for leave
  // messages; separate counters show that each protocol reaches its own.
  auto cparams = controlplane::overlay::NodeParamsFor(
      NewKey(), FreeUDPPort(), [&](std::shared_ptr<p2p::network::Stream> s) { ++cpRuns; (void)s->Close(); },
      [&](std::shared_ptr<p2p::network::Stream> s) { ++leaves; (void)s->Close(); });
  cparams.listenIP = loop;
  auto cp = CreateNode(controlplane::overlay::kControlPlane, nullptr, cparams).value();
  ASSERT_TRUE(Dial(*peer, *cp, "/quic-v1").ok());
  ASSERT_TRUE(Ask(*peer, cp->ID(), controlplane::overlay::kPacketProtocol));
  ASSERT_TRUE(Ask(*peer, cp->ID(), controlplane::overlay::kLeaveProtocol));
  ASSERT_TRUE(Eventually([&] { return cpRuns.load() == 1 && leaves.load() == 1; }));
  EXPECT_FALSE(Ask(*peer, cp->ID(), dataplane::overlay::kPacketProtocol));

  for (auto* n : {&dp, &cp, &peer, &noise, &tls}) EXPECT_TRUE((*n)->Close().ok());
}

// Feeds four fixed addresses through both planes' filters while the tunnel text changes. The
// guard's part drops the second address in every case; the data plane also drops the address that
// equals its own tunnel address.
TEST_F(OverlayTest, AdvertisedAddressesFollowTheTunnelAndTheGuard) {
  // The guard sees the tunnel's prefix routed through dp-tun0.
  p2pguard::Registry reg;
  ASSERT_TRUE(reg.Register("dp-tun0", {"100.64.0.0/10"}).ok());
  p2pguard::Guard guard(reg, [](const platform::IPAddr& ip) -> util::Result<std::string> {
    return ip.String() == "100.64.0.9" ? "dp-tun0" : "eth0";
  });
  auto tunnel = std::make_shared<dataplane::overlay::TunnelAddress>();
  auto dp = dataplane::overlay::AddrsFilter(guard, tunnel);
  auto cp = controlplane::overlay::AddrsFilter(guard);
  const std::vector<ma::Multiaddr> addrs = {
      MA("/ip4/100.64.0.7/udp/4242/quic-v1"), MA("/ip4/100.64.0.9/udp/4242/quic-v1"),
      MA("/ip4/192.168.1.5/udp/4242/quic-v1"), MA("/dns4/example.com/udp/4242/quic-v1")};
  const std::vector<std::string> all = Texts(addrs);
  const std::vector<std::string> noTunnel = {all[0], all[2], all[3]};
  struct Case {
    std::string tunnel;
    std::vector<std::string> dpKeeps;
  };
  const Case cases[] = {
      {"100.64.0.7/10", {all[2], all[3]}},
      {"100.64.0.71/10", noTunnel},  // a longer address that only starts the same
      {"100.64.0.7", {all[2], all[3]}},
      {"", noTunnel},
      {"garbage", noTunnel},
  };
  for (const auto& c : cases) {
    tunnel->Set(c.tunnel);  // read anew on every computation
    EXPECT_EQ(Texts(dp(addrs)), c.dpKeeps) << c.tunnel;
    // The control plane's filter is not given the tunnel address, so its result is the same in
    // every case.
    EXPECT_EQ(Texts(cp(addrs)), noTunnel) << c.tunnel;
  }
}

// Checks the filter inside a running node. Its one listen address is loopback, so setting the
// tunnel text to that address leaves nothing to advertise, and changing the text must bring it
// back without a rebuild.
TEST_F(OverlayTest, HostAdvertisesByTheTunnelTextOfTheMoment) {
  util::WaitGroup wg;
  auto tunnel = std::make_shared<dataplane::overlay::TunnelAddress>();
  tunnel->Set("127.0.0.1/8");
  auto params = dataplane::overlay::NodeParamsFor(wg, NewKey(), FreeUDPPort(), nullptr, tunnel);
  params.listenIP = [] { return std::string("127.0.0.1"); };
  auto node = CreateNode(dataplane::overlay::kDataPlane, nullptr, params).value();
  EXPECT_TRUE(node->Addrs().empty()) << fmt::format("{}", fmt::join(Texts(node->Addrs()), " "));
  tunnel->Set("100.64.0.7/10");
  // The node may take a moment to work out its addresses again after the change, so the result is
  // polled.
  ASSERT_TRUE(Eventually([&] { return !node->Addrs().empty(); }));
  EXPECT_TRUE((*node).Close().ok());
}

TEST(AddressHelpers, GenUsableAddress) {
  // Two textual forms of a peer identity, so both are shown to parse and to serve as keys.
  const std::string a = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const std::string b = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
  const auto table = GenUsableAddress({
      "/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + a,
      "/ip4/1.2.3.4/udp/2",                       // no peer: skipped
      "/dns4/relay.example/udp/3/quic-v1/p2p/" + b,
      "not an address",                          // skipped
      "/ip4/5.6.7.8/tcp/4/p2p/" + a,
  });
  // Five texts give two entries: one names no peer, one does not parse, and two belong to the same
  // peer.
  ASSERT_EQ(table.size(), 2u);
  const auto& ea = table.at(p2p::peer::Decode(a).value());
  // The addresses keep the order of the list and lose their "/p2p/" part, since the identity is
  // already the key.
  EXPECT_EQ(Texts(ea.Addrs), (std::vector<std::string>{"/ip4/1.2.3.4/udp/1/quic-v1", "/ip4/5.6.7.8/tcp/4"}));
  EXPECT_EQ(Texts(table.at(p2p::peer::Decode(b).value()).Addrs),
            std::vector<std::string>{"/dns4/relay.example/udp/3/quic-v1"});
  EXPECT_TRUE(GenUsableAddress({}).empty());
}

// Mixes public and private addresses with names, to show that the class decides first and the text
// only within a class.
TEST(AddressHelpers, PublicFirstSortAndTCPByProtocol) {
  const std::vector<ma::Multiaddr> in = {MA("/ip4/192.168.1.5/udp/1/quic-v1"), MA("/ip4/8.8.8.8/udp/1/quic-v1"),
                                         MA("/ip4/1.1.1.1/udp/1/quic-v1"), MA("/dns4/relay.local/udp/1/quic-v1"),
                                         MA("/dns4/relay.example.com/udp/1/quic-v1")};
  const auto before = Texts(in);
  EXPECT_EQ(Texts(sortedMultiaddrsByPublicFirst(in)),
            (std::vector<std::string>{"/dns4/relay.example.com/udp/1/quic-v1", "/ip4/1.1.1.1/udp/1/quic-v1",
                                      "/ip4/8.8.8.8/udp/1/quic-v1", "/dns4/relay.local/udp/1/quic-v1",
                                      "/ip4/192.168.1.5/udp/1/quic-v1"}));
  EXPECT_EQ(Texts(in), before);  // the argument stays as it was

  // The letters "tcp" occur only in the host name here, so a search of the text would wrongly
  // match.
  EXPECT_FALSE(HasTCP(MA("/dns4/tcpgw.example/udp/1/quic-v1")));
  EXPECT_TRUE(HasTCP(MA("/ip4/1.2.3.4/tcp/4001")));
  EXPECT_TRUE(HasTCP(MA("/dns4/relay.example/tcp/443/wss")));
}

TEST(AddressHelpers, NameWithOnlyIPv6RecordsFailsToResolve) {
  if (!platform::testing::Dnsmasq::Available()) GTEST_SKIP() << "dnsmasq is not installed";
  platform::testing::Dnsmasq dns({.hosts = {{"six.test", "fd00::6"}, {"four.test", "192.0.2.44"}}, .txt = {}});
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  platform::DNSQueryOptions o;
  // Sends the queries to the local server started above, so the answers are fixed and no outside
  // name server is involved.
  o.servers = {dns.server()};

  auto six = dataplane::address::ResolveMultiaddrObjToIP(MA("/dns4/six.test/udp/1/quic-v1"), o);
  ASSERT_FALSE(six.ok());
  // The name does exist, but only with an IPv6 record, so the message speaks of a missing IPv4
  // address.
  EXPECT_EQ(six.error().Message(), "failed to resolve domain six.test: no valid IPv4 address found for domain");
  EXPECT_EQ(dataplane::address::ResolveMultiaddrObjToIP(MA("/dns4/four.test/udp/1/quic-v1"), o).value_or("-"),
            "192.0.2.44");
  // A literal address needs no lookup, which is why no server is given, and IPv6 is accepted in
  // this form.
  EXPECT_EQ(dataplane::address::ResolveMultiaddrObjToIP(MA("/ip6/::1/udp/1")).value_or("-"), "::1");
}

// Pins the exact text that goes out, then the decoding of good, partial and broken replies.
// Servers and nodes exchange this text, so a change in key order or in the null for empty data
// would show here.
TEST(Identification, MessagesAndReplies) {
  EXPECT_EQ(MarshalIdentMsg({"GetPublicMultiAddress", "", ""}),
            R"({"type":"GetPublicMultiAddress","data":null,"error":""})");
  // 26 bytes of address are eight groups of three and two left over, so the base64 text has 36
  // characters and ends in one padding sign.
  EXPECT_EQ(MarshalIdentMsg({"GetPublicMultiAddress", "/ip4/1.2.3.4/udp/5/quic-v1", ""}),
            R"({"type":"GetPublicMultiAddress","data":"L2lwNC8xLjIuMy40L3VkcC81L3F1aWMtdjE=","error":""})");
  struct Case {
    std::string reply;
    bool ok;
    std::string data, error;
  };
  // The second case decodes although it reports an error: whether the server could answer is for
  // the caller to judge, and only malformed text makes the decoding fail. Missing members, such as
  // its type, read as empty.
  const Case cases[] = {
      {R"({"type":"x","data":"L2lwNC8xLjIuMy40L3VkcC81L3F1aWMtdjE=","error":""})", true,
       "/ip4/1.2.3.4/udp/5/quic-v1", ""},
      {R"({"data":null,"error":"no address"})", true, "", "no address"},
      {R"({"data":"!!!","error":""})", false, "", ""},
      {R"({"data":5})", false, "", ""},
      {R"([1,2])", false, "", ""},
      {"{not json", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalIdentMsg(c.reply);
    ASSERT_EQ(m.ok(), c.ok) << c.reply;
    if (!c.ok) continue;
    EXPECT_EQ(m->Data, c.data) << c.reply;
    EXPECT_EQ(m->Error, c.error) << c.reply;
  }
}

// A server that answers with too much, or not at all, is cut off: the stream is reset.
TEST(Identification, ExchangeEndsAtItsCapAndItsTimeLimit) {
  // One server plays both faults in turn, switched by the flood flag, and the same client
  // connection serves both questions.
  auto server = cfg::New({cfg::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})}).value();
  auto client = cfg::New({cfg::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})}).value();
  std::atomic<bool> flood{true};
  std::atomic<int> resets{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server->SetStreamHandler(std::string(kIdentificationProtocol), [&](std::shared_ptr<p2p::network::Stream> s) {
    uint8_t buf[256];
    if (flood) {
      // 1024 chunks of 8192 bytes make 8 MiB against a reply cap of 64 KiB, so the asker gives up
      // long before the server would finish.
      const std::string chunk(8192, 'x');
      // Far past any stream window: a write fails once the asker has reset the stream.
      for (int i = 0; i < 1024; ++i) {
        // Writes go on working until the reset arrives, so a counted failure is the server's own
        // evidence that the stream was cut off.
        if (s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())).Err) {
          ++resets;
          return;
        }
      }
    }
    // Reads the request, then neither answers nor closes until the test lets it go.
    while (!s->Read(buf).Err) {
    }
    // Holding the stream open here leaves the asker's time limit as the only thing that can end
    // the second exchange.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
    (void)s->Close();
  });
  // The connection has to exist before the exchange is called directly, so the client connects
  // here first, using only the server's QUIC addresses.
  p2p::peer::AddrInfo info{server->ID(), server->Network()->ListenAddresses()};
  std::erase_if(info.Addrs, [](const ma::Multiaddr& m) { return !m.String().ends_with("/quic-v1"); });
  ASSERT_TRUE(client->Connect(util::WithTimeout(nullptr, util::testutil::kSoonAfter).first, info).ok());

  auto big = IdentificationExchange(nullptr, *client, server->ID());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "identification reply too large");
  // The reset reaches the server after the client has already returned, so the counter is polled.
  EXPECT_TRUE(Eventually([&] { return resets.load() == 1; }));

  // The caller's deadline, when sooner than the exchange's own, ends it.
  flood = false;
  const auto t0 = std::chrono::steady_clock::now();
  // The caller allows 300 ms, well below the exchange's own 10 s, so finishing in under 10 s shows
  // that the shorter limit was applied.
  auto silent = IdentificationExchange(util::WithTimeout(nullptr, 300ms).first, *client, server->ID());
  ASSERT_FALSE(silent.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kIdentExchangeLimit);
  {
    std::lock_guard lk(mu);
    // Set under the mutex, so the handler cannot find the flag false and then go to sleep after
    // the notification has passed.
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(client->Close().ok());
  EXPECT_TRUE(server->Close().ok());
}

}  // namespace
}  // namespace vantle::overlay
