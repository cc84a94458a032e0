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

// A node without the circuit client, since the tests call client::Reserve and the hop protocol
// themselves. A failed start is recorded with a non-fatal EXPECT and returned as null, so callers
// must ASSERT the pointer before they use it.
std::unique_ptr<CircuitNode> PlainNode() {
  testing::CircuitNodeOptions o;
  o.client = false;
  auto n = testing::NewCircuitNode(std::move(o));
  EXPECT_TRUE(n) << n.error().Message();
  return n ? std::move(*n) : nullptr;
}

// Each call makes a fresh key, so the relay and the constraints see a peer they have not met; a
// test that needs the same peer twice has to keep the ID.
peer::ID RandomID() { return *peer::IDFromPublicKey(*crypto::GenerateEd25519Key()->pub); }

// Dereferences the parse result unchecked, so it takes only text known to be a well-formed
// multiaddr.
multiaddr::Multiaddr MA(const std::string& s) { return *multiaddr::Multiaddr::FromString(s); }

// Renders one address of a reservation, which travels as raw bytes. Bytes that do not parse become
// a marker text, so a comparison fails with a readable value.
std::string AddrText(const std::string& b) {
  auto m = multiaddr::Multiaddr::FromBytes(AsBytes(b));
  return m ? m->String() : "(invalid)";
}

// Passing the length keeps zero bytes inside the ID; a constructor from a C string would stop at
// the first one.
std::string Bytes(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Counts the tracer's events.
struct CountingTracer final : MetricsTracer {
  // The relay calls its tracer from many threads at once, so the counters are atomic and the two
  // status vectors are guarded by mu, which readers in the tests must take as well.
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
  // The conditional yields one of the two atomics itself, not a copy of its value, so the
  // increment lands in the chosen counter.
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
  // The request and the end of the far side's writes are in place before the handler starts.
  // HandleStream is called directly, so it makes no difference which handler the host has
  // registered.
  p2p::testing::FakeConnParams cp;
  cp.remote_peer = from;
  cp.remote_addr = addr;
  cp.local_addr = MA("/ip4/127.0.0.1/udp/1/quic-v1");
  // The stream does not keep its connection alive, so this local must last until the handler has
  // been joined.
  auto conn = p2p::testing::FakeConn::New(cp);
  auto [near, far] = p2p::testing::FakeStream::Pair();
  near->SetConn(conn);
  (void)msgio::WriteDelimited(*far, req);
  (void)far->CloseWrite();
  // The handler gets its own thread while this one reads the reply, so neither waits for the other
  // to finish first. The join comes before both returns: the thread uses r by reference, and
  // everything the handler does, its tracer calls included, is done when Hop returns.
  std::thread t([&r, s = near] { r.HandleStream(s); });
  pb::HopMessage reply;
  util::DelimitedReader rd(*far);
  auto st = rd.ReadMsg(reply);
  t.join();
  if (!st) return std::nullopt;
  return reply;
}

// Without a type the field stays unset, which is how the table sends a typeless request; without
// dest the message has no peer, as in the malformed CONNECT.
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

// Three relays share one host: one on a manual clock with a tracer, one whose filter refuses
// everything, and one already closed. The table runs first, then renewal and expiry are checked on
// the first relay, whose reservation count depends on what the table granted.
TEST(HopRequests, Table) {
  auto r = PlainNode();
  ASSERT_TRUE(r);
  // The timer service refers to this clock and the relay to the timer service, so the declaration
  // order matters: locals are destroyed in reverse, the relay's pointer first and the clock last.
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
  // A /p2p-circuit part marks the requester as being connected through another relay; the relay
  // refuses both RESERVE and CONNECT from such an address.
  const auto relayed = MA("/ip4/198.51.100.7/udp/4001/quic-v1/p2p/" + RandomID().String() + "/p2p-circuit");
  const auto reserved = RandomID(), expiring = RandomID(), unknown = RandomID();
  // Both reservations start at the manual clock's time zero with the default TTL of one hour, so
  // they expire at 3600 s. They must be granted before the table runs, as it names `reserved` as a
  // destination.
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
  // Each case comes from a new peer. The typeless request is the only one granted on the first
  // relay, so that relay holds three reservations after the loop: `reserved`, `expiring` and this
  // one.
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
    // Here the handler ran on this thread and has already returned. Unreadable input is still
    // answered with a status, not with a bare reset.
    pb::HopMessage reply;
    util::DelimitedReader rd(*far);
    ASSERT_TRUE(rd.ReadMsg(reply));
    EXPECT_EQ(reply.status(), pb::MALFORMED_MESSAGE);
  }

  // A renewal is reported as one, with a later expiry.
  const auto first = Hop(**relay, Msg(pb::HopMessage::RESERVE), expiring, direct)->reservation().expire();
  // Ten seconds pass between two renewals, and a renewal counts its hour from the time it is made:
  // expiry moves from 3600 s to 3610 s.
  clock->Advance(10s);
  const auto renewed = Hop(**relay, Msg(pb::HopMessage::RESERVE), expiring, direct)->reservation().expire();
  EXPECT_EQ(renewed, first + 10);
  // Two, because `expiring` was first granted before the table, which makes the request that
  // produced `first` a renewal too.
  EXPECT_EQ(tracer->renewed.load(), 2);

  // Past its expiry, a reservation the collection still holds admits no circuit.
  clock->Advance(1h);
  // The clock stands at 3610 s. Two reservations ran out at 3600 s and the renewed one reaches its
  // end just now, yet all three are still in the table, so the CONNECT below is refused by the
  // expiry time and not by a missing entry.
  EXPECT_EQ((*relay)->Reservations(), 3u) << "the collection has not run past the expiries yet";
  EXPECT_EQ(Hop(**relay, Msg(pb::HopMessage::CONNECT, reserved), RandomID(), direct)->status(),
            pb::NO_RESERVATION);
  // Moves to 3670 s, past the collection due at 3660 s, by which time all three have expired; the
  // tracer is told of three closed reservations.
  clock->Advance(60s);
  EXPECT_EQ((*relay)->Reservations(), 0u);
  EXPECT_EQ(tracer->closedRsvp.load(), 3);
  {
    // The last connect status is that of the CONNECT to the expired reservation, and the first
    // reservation status is the grant to `reserved`.
    std::lock_guard lk(tracer->mu);
    EXPECT_EQ(tracer->connStatus.back(), pb::NO_RESERVATION);
    EXPECT_EQ(tracer->rsvpStatus.front(), pb::OK);
  }
  (void)(*relay)->Close();
  (void)(*denying)->Close();
}

