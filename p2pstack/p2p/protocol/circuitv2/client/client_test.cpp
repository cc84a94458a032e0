// The relay client against the test relay, three hosts over QUIC on loopback:
// reservations and the checks of their replies, circuits with their statistics,
// addresses and hop tags, dial deduplication, and the stop handler's answers.
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "util/fd.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/circuitv2/client/conn.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/voucher.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/relay.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"

namespace p2p::circuitv2 {
namespace {

namespace vu = vantle::util;
namespace pb = ::circuit::pb;
using client::ReservationError;
using testing::CircuitNode;
using testing::NewCircuitNode;
using testing::TestRelay;
using namespace std::chrono_literals;

// A failed start is recorded as a non-fatal failure and comes back as null, so a test has to
// ASSERT the pointer before it uses the node.
std::unique_ptr<CircuitNode> Node(testing::CircuitNodeOptions o = {}) {
  auto n = NewCircuitNode(std::move(o));
  EXPECT_TRUE(n) << n.error().Message();
  return n ? std::move(*n) : nullptr;
}

// Without a client the node answers no stop requests of its own. That suits the relay's role and
// lets StopFixture attach a client with its own options.
std::unique_ptr<CircuitNode> PlainNode() {
  testing::CircuitNodeOptions o;
  o.client = false;
  return Node(std::move(o));
}

std::unique_ptr<CircuitNode> NodeWith(client::Options co) {
  testing::CircuitNodeOptions o;
  o.clientOptions = co;
  return Node(std::move(o));
}

// The deadline is computed anew at each call, so every operation gets the full time-out and a slow
// earlier step takes nothing from it. The cancel function is dropped; such a context ends by its
// deadline.
vu::ContextPtr Ctx() { return vu::WithDeadline(nullptr, vu::testutil::Soon()).first; }

// The length is passed along with the pointer, so zero bytes inside an ID survive the trip into a
// protobuf bytes field.
std::string Bytes(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The circuit address of `relay`: its address, "/p2p/<relay>", "/p2p-circuit".
multiaddr::Multiaddr CircuitAddr(CircuitNode& relay) {
  // Uses the first address the relay reports; at(0) throws if there is none. The result ends in
  // "/p2p-circuit" without a destination, because callers name the target peer separately.
  auto info = relay.Info();
  return *multiaddr::Multiaddr::FromString(info.Addrs.at(0).String() + "/p2p/" + info.ID.String() + "/p2p-circuit");
}

using vantle::util::testutil::Eventually;

// The signing key and the relay named inside the voucher are separate arguments, so a test can
// make them disagree. The expiration is in Unix seconds, the unit the reservation reply uses.
std::string SealVoucher(const crypto::PrivKey& key, const peer::ID& relay, const peer::ID& holder, uint64_t expire) {
  proto::ReservationVoucher v;
  v.Relay = relay;
  v.Peer = holder;
  v.Expiration = proto::FromUnixSeconds(expire);
  auto wire = (*record::Seal(v, key))->Marshal();
  return std::string(wire->begin(), wire->end());
}

std::vector<uint8_t> ReserveReply(uint64_t expire, std::optional<std::string> voucher = std::nullopt,
                                  bool limit = false) {
  // The reply says STATUS OK whatever the arguments are, so a refusal in a test comes from the
  // client's own checks. The address is deliberately unparsable: Reserve has to skip it and still
  // succeed.
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(pb::OK);
  m.mutable_reservation()->set_expire(expire);
  m.mutable_reservation()->add_addrs("\xff garbage");
  if (voucher) m.mutable_reservation()->set_voucher(*voucher);
  if (limit) {
    // Sent in seconds: 120 here is what the tests expect back as 2min.
    m.mutable_limit()->set_duration(120);
    m.mutable_limit()->set_data(131072);
  }
  return msgio::EncodeDelimited(m);
}

uint64_t NowSeconds() { return proto::ToUnixSeconds(vu::SystemClock().WallNow()); }

// One scripted relay serves the whole table. Its script copies whatever `reply` holds at the time
// of a request, and Reserve blocks until the answer is in, so the loop swaps the reply between
// calls without restarting a host.
TEST(Reserve, ChecksTheRelaysReply) {
  auto r = PlainNode();
  auto a = Node();
  ASSERT_TRUE(r && a);
  auto reply = std::make_shared<std::vector<uint8_t>>();
  testing::RelayOptions ro;
  ro.Script = [reply](const testing::HopRequest&) { return std::optional(*reply); };
  TestRelay relay(r->Host(), r->node->keys.priv, ro);

  // A second identity that runs no host. It stands in as the wrong signer, the wrong holder and
  // the wrong relay in the voucher cases.
  const auto other = *crypto::GenerateEd25519Key();
  const auto otherID = *peer::IDFromPublicKey(*other.pub);
  const auto& rkey = *r->node->keys.priv;
  const peer::ID rid = r->node->id, aid = a->node->id;
  // An hour ahead, so the expiration is still in the future when the last case runs, and every
  // voucher can be compared with one fixed number.
  const uint64_t future = NowSeconds() + 3600;
  pb::HopMessage connectType;
  connectType.set_type(pb::HopMessage::CONNECT);

  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    int32_t status;  // 0: success
    std::string reason;
  };
  // In "refused" the relay's own status, 200, is passed on; the other failures carry 400, set by
  // the client. A voucher's relay ID is checked against its signer and the signer against the
  // relay asked. So `other` signing for `rid` fails the first check, while `other` signing for
  // `otherID` passes it and fails the second. The last voucher case is 10 seconds off the
  // reservation's expiration.
  const Case cases[] = {
      {"refused", testing::HopStatusReply(pb::RESERVATION_REFUSED), 200, "reservation failed"},
      {"not a status", msgio::EncodeDelimited(connectType), 400, "unexpected relay response: not a status message (1)"},
      {"expired a second ago", ReserveReply(NowSeconds() - 1), 400, "received reservation with expiration date in the past: "},
      {"future without voucher", ReserveReply(future), 0, ""},
      {"voucher from another key", ReserveReply(future, SealVoucher(*other.priv, rid, aid, future)), 400,
       "invalid voucher relay id: expected " + otherID.String() + ", got " + rid.String()},
      {"voucher for another peer", ReserveReply(future, SealVoucher(rkey, rid, otherID, future)), 400,
       "invalid voucher peer id: expected " + aid.String() + ", got " + otherID.String()},
      {"voucher of a relay not asked", ReserveReply(future, SealVoucher(*other.priv, otherID, aid, future)), 400,
       "invalid voucher signer: expected " + rid.String() + ", got " + otherID.String()},
      {"voucher with another expiration", ReserveReply(future, SealVoucher(rkey, rid, aid, future + 10)), 400,
       "invalid voucher expiration: expected "},
      {"not an envelope", ReserveReply(future, std::string("\x01\x02\x03")), 400, "error consuming voucher envelope: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *reply = c.reply;
    auto res = client::Reserve(Ctx(), a->Host(), r->Info());
    if (c.status == 0) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(proto::ToUnixSeconds(res->Expiration), future);
      EXPECT_TRUE(res->Addrs.empty()) << "the unparsable address is left out";
      // A voucher is optional: a reservation without one is accepted and leaves the pointer null.
      EXPECT_EQ(res->Voucher, nullptr);
      continue;
    }
    ASSERT_FALSE(res);
    const auto* re = res.error().As<ReservationError>();
    ASSERT_NE(re, nullptr) << res.error().Message();
    EXPECT_EQ(re->Status, c.status);
    // Compared as a prefix because some reasons end in a time or an underlying cause. substr
    // clamps at the end, so a reason that is too short shows up as a mismatch and doesn't throw.
    EXPECT_EQ(re->Reason.substr(0, c.reason.size()), c.reason);
  }

  *reply = ReserveReply(future, SealVoucher(rkey, rid, aid, future), /*limit=*/true);
  // The accepting path with everything present: the voucher is signed by the relay asked, issued
  // to this host and has the matching expiration, and the limit comes back converted, 120 to 2min.
  auto res = client::Reserve(Ctx(), a->Host(), r->Info());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->LimitDuration, 2min);
  EXPECT_EQ(res->LimitData, 131072u);
  ASSERT_NE(res->Voucher, nullptr);
  EXPECT_EQ(res->Voucher->Peer, aid);
}

// Runs Reserve twice against the same host, first with the real relay service and then after its
// Close. The second call finds a host that no longer speaks the hop protocol, which has to surface
// as a ReservationError with CONNECTION_FAILED and not as a bare stream error.
TEST(Reserve, RefusalTextAndAnUnreachableRelay) {
  auto a = Node();
  auto r = PlainNode();
  ASSERT_TRUE(a && r);
  {
    auto svc = relay::Relay::New(r->Host());
    ASSERT_TRUE(svc) << svc.error().Message();
    auto res = client::Reserve(Ctx(), a->Host(), r->Info());
    (void)(*svc)->Close();  // removes the hop handler
    // Checked only after Close, since a failed ASSERT returns from the test and would skip it.
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_NE(res->Voucher, nullptr) << "the real relay's voucher verifies";
    EXPECT_TRUE(res->Addrs.empty()) << "a relay on loopback grants none of its addresses";
  }
  auto res = client::Reserve(Ctx(), a->Host(), r->Info());
  ASSERT_FALSE(res) << "the hop handler is gone";
  const auto* re = res.error().As<ReservationError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Status, pb::CONNECTION_FAILED);
  // The host negotiates lazily, so the refusal shows when the reply is read.
  EXPECT_EQ(res.error().Message().rfind("reservation error: status: CONNECTION_FAILED reason: ", 0), 0u)
      << res.error().Message();
}

