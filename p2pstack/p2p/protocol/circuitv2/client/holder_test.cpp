// The reservation holder against the relay service, both on one manual clock: the
// holder renews before the relay's 1 h lifetime runs out, over the connection it
// already has; a single plain Reserve lapses.
#include "p2pstack/p2p/protocol/circuitv2/client/holder.h"

#include <gtest/gtest.h>

#include "util/testing/test_deadline.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/protocol.h"
#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/node.h"
#include "p2pstack/p2p/protocol/circuitv2/util/io.h"

namespace p2p::circuitv2::client {
namespace {

namespace vu = vantle::util;
namespace pb = ::circuit::pb;
using namespace std::chrono_literals;
using vu::testutil::Eventually;

std::unique_ptr<testing::CircuitNode> PlainNode() {
  testing::CircuitNodeOptions o;
  o.client = false;
  auto n = testing::NewCircuitNode(std::move(o));
  EXPECT_TRUE(n) << n.error().Message();
  return n ? std::move(*n) : nullptr;
}

vu::ContextPtr Ctx() { return vu::WithDeadline(nullptr, vu::testutil::Soon()).first; }

// Answers every stop request with OK and ends the stream.
void AcceptCircuits(testing::CircuitNode& n) {
  n.Host().SetStreamHandler(std::string(proto::ProtoIDv2Stop), [](std::shared_ptr<network::Stream> s) {
    pb::StopMessage req;
    {
      util::DelimitedReader rd(*s);
      if (!rd.ReadMsg(req)) return (void)s->Reset();
    }
    pb::StopMessage ok;
    ok.set_type(pb::StopMessage::STATUS);
    ok.set_status(pb::OK);
    (void)msgio::WriteDelimited(*s, ok);
    (void)s->Close();
  });
}

// The relay's answer to a CONNECT from `from` to `dest`.
int Connect(testing::CircuitNode& from, testing::CircuitNode& relay, const peer::ID& dest) {
  if (!from.Host().Connect(Ctx(), relay.Info())) return -1;
  const network::ProtocolID protos[] = {std::string(proto::ProtoIDv2Hop)};
  auto s = from.Host().NewStream(Ctx(), relay.node->id, protos);
  if (!s) return -1;
  pb::HopMessage m;
  m.set_type(pb::HopMessage::CONNECT);
  m.mutable_peer()->set_id(std::string(reinterpret_cast<const char*>(dest.bytes().data()), dest.bytes().size()));
  (void)msgio::WriteDelimited(**s, m);
  pb::HopMessage reply;
  util::DelimitedReader rd(**s);
  if (!rd.ReadMsg(reply)) return -2;
  (void)(*s)->Reset();
  return reply.status();
}

TEST(ReservationHolder, KeepsTheReservationPastItsLifetime) {
  vu::ManualClock clock;
  clock.SetWallNow(std::chrono::floor<std::chrono::seconds>(vu::SystemClock().WallNow()));
  vu::TimerService timers(clock);
  auto r = PlainNode();
  auto a = PlainNode();
  auto b = PlainNode();
  auto c = PlainNode();
  ASSERT_TRUE(r && a && b && c);
  AcceptCircuits(*a);
  AcceptCircuits(*c);
  auto relay = relay::Relay::New(r->Host(), {relay::WithTimerService(timers)});
  ASSERT_TRUE(relay);

  std::mutex mu;
  std::vector<vu::WallTime> expirations;
  HolderOptions ho;
  ho.Timers = &timers;
  ho.OnReservation = [&](const Reservation& rs) {
    std::lock_guard lk(mu);
    expirations.push_back(rs.Expiration);
  };
  auto grants = [&] {
    std::lock_guard lk(mu);
    return expirations.size();
  };
  auto holder = ReservationHolder::Start(a->Host(), r->Info(), ho);
  ASSERT_TRUE(Eventually([&] { return grants() == 1; }));
  const auto conns = r->Host().Network()->ConnsToPeer(a->node->id);
  ASSERT_EQ(conns.size(), 1u);

  ReserveOptions plain;
  plain.Clock = &clock;
  ASSERT_TRUE(Reserve(Ctx(), c->Host(), r->Info(), plain));

  clock.Advance(45min);  // three quarters of the hour: the holder renews
  ASSERT_TRUE(Eventually([&] { return grants() == 2; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(expirations[1] - expirations[0], 45min);
  }
  clock.Advance(25min);  // 70 min
  EXPECT_EQ(Connect(*b, *r, a->node->id), pb::OK);
  EXPECT_EQ(Connect(*b, *r, c->node->id), pb::NO_RESERVATION) << "one plain Reserve lapses after the hour";
  const auto now = r->Host().Network()->ConnsToPeer(a->node->id);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0], conns[0]) << "the relay connection was never dropped";
  EXPECT_EQ(holder->Current()->Expiration, expirations.back());
  holder->Close();
  (void)(*relay)->Close();
}

// Renewals refused by a closed relay are tried again until the reservation has
// expired, which is reported once.
TEST(ReservationHolder, ReportsTheLossOnceAfterExpiry) {
  vu::ManualClock clock;
  clock.SetWallNow(std::chrono::floor<std::chrono::seconds>(vu::SystemClock().WallNow()));
  vu::TimerService timers(clock);
  auto r = PlainNode();
  auto a = PlainNode();
  ASSERT_TRUE(r && a);
  auto relay = relay::Relay::New(r->Host(), {relay::WithTimerService(timers)});
  ASSERT_TRUE(relay);
  std::atomic<int> grants{0}, lost{0};
  HolderOptions ho;
  ho.Timers = &timers;
  ho.OnReservation = [&](const Reservation&) { ++grants; };
  ho.OnExpired = [&](const vu::Error&) { ++lost; };
  auto holder = ReservationHolder::Start(a->Host(), r->Info(), ho);
  ASSERT_TRUE(Eventually([&] { return grants.load() == 1; }));
  (void)(*relay)->Close();
  const auto start = clock.Now();
  // Each poll moves the clock a minute on: the failed renewals' back-off is at most one.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(1min);
    return lost.load() > 0;
  }));
  EXPECT_GE(clock.Now() - start, 60min);
  EXPECT_FALSE(holder->Current());
  for (int i = 0; i < 5; ++i) clock.Advance(2min);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(grants.load(), 1);
  holder->Close();
}

}  // namespace
}  // namespace p2p::circuitv2::client