// With one reservation allowed per IP, the second request of p can pass only if its old entry is
// not counted against it. The refusal of another peer at the same address then shows that the
// renewal still occupies the slot, and the relay's table holds one entry, not two.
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
  // The default RelayLimit as the client reads it: 1 << 17 is 131072 bytes, and two minutes are
  // 120 s.
  EXPECT_EQ(rsvp->LimitData, 131072u);
  EXPECT_EQ(rsvp->LimitDuration, 120s);
  // This relay runs on the default timer service, so the remaining time is given a range: at most
  // the full hour, less whatever the exchange took.
  const auto left = rsvp->Expiration - vu::SystemClock().WallNow();
  EXPECT_GT(left, 59min);
  EXPECT_LE(left, 60min);
  if (auto info = r->Host().ConnManager()->GetTagInfo(a->node->id)) {
    EXPECT_EQ(info->Tags["relay-reservation"], 10);
  }
}

// The factory adds three public addresses: one without a peer ID, one ending in another peer's ID
// and one ending in the host's own. The first must come back with the own ID appended, the second
// must be left out, the third must not get a second suffix, and the listen addresses must not
// appear.
TEST(Grants, CarryOwnPublicAddressesOnly) {
  // Addresses only announced, never dialled.
  basichost::testing::NodeOptions no;
  no.kind = basichost::testing::Kind::QUIC;
  // The host's own ID, known once it is made; the host's tasks read it meanwhile.
  struct Self {
    std::mutex mu;
    peer::ID id;
  };
  // Shared with the factory, which keeps its own reference because the host may call it for as
  // long as it lives, beyond the locals of this test.
  auto self = std::make_shared<Self>();
  const auto other = RandomID();
  no.host.AddrsFactory = [self, other](std::vector<multiaddr::Multiaddr> in) {
    std::lock_guard lk(self->mu);
    // With the ID still unknown the third address cannot be built, so the list goes back
    // unchanged.
    if (self->id.bytes().empty()) return in;  // asked while the host is made
    in.push_back(MA("/ip4/1.2.3.1/udp/4001/quic-v1"));
    in.push_back(MA("/ip4/1.2.3.2/udp/4001/quic-v1/p2p/" + other.String()));
    in.push_back(MA("/ip4/1.2.3.3/udp/4001/quic-v1/p2p/" + self->id.String()));
    return in;
  };
  auto r = basichost::testing::NewNode(std::move(no));
  ASSERT_TRUE(r);
  {
    std::lock_guard lk(self->mu);
    self->id = (*r)->id;
  }
  const auto selfID = (*r)->id;
  ASSERT_TRUE((*r)->Listen());
  auto relay = Relay::New(*(*r)->host);
  ASSERT_TRUE(relay);
  auto reply = Hop(**relay, Msg(pb::HopMessage::RESERVE), RandomID(), MA("/ip4/198.51.100.1/tcp/1"));
  ASSERT_TRUE(reply);
  std::vector<std::string> addrs;
  for (const auto& b : reply->reservation().addrs()) addrs.push_back(AddrText(b));
  const std::vector<std::string> want = {"/ip4/1.2.3.1/udp/4001/quic-v1/p2p/" + selfID.String(),
                                         "/ip4/1.2.3.3/udp/4001/quic-v1/p2p/" + selfID.String()};
  // Compares the order too: the addresses are expected in the order in which the factory listed
  // them.
  EXPECT_EQ(addrs, want);
  EXPECT_TRUE(reply->reservation().has_voucher());
}