// Null means no connection or more than one, so a non-null result also proves that the peer wasn't
// connected twice.
std::shared_ptr<network::Conn> OnlyConn(host::Host& h, const peer::ID& p) {
  auto conns = h.Network()->ConnsToPeer(p);
  return conns.size() == 1 ? conns[0] : nullptr;
}

// A reserves a slot at R and B reaches A through it, once under the relay's default limit and once
// without. Each round builds fresh hosts, so no connection or tag carries over. The tag checks at
// the end run only in the limited round.
TEST(Circuit, ReachesAReservedPeerWithItsStatisticsAddressAndTag) {
  for (bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "under a limit" : "without a limit");
    auto r = PlainNode();
    auto a = Node();
    auto b = Node();
    ASSERT_TRUE(r && a && b);
    // The relay service, with its default limit or none.
    auto svc = relay::Relay::New(r->Host(), {relay::WithLimit(limited ? std::optional(relay::RelayLimit{})
                                                                      : std::nullopt)});
    ASSERT_TRUE(svc) << svc.error().Message();
    // Declared after the nodes and so destroyed before them: the service is closed while its host
    // still exists, also when an ASSERT leaves the round early.
    struct CloseService {
      std::shared_ptr<relay::Relay> r;
      ~CloseService() { (void)r->Close(); }
    } closeService{*svc};
    ASSERT_TRUE(client::Reserve(Ctx(), a->Host(), r->Info()));

    const auto circ = CircuitAddr(*r);
    auto st = b->Host().Connect(network::WithAllowLimitedConn(Ctx(), "test"), peer::AddrInfo{a->node->id, {circ}});
    ASSERT_TRUE(st) << st.error().Message();
    // The ping loop holds its stream, and with it the circuit, until its context ends.
    auto [pingCtx, stopPing] = vu::WithCancel(Ctx());
    auto results = b->node->host->PingService()->Ping(pingCtx, a->node->id);
    // One answered ping proves that the circuit carries data in both directions. The loop is
    // stopped before the result is checked, so a failure doesn't leave it holding the stream.
    auto first = results->Recv(vu::testutil::Soon());
    stopPing();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->Error) << first->Error.Message();

    auto out = OnlyConn(b->Host(), a->node->id);
    auto toRelay = OnlyConn(b->Host(), r->node->id);
    ASSERT_TRUE(out && toRelay);
    // The remote address of a circuit is the address of the direct connection to the relay plus
    // the relay's ID and "/p2p-circuit". A's own address doesn't appear in it.
    EXPECT_EQ(out->RemoteMultiaddr().String(),
              toRelay->RemoteMultiaddr().String() + "/p2p/" + r->node->id.String() + "/p2p-circuit");
    ASSERT_TRUE(Eventually([&] { return OnlyConn(a->Host(), b->node->id) != nullptr; }));
    auto in = OnlyConn(a->Host(), b->node->id);
    // The dialling end and the accepting end must report the same limits.
    for (const auto& c : {out, in}) {
      const auto stat = c->Stat().Stats;
      EXPECT_EQ(stat.Limited, limited);
      if (!limited) {
        EXPECT_TRUE(stat.Extra.empty());
        continue;
      }
      ASSERT_EQ(stat.Extra.size(), 2u);
      // any_cast needs the exact stored type: another chrono duration or integer type would throw
      // here even with an equal value. The expected numbers are the defaults of RelayLimit, so
      // changing those breaks this check.
      EXPECT_EQ(std::any_cast<vu::Duration>(stat.Extra.at(std::string(client::kStatLimitDuration))), 2min);
      EXPECT_EQ(std::any_cast<uint64_t>(stat.Extra.at(std::string(client::kStatLimitData))), 131072u);
    }
    if (!limited) continue;

    // A second circuit through the same relay shares the one tag.
    auto second = b->client->Dial(Ctx(), circ, a->node->id);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ((*second)->ConnState().Transport, "p2p-circuit");
    // A peer without tag info and a peer without this tag both read as 0, so the final check
    // accepts either form of removal.
    auto tag = [&] {
      auto info = b->Host().ConnManager()->GetTagInfo(r->node->id);
      if (!info || !info->Tags.contains("relay-hop-stream")) return intptr_t{0};
      return info->Tags.at("relay-hop-stream");
    };
    EXPECT_EQ(b->client->HopCount(r->node->id), 2);
    // The weight belongs to the relay and not to each circuit: with two circuits open the tag is
    // 5, not 10.
    EXPECT_EQ(tag(), 5);
    (void)(*second)->Close();
    (void)(*second)->Close();
    ASSERT_TRUE(Eventually([&] { return b->client->HopCount(r->node->id) == 1; }));
    EXPECT_EQ(tag(), 5) << "a second Close takes nothing from the other circuit";
    (void)b->Host().Network()->ClosePeer(a->node->id);
    // Closing the last circuit takes the count from 1 to 0 and the tag with it. Only the count is
    // polled: the client changes count and tag under one mutex, so once HopCount shows 0 the tag
    // is already gone.
    ASSERT_TRUE(Eventually([&] { return b->client->HopCount(r->node->id) == 0; }));
    EXPECT_EQ(tag(), 0);
  }
}

