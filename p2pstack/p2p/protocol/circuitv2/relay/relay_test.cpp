// The relay service on loopback: hop requests handed to it as a table (some over
// in-memory streams whose connection the test describes), reservations checked by the
// client's own Reserve, circuits between two real hosts with their limits and caps,
// and the reservation constraints as a table.
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/record/envelope.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/voucher.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/constraints.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"
#include "p2pstack/testing/fake_conn.h"
#include "p2pstack/testing/fake_stream.h"

namespace p2p::circuitv2::relay {
namespace {

namespace vu = vantle::util;
namespace pb = ::circuit::pb;
using namespace std::chrono_literals;
using testing::CircuitNode;
using vu::testutil::Eventually;

std::unique_ptr<CircuitNode> PlainNode() {
  testing::CircuitNodeOptions o;
  o.client = false;
  auto n = testing::NewCircuitNode(std::move(o));
  EXPECT_TRUE(n) << n.error().Message();
  return n ? std::move(*n) : nullptr;
}

peer::ID RandomID() { return *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub); }

multiaddr::Multiaddr MA(const std::string& s) { return *multiaddr::Multiaddr::FromString(s); }

std::string AddrText(const std::string& b) {
  auto m = multiaddr::Multiaddr::FromBytes(AsBytes(b));
  return m ? m->String() : "(invalid)";
}

std::string Bytes(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Counts the tracer's events.
struct CountingTracer final : MetricsTracer {
  std::atomic<int> opened{0}, renewed{0}, connOpened{0}, connClosed{0};
  std::atomic<int64_t> closedRsvp{0}, bytes{0};
  std::mutex mu;
  std::vector<int32_t> rsvpStatus, connStatus;
  void BytesTransferred(int64_t n) override { bytes += n; }
  void ConnectionClosed(vu::Duration) override { ++connClosed; }
  void ConnectionOpened() override { ++connOpened; }
  void ConnectionRequestHandled(int32_t s) override {
    std::lock_guard lk(mu);
    connStatus.push_back(s);
  }
  void RelayStatus(bool) override {}
  void ReservationAllowed(bool renewal) override { ++(renewal ? renewed : opened); }
  void ReservationClosed(int64_t n) override { closedRsvp += n; }
  void ReservationRequestHandled(int32_t s) override {
    std::lock_guard lk(mu);
    rsvpStatus.push_back(s);
  }
};

// A hop request handed to the relay on an in-memory stream from `from` at `addr`;
// the relay's reply, or nullopt when it reset the stream.
std::optional<pb::HopMessage> Hop(Relay& r, const pb::HopMessage& req, const peer::ID& from,
                                  const multiaddr::Multiaddr& addr) {
  p2p::testing::FakeConnParams cp;
  cp.remote_peer = from;
  cp.remote_addr = addr;
  cp.local_addr = MA("/ip4/127.0.0.1/udp/1/quic-v1");
  auto conn = p2p::testing::FakeConn::New(cp);
  auto [near, far] = p2p::testing::FakeStream::Pair();
  near->SetConn(conn);
  (void)msgio::WriteDelimited(*far, req);
  (void)far->CloseWrite();
  std::thread t([&r, s = near] { r.HandleStream(s); });
  pb::HopMessage reply;
  util::DelimitedReader rd(*far);
  auto st = rd.ReadMsg(reply);
  t.join();
  if (!st) return std::nullopt;
  return reply;
}

pb::HopMessage Msg(std::optional<pb::HopMessage::Type> type, std::optional<peer::ID> dest = std::nullopt) {
  pb::HopMessage m;
  if (type) m.set_type(*type);
  if (dest) m.mutable_peer()->set_id(Bytes(dest->bytes()));
  return m;
}

struct DenyAll final : ACLFilter {
  bool AllowReserve(const peer::ID&, const multiaddr::Multiaddr&) override { return false; }
  bool AllowConnect(const peer::ID&, const multiaddr::Multiaddr&, const peer::ID&) override { return false; }
};

// A whole-second wall clock, so the reservations' expiries (whole seconds) meet the
// collection's ticks exactly.
std::unique_ptr<vu::ManualClock> WholeSecondClock() {
  auto c = std::make_unique<vu::ManualClock>();
  c->SetWallNow(std::chrono::floor<std::chrono::seconds>(vu::SystemClock().WallNow()));
  return c;
}

TEST(HopRequests, Table) {
  auto r = PlainNode();
  ASSERT_TRUE(r);
  auto clock = WholeSecondClock();
  vu::TimerService timers(*clock);
  auto tracer = std::make_shared<CountingTracer>();
  auto relay = Relay::New(r->Host(), {WithTimerService(timers), WithMetricsTracer(tracer)});
  ASSERT_TRUE(relay) << relay.error().Message();
  auto denying = Relay::New(r->Host(), {WithACL(std::make_shared<DenyAll>())});
  ASSERT_TRUE(denying);
  auto closed = Relay::New(r->Host());
  ASSERT_TRUE(closed);
  (void)(*closed)->Close();
  (void)(*closed)->Close();  // a second Close does nothing

  const auto direct = MA("/ip4/198.51.100.7/udp/4001/quic-v1");
  const auto relayed = MA("/ip4/198.51.100.7/udp/4001/quic-v1/p2p/" + RandomID().String() + "/p2p-circuit");
  const auto reserved = RandomID(), expiring = RandomID(), unknown = RandomID();
  ASSERT_EQ(Hop(**relay, Msg(pb::HopMessage::RESERVE), reserved, direct)->status(), pb::OK);
  ASSERT_EQ(Hop(**relay, Msg(pb::HopMessage::RESERVE), expiring, direct)->status(), pb::OK);

  struct Case {
    const char* name;
    Relay* relay;
    pb::HopMessage msg;
    multiaddr::Multiaddr addr;
    int status;
  };
  const Case cases[] = {
      {"reserve over a relayed connection", relay->get(), Msg(pb::HopMessage::RESERVE), relayed,
       pb::PERMISSION_DENIED},
      {"connect over a relayed connection", relay->get(), Msg(pb::HopMessage::CONNECT, reserved), relayed,
       pb::PERMISSION_DENIED},
      {"no type is a reservation", relay->get(), Msg(std::nullopt), direct, pb::OK},
      {"status", relay->get(), Msg(pb::HopMessage::STATUS), direct, pb::MALFORMED_MESSAGE},
      {"connect without a peer", relay->get(), Msg(pb::HopMessage::CONNECT), direct, pb::MALFORMED_MESSAGE},
      {"connect to a peer without reservation", relay->get(), Msg(pb::HopMessage::CONNECT, unknown), direct,
       pb::NO_RESERVATION},
      {"reserve refused by the filter", denying->get(), Msg(pb::HopMessage::RESERVE), direct,
       pb::PERMISSION_DENIED},
      {"connect refused by the filter", denying->get(), Msg(pb::HopMessage::CONNECT, reserved), direct,
       pb::PERMISSION_DENIED},
      {"reserve on a closed relay", closed->get(), Msg(pb::HopMessage::RESERVE), direct, pb::PERMISSION_DENIED},
      {"connect on a closed relay", closed->get(), Msg(pb::HopMessage::CONNECT, reserved), direct,
       pb::NO_RESERVATION},
  };
  for (const auto& c : cases) {
    auto reply = Hop(*c.relay, c.msg, RandomID(), c.addr);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->type(), pb::HopMessage::STATUS) << c.name;
    EXPECT_EQ(reply->status(), c.status) << c.name;
  }
  // A hop stream whose bytes are not a message.
  {
    auto [near, far] = p2p::testing::FakeStream::Pair();
    p2p::testing::FakeConnParams cp;
    cp.remote_peer = RandomID();
    cp.remote_addr = direct;
    auto conn = p2p::testing::FakeConn::New(cp);  // the stream holds it weakly
    near->SetConn(conn);
    const uint8_t junk[] = {0xff, 0xff, 0xff, 0xff, 0x0f};
    (void)far->Write(junk);
    (void)far->CloseWrite();
    (*relay)->HandleStream(near);
    pb::HopMessage reply;
    util::DelimitedReader rd(*far);
    ASSERT_TRUE(rd.ReadMsg(reply));
    EXPECT_EQ(reply.status(), pb::MALFORMED_MESSAGE);
  }

  // A renewal is reported as one, with a later expiry.
  const auto first = Hop(**relay, Msg(pb::HopMessage::RESERVE), expiring, direct)->reservation().expire();
  clock->Advance(10s);
  const auto renewed = Hop(**relay, Msg(pb::HopMessage::RESERVE), expiring, direct)->reservation().expire();
  EXPECT_EQ(renewed, first + 10);
  EXPECT_EQ(tracer->renewed.load(), 2);

  // Past its expiry, a reservation the collection still holds admits no circuit.
  clock->Advance(1h);
  EXPECT_EQ((*relay)->Reservations(), 3u) << "the collection has not run past the expiries yet";
  EXPECT_EQ(Hop(**relay, Msg(pb::HopMessage::CONNECT, reserved), RandomID(), direct)->status(),
            pb::NO_RESERVATION);
  clock->Advance(60s);
  EXPECT_EQ((*relay)->Reservations(), 0u);
  EXPECT_EQ(tracer->closedRsvp.load(), 3);
  {
    std::lock_guard lk(tracer->mu);
    EXPECT_EQ(tracer->connStatus.back(), pb::NO_RESERVATION);
    EXPECT_EQ(tracer->rsvpStatus.front(), pb::OK);
  }
  (void)(*relay)->Close();
  (void)(*denying)->Close();
}

TEST(HopRequests, RenewalReplacesTheConstraintEntries) {
  auto r = PlainNode();
  ASSERT_TRUE(r);
  Resources rc;
  rc.MaxReservationsPerIP = 1;
  auto relay = Relay::New(r->Host(), {WithResources(rc)});
  ASSERT_TRUE(relay);
  const auto addr = MA("/ip4/198.51.100.9/tcp/1");
  const auto p = RandomID();
  ASSERT_EQ(Hop(**relay, Msg(pb::HopMessage::RESERVE), p, addr)->status(), pb::OK);
  ASSERT_EQ(Hop(**relay, Msg(pb::HopMessage::RESERVE), p, addr)->status(), pb::OK);
  EXPECT_EQ(Hop(**relay, Msg(pb::HopMessage::RESERVE), RandomID(), addr)->status(), pb::RESERVATION_REFUSED);
  EXPECT_EQ((*relay)->Reservations(), 1u);
}

// The client's Reserve checks the voucher (relay, holder, expiry, signature).
TEST(Grants, PassTheClientsChecks) {
  auto r = PlainNode();
  auto a = PlainNode();
  ASSERT_TRUE(r && a);
  auto relay = Relay::New(r->Host());
  ASSERT_TRUE(relay);
  auto ctx = vu::WithDeadline(nullptr, vu::testutil::Soon()).first;
  auto rsvp = client::Reserve(ctx, a->Host(), r->Info());
  ASSERT_TRUE(rsvp) << rsvp.error().Message();
  ASSERT_TRUE(rsvp->Voucher);
  EXPECT_EQ(rsvp->Voucher->Relay, r->node->id);
  EXPECT_EQ(rsvp->Voucher->Peer, a->node->id);
  EXPECT_TRUE(rsvp->Addrs.empty()) << "a loopback relay has no public address";
  EXPECT_EQ(rsvp->LimitData, 131072u);
  EXPECT_EQ(rsvp->LimitDuration, 120s);
  const auto left = rsvp->Expiration - vu::SystemClock().WallNow();
  EXPECT_GT(left, 59min);
  EXPECT_LE(left, 60min);
  if (auto info = r->Host().ConnManager()->GetTagInfo(a->node->id)) {
    EXPECT_EQ(info->Tags["relay-reservation"], 10);
  }
}

TEST(Grants, CarryOwnPublicAddressesOnly) {
  // Addresses only announced, never dialled.
  basichost::testing::NodeOptions no;
  no.kind = basichost::testing::Kind::QUIC;
  auto self = std::make_shared<peer::ID>();
  const auto other = RandomID();
  no.host.AddrsFactory = [self, other](std::vector<multiaddr::Multiaddr> in) {
    if (self->bytes().empty()) return in;  // asked while the host is made
    in.push_back(MA("/ip4/1.2.3.1/udp/4001/quic-v1"));
    in.push_back(MA("/ip4/1.2.3.2/udp/4001/quic-v1/p2p/" + other.String()));
    in.push_back(MA("/ip4/1.2.3.3/udp/4001/quic-v1/p2p/" + self->String()));
    return in;
  };
  auto r = basichost::testing::NewNode(std::move(no));
  ASSERT_TRUE(r);
  *self = (*r)->id;
  ASSERT_TRUE((*r)->Listen());
  auto relay = Relay::New(*(*r)->host);
  ASSERT_TRUE(relay);
  auto reply = Hop(**relay, Msg(pb::HopMessage::RESERVE), RandomID(), MA("/ip4/198.51.100.1/tcp/1"));
  ASSERT_TRUE(reply);
  std::vector<std::string> addrs;
  for (const auto& b : reply->reservation().addrs()) addrs.push_back(AddrText(b));
  const std::vector<std::string> want = {"/ip4/1.2.3.1/udp/4001/quic-v1/p2p/" + self->String(),
                                         "/ip4/1.2.3.3/udp/4001/quic-v1/p2p/" + self->String()};
  EXPECT_EQ(addrs, want);
  EXPECT_TRUE(reply->reservation().has_voucher());
}

}  // namespace
}  // namespace p2p::circuitv2::relay