// A destination that answers the stop request as told and hands each accepted stream
// to the test. Its state is shared with the handler, which may still run on the pool
// after the test has dropped the destination.
class Destination {
 public:
  // OK is the one answer that opens a circuit. Connect replies with the wrong message type and
  // Refuse with a STATUS other than OK, two separate ways for the relay's stop handshake to fail.
  enum class Answer { OK, Connect, Refuse };
  // The handler captures a copy of the shared state and not `this`, so it stays valid after the
  // Destination is gone.
  explicit Destination(CircuitNode& n) : st_(std::make_shared<State>()), answer(st_->answer) {
    n.Host().SetStreamHandler(std::string(proto::ProtoIDv2Stop), [st = st_](std::shared_ptr<network::Stream> s) {
      pb::StopMessage req;
      {
        // The reader has a scope of its own and is gone before the stream is handed on to carry
        // the circuit's data.
        util::DelimitedReader rd(*s);
        if (!rd.ReadMsg(req)) {
          (void)s->Reset();
          return;
        }
      }
      pb::StopMessage reply;
      switch (st->answer.load()) {
        case Answer::OK:
          reply.set_type(pb::StopMessage::STATUS);
          reply.set_status(pb::OK);
          break;
        case Answer::Connect:
          reply.set_type(pb::StopMessage::CONNECT);
          break;
        case Answer::Refuse:
          reply.set_type(pb::StopMessage::STATUS);
          reply.set_status(pb::NO_RESERVATION);
          break;
      }
      (void)msgio::WriteDelimited(*s, reply);
      // Streams are queued after the reply whatever the answer was, so refused ones end up in
      // `accepted` too and a later Next() would return them first.
      std::lock_guard lk(st->mu);
      st->accepted.push_back(std::move(s));
      st->cv.notify_all();
    });
  }
  // Returns the streams in order of arrival and waits until the test deadline if there is none;
  // null means that none came, so callers check it.
  std::shared_ptr<network::Stream> Next() {
    std::unique_lock lk(st_->mu);
    if (!st_->cv.wait_until(lk, vu::testutil::Soon(), [&] { return !st_->accepted.empty(); })) return nullptr;
    auto s = st_->accepted.front();
    st_->accepted.pop_front();
    return s;
  }