// Holds CONNECT requests at the relay until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Never reset: after Open, later calls of Pass go straight through.
  bool open = false;
  int arrived = 0;
  // Runs on the relay's side. The wait is bounded, so a test that fails before Open delays the
  // relay for a while but can't hang it; on time-out the request simply goes on.
  void Pass() {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lk, vu::testutil::kSoonAfter, [&] { return open; });
  }
  // False if no CONNECT came in time. Both directions share one condition variable, hence
  // notify_all and a predicate in each wait.
  bool WaitArrived() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, vu::testutil::kSoonAfter, [&] { return arrived > 0; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// The relay holds the first CONNECT while a second dial to the same peer queues behind it. The
// second never gets a connection of its own: it fails either way, and its text tells whether the
// first succeeded or was refused by the relay.
TEST(Circuit, ConcurrentDialsToOnePeerShareTheFirst) {
  struct Case {
    const char* name;
    bool reserve;
    const char* first;   // prefix of the first dial's error; null: success
    const char* second;  // the second dial's error text
  };
  const Case cases[] = {
      {"no reservation", false, "error opening relay circuit: NO_RESERVATION (204)",
       "concurrent active dial through the same relay failed with a protocol error"},
      {"success", true, nullptr, "concurrent active dial succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PlainNode();
    auto a = Node();
    auto b = Node();
    ASSERT_TRUE(r && a && b);
    auto gate = std::make_shared<Gate>();
    testing::RelayOptions ro;
    // Holds the request before the relay acts on it, which keeps the first dial active for as long
    // as the test needs.
    ro.BeforeConnect = [gate](const testing::HopRequest&) { gate->Pass(); };
    TestRelay relay(r->Host(), r->node->keys.priv, ro);
    if (c.reserve) {
      ASSERT_TRUE(client::Reserve(Ctx(), a->Host(), r->Info()));
    }
    const auto circ = CircuitAddr(*r);
    auto d1 = std::async(std::launch::async, [&] { return b->client->Dial(Ctx(), circ, a->node->id); });
    // The second dial may start only now: with a CONNECT at the relay, the first is certain to be
    // the active one, and the two results can't swap.
    ASSERT_TRUE(gate->WaitArrived());
    auto d2 = std::async(std::launch::async, [&] { return b->client->Dial(Ctx(), circ, a->node->id); });
    // The gate has to stay shut until the second dial is seen waiting. Opened earlier, the first
    // could finish before the second looks, and the second would then dial on its own.
    ASSERT_TRUE(Eventually([&] { return b->client->DialWaiters(a->node->id) == 1; }));
    gate->Open();
    auto r1 = d1.get();
    auto r2 = d2.get();
    if (c.first) {
      ASSERT_FALSE(r1);
      EXPECT_EQ(r1.error().Message(), c.first);
    } else {
      EXPECT_TRUE(r1) << r1.error().Message();
    }
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().Message(), c.second);
  }
}

// The counterpart of the shared refusal: failing to reach the relay says nothing about the
// destination, so the waiting dial makes its own attempt instead of inheriting the error.
TEST(Circuit, AfterARelayThatCannotBeReachedTheSecondDialTriesItself) {
  auto a = Node();
  auto b = NodeWith([] {
    client::Options o;
    // The two attempts run one after the other, so this test waits about 2 seconds; with the
    // default of 5s it would be 10.
    o.HopDialTimeout = 1s;
    return o;
  }());
  ASSERT_TRUE(a && b);
  // A UDP socket that never answers: every hop dial to it runs into its time-out.
  vu::UniqueFd silent(socket(AF_INET, SOCK_DGRAM, 0));
  // The port stays 0, so the system picks a free one and getsockname reads it back. The socket has
  // to stay open through both dials, or the port could answer as unreachable instead of staying
  // silent.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const auto relayID = *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub);
  const auto circ = *multiaddr::Multiaddr::FromString("/ip4/127.0.0.1/udp/" + std::to_string(ntohs(sa.sin_port)) +
                                                       "/quic-v1/p2p/" + relayID.String() + "/p2p-circuit");
  auto d1 = std::async(std::launch::async, [&] { return b->client->Dial(Ctx(), circ, a->node->id); });
  auto d2 = std::async(std::launch::async, [&] { return b->client->Dial(Ctx(), circ, a->node->id); });
  // No gate is needed here: the first dial's one-second time-out is the window in which the other
  // is seen waiting. Either may come first, so both results are held to the same text.
  ASSERT_TRUE(Eventually([&] { return b->client->DialWaiters(a->node->id) == 1; }));
  auto r1 = d1.get();
  auto r2 = d2.get();
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r1.error().Message().rfind("error opening hop stream to relay: ", 0), 0u) << r1.error().Message();
  EXPECT_EQ(r2.error().Message().rfind("error opening hop stream to relay: ", 0), 0u)
      << "not the shared failure: " << r2.error().Message();
}