 private:
  struct State {
    // Atomic because a test changes the answer while handlers on the pool read it; a handler loads
    // it when it replies, so a change applies to the next request.
    std::atomic<Answer> answer{Answer::OK};
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<network::Stream>> accepted;
  };
  std::shared_ptr<State> st_;

 public:
  // Refers into *st_ and must stay declared after it: members are initialised in declaration
  // order, and this reference is bound through st_.
  std::atomic<Answer>& answer;
};

vu::ContextPtr Ctx() { return vu::WithDeadline(nullptr, vu::testutil::Soon()).first; }

// The relay's answer to `from`'s CONNECT to `dest`, and the hop stream.
std::pair<int, std::shared_ptr<network::Stream>> Connect(CircuitNode& from, CircuitNode& relay, const peer::ID& dest) {
  // Failures before the relay has answered give -1, and a stream that ends without a readable
  // reply gives -2, so neither can be taken for one of the statuses the tests expect.
  if (!from.Host().Connect(Ctx(), relay.Info())) return {-1, nullptr};
  const network::ProtocolID protos[] = {std::string(proto::ProtoIDv2Hop)};
  auto s = from.Host().NewStream(Ctx(), relay.node->id, protos);
  if (!s) return {-1, nullptr};
  (void)msgio::WriteDelimited(**s, Msg(pb::HopMessage::CONNECT, dest));
  pb::HopMessage reply;
  util::DelimitedReader rd(**s);
  if (!rd.ReadMsg(reply)) return {-2, nullptr};
  // After OK this same stream carries the circuit's data. It is returned after a refusal as well,
  // so the status has to be checked first.
  return {reply.status(), *s};
}

// Reads until the end of the stream or an error; the byte count and the error.
std::pair<size_t, vu::Error> Drain(network::Stream& s) {
  std::vector<uint8_t> buf(8192);
  size_t n = 0;
  for (;;) {
    auto r = s.Read(buf);
    // The count is added before the error is looked at, since one read may deliver bytes together
    // with the end. EOF is turned into an empty error, so a set error means an abnormal end such
    // as a reset.
    n += r.N;
    if (r.Err) return {n, vu::Is(r.Err, manet::ErrEOF) ? vu::Error() : r.Err};
  }
}

// In these tests r is the relay's host, a the reserved destination and b the source. SetUp
// installs the stop handler on a, and each test calls Start with its own options before it
// connects.
struct Circuits : ::testing::Test {
  void SetUp() override {
    r = PlainNode();
    a = PlainNode();
    b = PlainNode();
    ASSERT_TRUE(r && a && b);
    dest = std::make_unique<Destination>(*a);
  }
  void Start(std::vector<Option> opts = {}) {
    auto made = Relay::New(r->Host(), std::move(opts));
    ASSERT_TRUE(made) << made.error().Message();
    // Stored before the reservation is attempted, so that TearDown closes the relay even if
    // Reserve fails. An ASSERT here leaves only Start, not the test that called it.
    relay = *made;
    auto rsvp = client::Reserve(Ctx(), a->Host(), r->Info());
    ASSERT_TRUE(rsvp) << rsvp.error().Message();
  }
  // Waits for both peers' counts to reach zero, then looks at b's hop tag once without waiting, so
  // it relies on the tag being removed no later than the counts. A peer without tag info counts as
  // untagged.
  bool CountsGone() {
    return Eventually([&] { return relay->ConnCount(a->node->id) == 0 && relay->ConnCount(b->node->id) == 0; }) &&
           !r->Host().ConnManager()->GetTagInfo(b->node->id).value_or(connmgr::TagInfo{}).Tags.contains(
               "relay-v2-hop");
  }
  void TearDown() override {
    if (relay) (void)relay->Close();
  }
  // The relay keeps a plain reference to r's host. Members are destroyed in reverse order, so the
  // fixture gives up the relay and the destination before the nodes.
  std::unique_ptr<CircuitNode> r, a, b;
  std::unique_ptr<Destination> dest;
  std::shared_ptr<Relay> relay;
};

TEST_F(Circuits, DataLimitEndsOneDirectionOnly) {
  auto tracer = std::make_shared<CountingTracer>();
  Start({WithMetricsTracer(tracer)});
  auto [status, toA] = Connect(*b, *r, a->node->id);
  ASSERT_EQ(status, pb::OK);
  auto atA = dest->Next();
  ASSERT_TRUE(atA);
  EXPECT_EQ(relay->ConnCount(b->node->id), 1);
  EXPECT_EQ(r->Host().ConnManager()->GetTagInfo(b->node->id)->Tags["relay-v2-hop"], 2);

  // Writes from a second thread while this one drains the other end, so a full stream cannot block
  // the test. A write error just ends the loop, as the relay may stop taking data once the limit
  // is reached.
  std::thread writer([s = toA] {
    std::vector<uint8_t> chunk(4096, 0x5a);
    for (int i = 0; i < 33; ++i) {  // 135168 bytes: 4096 past the limit
      if (s->Write(chunk).Err) return;
    }
  });
  auto [got, err] = Drain(*atA);
  writer.join();
  // Exactly 32 of the 33 chunks arrive (32 * 4096 = 131072), followed by a normal end of stream
  // and not a reset.
  EXPECT_EQ(got, 131072u);
  EXPECT_FALSE(err) << err.Message();
  // The other direction goes on.
  std::vector<uint8_t> back(1000, 0xa5);
  ASSERT_FALSE(atA->Write(back).Err);
  ASSERT_TRUE(atA->CloseWrite());
  auto [gotBack, errBack] = Drain(*toA);
  EXPECT_EQ(gotBack, 1000u);
  EXPECT_FALSE(errBack) << errBack.Message();
  (void)toA->Close();
  (void)atA->Close();
  EXPECT_TRUE(CountsGone());
  // The closing event comes from the relay's own tasks, so it is waited for; the byte total is
  // read after it. That total covers the forwarded bytes of both directions, 132072, without the
  // chunk past the limit.
  EXPECT_TRUE(Eventually([&] { return tracer->connClosed.load() == 1; }));
  EXPECT_EQ(tracer->bytes.load(), 131072 + 1000);
}

TEST_F(Circuits, UnlimitedCircuitsCopyEverything) {
  Start({WithLimit(std::nullopt)});
  auto [status, toA] = Connect(*b, *r, a->node->id);
  ASSERT_EQ(status, pb::OK);
  auto atA = dest->Next();
  ASSERT_TRUE(atA);
  std::thread writer([s = toA] {
    std::vector<uint8_t> chunk(4096, 1);
    // 64 * 4096 is 262144 bytes, twice the default limit, so a limit left in force would cut the
    // transfer short.
    for (int i = 0; i < 64; ++i) {
      if (s->Write(chunk).Err) return;
    }
    (void)s->CloseWrite();
  });
  auto [got, err] = Drain(*atA);
  writer.join();
  EXPECT_EQ(got, 64u * 4096);
  EXPECT_FALSE(err);
}

TEST_F(Circuits, DurationLimitEndsBothDirections) {
  // No data is sent and the data limit is 1 MiB, so only the one-second duration can end this
  // circuit.
  Start({WithLimit(RelayLimit{1s, 1 << 20})});
  auto [status, toA] = Connect(*b, *r, a->node->id);
  ASSERT_EQ(status, pb::OK);
  auto atA = dest->Next();
  ASSERT_TRUE(atA);
  const auto start = std::chrono::steady_clock::now();
  // The destination's end is drained as well, and the join returns only once that side has ended
  // too.
  std::thread other([s = atA] { (void)Drain(*s); });
  auto [got, err] = Drain(*toA);
  other.join();
  EXPECT_TRUE(err) << "the relay resets both streams at the deadline";
  // The start is taken after the circuit was opened, when its second is already running, hence 900
  // ms and not the full second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(CountsGone());
}