TEST(Circuit, DialRefusesAddressesWithoutARelay) {
  auto b = Node();
  ASSERT_TRUE(b);
  const auto target = b->node->id;
  struct Case {
    const char* addr;
    std::string error;
  };
  // Three ways to lack a relay: no circuit part at all, a circuit part with nothing before it, and
  // a relay address without the "/p2p/<id>" that says whom to expect there.
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/1/quic-v1", "/ip4/127.0.0.1/udp/1/quic-v1 is not a relay address"},
      {"/p2p-circuit", "can't dial a p2p-circuit without specifying a relay: /p2p-circuit"},
      {"/ip4/127.0.0.1/udp/1/quic-v1/p2p-circuit", "error parsing relay multiaddr '/ip4/127.0.0.1/udp/1/quic-v1': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto ma = *multiaddr::Multiaddr::FromString(c.addr);
    // CanDial looks only for the circuit part, so it is true for the last two addresses even
    // though Dial refuses them.
    EXPECT_EQ(b->client->CanDial(ma), std::string_view(c.addr).find("p2p-circuit") != std::string_view::npos);
    auto res = b->client->Dial(Ctx(), ma, target);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message().substr(0, c.error.size()), c.error);
  }
}

TEST(Circuit, APeerOtherThanTheStopRequestNamedIsClosed) {
  auto r = PlainNode();
  auto a = Node();
  auto b = Node();
  ASSERT_TRUE(r && a && b);
  const auto claimed = *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub);
  testing::RelayOptions ro;
  // Makes the relay name an unrelated peer in its stop request, while the handshake through the
  // circuit still proves B's identity. A has to notice the difference.
  ro.StopPeer = [claimed](const peer::ID&) { return claimed; };
  TestRelay relay(r->Host(), r->node->keys.priv, ro);
  ASSERT_TRUE(client::Reserve(Ctx(), a->Host(), r->Info()));
  // Installed before the dial, because A may log the mismatch while Dial is still running.
  vu::ScopedLogCapture logs;
  // Kept open: from its own side the dial succeeds, and A must be the one to close it.
  auto out = b->client->Dial(Ctx(), CircuitAddr(*r), a->node->id);
  ASSERT_TRUE(logs.WaitFor("relayed connection peer mismatch: stop message " + claimed.String() + ", handshake " +
                               b->node->id.String(),
                           vu::testutil::Soon()))
      << [&] {
           std::string all;
           for (const auto& e : logs.Entries()) all += e.subsystem + ": " + e.message + "\n";
           return all;
         }();
  EXPECT_TRUE(a->Host().Network()->ConnsToPeer(b->node->id).empty()) << "never reached the network";
  // The refused circuit must not stay counted at A, or the relay would keep its tag for a
  // connection that is gone.
  ASSERT_TRUE(Eventually([&] { return a->client->HopCount(r->node->id) == 0; }));
}

// A node with a client that nobody Accepts from, and a plain node to play the relay.
struct StopFixture {
  // The client is declared after the nodes and so destroyed first, as it must not outlive the host
  // it refers to.
  std::unique_ptr<CircuitNode> a = PlainNode();
  std::unique_ptr<CircuitNode> r = PlainNode();
  std::shared_ptr<client::Client> c;
  StopFixture() {
    client::Options o;
    // The "nobody accepts" case sits out this whole time, so the default of 10s would make it
    // slow.
    o.AcceptHandoffTimeout = 200ms;
    // A null upgrader is enough here: nothing is dialled or listened for, and stop requests are
    // answered without one.
    c = *client::Client::New(a->Host(), nullptr, o);
    c->Start();
    EXPECT_TRUE(r->Host().Connect(Ctx(), a->Info()));
  }
  // Sends `request` on a new stop stream; the status of the reply, then whether the
  // stream ended after it.
  std::pair<int, bool> Exchange(const std::vector<uint8_t>& request) {
    // Failures of the exchange itself are negative, -1 for no stream and -2 for no readable STATUS
    // reply, so they can't be mistaken for a status from the handler.
    const network::ProtocolID protos[] = {std::string(proto::ProtoIDv2Stop)};
    auto s = r->Host().NewStream(Ctx(), a->node->id, protos);
    if (!s) return {-1, false};
    (void)(*s)->SetDeadline(vu::testutil::Soon());
    (void)(*s)->Write(request);
    pb::StopMessage reply;
    util::DelimitedReader reader(**s);
    if (!reader.ReadMsg(reply) || reply.type() != pb::StopMessage::STATUS) return {-2, false};
    uint8_t b;
    // One more read tells how the stream ended: only a clean end of stream counts, while further
    // data, a reset or a time-out gives false.
    const auto end = (*s)->Read(std::span<uint8_t>(&b, 1));
    return {reply.status(), vu::Is(end.Err, manet::ErrEOF)};
  }
};