// MaxCircuits is 16 and counts a peer as source and as destination separately. Here b reaches 16
// as source and a reaches 16 as destination, while c has no circuits and so isolates the limit on
// the source.
TEST_F(Circuits, SeventeenthFromOneSourceIsRefused) {
  Start();
  auto c = PlainNode();
  ASSERT_TRUE(c);
  Destination destC(*c);
  ASSERT_TRUE(client::Reserve(Ctx(), c->Host(), r->Info()));
  std::vector<std::shared_ptr<network::Stream>> open;
  for (int i = 0; i < 16; ++i) {
    auto [status, s] = Connect(*b, *r, a->node->id);
    ASSERT_EQ(status, pb::OK) << i;
    open.push_back(s);
    open.push_back(dest->Next());
  }
  // c is reserved and has no circuit yet, so this refusal can only come from b's count; for the
  // next one both peers are at their limit.
  EXPECT_EQ(Connect(*b, *r, c->node->id).first, pb::RESOURCE_LIMIT_EXCEEDED);
  EXPECT_EQ(Connect(*b, *r, a->node->id).first, pb::RESOURCE_LIMIT_EXCEEDED);
  // Still 16: a refused request must not leave a count behind.
  EXPECT_EQ(relay->ConnCount(b->node->id), 16);
  // Resetting both ends of the 16 circuits frees the slots, after which the request to c that was
  // refused above is granted.
  for (auto& s : open) {
    if (s) (void)s->Reset();
  }
  EXPECT_TRUE(CountsGone());
  EXPECT_EQ(Connect(*b, *r, c->node->id).first, pb::OK);
}

TEST_F(Circuits, StopAnswersOtherThanOKFail) {
  Start();
  for (auto answer : {Destination::Answer::Connect, Destination::Answer::Refuse}) {
    dest->answer = answer;
    EXPECT_EQ(Connect(*b, *r, a->node->id).first, pb::CONNECTION_FAILED);
  }
  // A failed stop handshake has to give back the counts and the tag taken for the attempt.
  EXPECT_TRUE(CountsGone());
}