// All cases run over one connection to one client, so each also shows that the bad request before
// it left the handler working.
TEST(StopHandler, AnswersEveryBadRequestAndCloses) {
  StopFixture f;
  ASSERT_TRUE(f.a && f.r && f.c);
  pb::StopMessage status, noPeer, connect;
  status.set_type(pb::StopMessage::STATUS);
  noPeer.set_type(pb::StopMessage::CONNECT);
  connect.set_type(pb::StopMessage::CONNECT);
  // This request is well formed, so the only thing that can fail it is that no Accept takes the
  // circuit.
  connect.mutable_peer()->set_id(Bytes(f.r->node->id.bytes()));
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    int status;
  };
  // The "too large" request is a length prefix with no body: it has to be refused on the announced
  // length alone, without waiting for the rest.
  const Case cases[] = {
      {"status", msgio::EncodeDelimited(status), pb::UNEXPECTED_MESSAGE},
      {"no peer", msgio::EncodeDelimited(noPeer), pb::MALFORMED_MESSAGE},
      {"too large", {0x81, 0x20}, pb::MALFORMED_MESSAGE},
      {"nobody accepts", msgio::EncodeDelimited(connect), pb::CONNECTION_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, closed] = f.Exchange(c.request);
    EXPECT_EQ(got, c.status);
    EXPECT_TRUE(closed);
  }
}

TEST(StopHandler, CloseEndsAWaitingAccept) {
  StopFixture f;
  ASSERT_TRUE(f.a && f.r && f.c);
  // Close may run before or after the other thread has entered Accept. Both orders must give
  // "listener closed", so the test needs no synchronisation; an Accept that missed the
  // cancellation would hang in get().
  auto waiting = std::async(std::launch::async, [&] { return f.c->Accept(); });
  (void)f.c->Close();
  auto res = waiting.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "listener closed");
  EXPECT_EQ(std::ranges::count(f.a->Host().Mux()->Protocols(), std::string(proto::ProtoIDv2Stop)), 0)
      << "the stop handler is removed";
}

}  // namespace
}  // namespace p2p::circuitv2