// The reservation constraints over a table of cases on one clock.
TEST(Constraints, Table) {
  const auto now = std::chrono::floor<std::chrono::seconds>(vu::SystemClock().WallNow());
  const auto later = now + 1h;
  struct Step {
    // A renewal is written as a step with an index used before; a new index is a new peer.
    int peer;  // index into the peers
    const char* addr;
    vu::Duration at;  // time of the call after `now`
    const vu::Error* want;  // null: admitted
  };
  struct Case {
    const char* name;
    std::vector<Step> setup;  // all admitted
    Step last;
  };
  // Setup addresses are formats of {0}: n / 200 + 3, {1}: n % 200, {2}: n (from 1).
  auto many = [](int count, const char* fill) {
    std::vector<Step> out;
    for (int i = 0; i < count; ++i) out.push_back({i, fill, 0s, nullptr});
    return out;
  };
  // The text has no placeholder, so all eight peers share one address and fill
  // MaxReservationsPerIP.
  const auto eightOnOneIP = many(8, "/ip4/198.51.100.1/tcp/1");
  const auto full = many(128, "/ip4/192.0.{0}.{1}/tcp/1");
  // 32 different IPv6 addresses, ::1 to ::20 in hexadecimal, so the limit per IP stays out of play
  // and the one per AS is reached.
  const auto asnFull = many(32, "/ip6/2001:db8::{2:x}/tcp/1");
  const std::vector<Case> cases = {
      {"ninth peer on one IP", eightOnOneIP, {8, "/ip4/198.51.100.1/tcp/1", 0s, &ErrTooManyPeersInIP}},
      {"one of eight renewing", eightOnOneIP, {3, "/ip4/198.51.100.1/tcp/1", 0s, nullptr}},
      {"129th peer", full, {128, "/ip4/192.0.2.1/tcp/1", 0s, &ErrTooManyReservations}},
      {"one of 128 renewing", full, {5, "/ip4/192.0.3.6/tcp/1", 0s, nullptr}},
      {"zone then IPv6", {}, {0, "/ip6zone/eth0/ip6/fe80::1/tcp/1", 0s, nullptr}},
      {"DNS", {}, {0, "/dns4/example.com/tcp/1", 0s, &ErrNoIP}},
      {"IPv4 and its mapped form share a count", eightOnOneIP,
       {8, "/ip6/::ffff:198.51.100.1/tcp/1", 0s, &ErrTooManyPeersInIP}},
      {"33rd peer of one AS", asnFull, {32, "/ip6/2001:db8::ffff/tcp/1", 0s, &ErrTooManyPeersInASN}},
      {"unknown AS counted per IP only", many(32, "/ip6/2001:db9::{2:x}/tcp/1"),
       {32, "/ip6/2001:db9::ffff/tcp/1", 0s, nullptr}},
      {"expired entries stop counting", eightOnOneIP, {8, "/ip4/198.51.100.1/tcp/1", 1h + 1s, nullptr}},
  };
  // The highest index in the table is 128, the 129th peer.
  std::vector<peer::ID> peers;
  for (int i = 0; i < 130; ++i) peers.push_back(RandomID());
  for (const auto& c : cases) {
    Resources rc;
    // New constraints for each case, so no case sees the entries of another.
    constraints cs(rc);
    int n = 0;
    for (const auto& s : c.setup) {
      // Incremented before the formatting, so peer i gets n = i + 1.
      ++n;
      const std::string addr = fmt::format(fmt::runtime(s.addr), n / 200 + 3, n % 200, n);
      ASSERT_TRUE(cs.Reserve(peers[s.peer], MA(addr), later, now + s.at)) << c.name;
    }
    // Time is passed in, so no clock has to move. In the expiry case the call comes at 1 h + 1 s,
    // one second after the eight setup entries ran out, and its own entry would last until 2 h + 1
    // s.
    auto st = cs.Reserve(peers[c.last.peer], MA(c.last.addr), now + c.last.at + 1h, now + c.last.at);
    if (c.last.want) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(vu::Is(st.error(), *c.last.want)) << c.name << ": " << st.error().Message();
    } else {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    }
  }
}

// A refused renewal keeps the peer's entries: its reservation stays with the relay.
TEST(Constraints, RefusedRenewalKeepsTheEntries) {
  const auto now = vu::SystemClock().WallNow();
  Resources rc;
  // With one peer per IP, q at .2 is enough to refuse p's move there.
  rc.MaxReservationsPerIP = 1;
  constraints cs(rc);
  const auto p = RandomID(), q = RandomID();
  ASSERT_TRUE(cs.Reserve(p, MA("/ip4/198.51.100.1/tcp/1"), now + 1h, now));
  ASSERT_TRUE(cs.Reserve(q, MA("/ip4/198.51.100.2/tcp/1"), now + 1h, now));
  // p renews from q's address: refused, and p still counts at its own.
  EXPECT_FALSE(cs.Reserve(p, MA("/ip4/198.51.100.2/tcp/1"), now + 1h, now));
  EXPECT_EQ(cs.Total(), 2u);
  // A new peer is refused at .1, which shows that p's old entry still counts there after the
  // failed renewal.
  EXPECT_FALSE(cs.Reserve(RandomID(), MA("/ip4/198.51.100.1/tcp/1"), now + 1h, now));
  // Removes p's entry alone: the total goes from 2 to 1, and q's remains.
  cs.CleanupPeer(p);
  EXPECT_EQ(cs.Total(), 1u);
}

}  // namespace
}  // namespace p2p::circuitv2::relay
