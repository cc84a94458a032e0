// The initiator on a real host against a real or scripted responder: what it does by
// the peer's addresses and answers, retries, admission, the half-round-trip wait on a
// manual clock and Close during it; and the whole upgrade through the host's options.
#include "p2pstack/p2p/protocol/holepunch/holepuncher.h"

#include <gtest/gtest.h>

#include <prometheus/registry.h>

#include <future>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/protocol/holepunch/svc.h"
#include "p2pstack/p2p/protocol/holepunch/testing/memory_peers.h"
#include "p2pstack/p2p/protocol/holepunch/testing/recording_tracer.h"

namespace p2p::holepunch {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using basichost::testing::Node;
using multiaddr::Multiaddr;
using testing::RecordingTracer;

// Dereferences the parse result without a check, so it takes only well-formed address text.
Multiaddr Ad(std::string_view s) { return *Multiaddr::FromString(s); }

// Shared by the whole process, so each test and each table row gets an address not handed out
// before. The first is /memory/901, which leaves /memory/1 free to serve as an address where
// nobody listens.
std::atomic<int> memoryAddrs{900};
std::string NextMemoryAddr() { return "/memory/" + std::to_string(++memoryAddrs); }

// A responder that follows a script instead of the protocol. It reads the CONNECT,
// runs `beforeAnswer`, answers with `answer`, then reads what follows.
struct ScriptedResponder {
  Message answer;
  std::function<void()> beforeAnswer;
  std::atomic<int> streams{0};

  // The handler keeps a raw pointer to this object, so the script has to stay alive for as long as
  // streams can arrive.
  void Install(host::Host& h) {
    h.SetStreamHandler(std::string(Protocol), [this](std::shared_ptr<network::Stream> s) {
      // Counted before anything is read, so a test that sees 1 here knows an exchange is under way
      // even while beforeAnswer holds back the reply.
      ++streams;
      auto reader = newReader(*s);
      if (!readMessage(reader).ok()) return (void)s->Reset();
      // Runs between the CONNECT and its answer, so a manual clock advanced here adds exactly that
      // much to the round trip the initiator measures.
      if (beforeAnswer) beforeAnswer();
      if (!writeMessage(*s, answer).ok()) return (void)s->Reset();
      (void)readMessage(reader);
      (void)s->Close();
    });
  }
};

// An initiator A that accepted a relayed connection from a responder B, with A's hole
// puncher made once B is identified.
class InitiatorTest : public ::testing::Test {
 protected:
  void Make(const std::string& bListen) {
    medium_ = p2p::testing::MemoryNetwork::New();
    auto a = basichost::testing::NewNode(testing::MemoryPeerOptions(medium_));
    auto b = basichost::testing::NewNode(testing::MemoryPeerOptions(medium_));
    ASSERT_TRUE(a.ok() && b.ok());
    a_ = std::move(*a);
    b_ = std::move(*b);
    aAddr_ = NextMemoryAddr();
    auto circuit = testing::ListenWithCircuit(*a_, aAddr_);
    ASSERT_TRUE(circuit.ok()) << circuit.error().Message();
    circuit_ = *circuit;
    bAddr_ = bListen;
    // With an empty address B has no listener at all, which the row where every dial fails depends
    // on.
    if (!bAddr_.empty()) {
      ASSERT_TRUE(b_->Listen(bAddr_).ok());
    }
  }
  // B dials A through the circuit address, so on A's side the connection is inbound and relayed.
  void Connect() { ASSERT_TRUE(testing::RelayConnect(*b_, *a_, circuit_).ok()); }
  // Comes after Connect: the puncher registers for connection events when it is made, so one made
  // earlier could start its own attempt on the relayed connection and make the test's
  // DirectConnect be refused. A manual timer service goes to both the tracer and the puncher, so
  // both use one clock.
  void StartPuncher(bool ownAddrs = true, util::TimerService* timers = nullptr) {
    Settings st;
    st.timers = timers;
    auto tr = std::make_shared<tracer>(rec_, nullptr, a_->id, timers);
    AddrFunc addrs = [this, ownAddrs] {
      return ownAddrs ? std::vector<Multiaddr>{Ad(aAddr_)} : std::vector<Multiaddr>{};
    };
    hp_ = holePuncher::newHolePuncher(*a_->host, a_->host->IDService(), addrs, tr, st);
  }
  void StartResponderService() {
    auto s = Service::NewService(*b_->host, b_->host->IDService(), [this] { return std::vector<Multiaddr>{Ad(bAddr_)}; });
    ASSERT_TRUE(s.ok());
    svc_ = *s;
    // The service may not be running yet when NewService returns, and an exchange opened too early
    // would find nobody to answer it.
    ASSERT_TRUE(util::testutil::Eventually([&] { return svc_->Running(); }));
  }
  // The table test also calls this by hand after each row and then resets both pointers, so the
  // framework's own call has to cope with null.
  void TearDown() override {
    if (hp_) (void)hp_->Close();
    if (svc_) (void)svc_->Close();
  }

  std::shared_ptr<p2p::testing::MemoryNetwork> medium_;
  // Declared before hp_ and svc_, which were given references to these hosts; members are
  // destroyed in reverse order, so the nodes go last.
  std::unique_ptr<Node> a_, b_;
  std::string aAddr_, bAddr_;
  Multiaddr circuit_;
  std::shared_ptr<RecordingTracer> rec_ = std::make_shared<RecordingTracer>();
  std::shared_ptr<holePuncher> hp_;
  std::shared_ptr<Service> svc_;
};

// Each row builds a new pair of nodes, makes one DirectConnect call, and compares its result and
// the exact sequence of recorded event types.
TEST_F(InitiatorTest, WhatAnAttemptDoesByThePeersAddressesAndAnswers) {
  enum class Responder { Service, AnswersSync, Unreachable };
  struct Row {
    const char* name;
    std::string bListen;  // empty: a memory address (neither public nor private); "-": none
    Responder responder;
    bool connectedFirst;
    bool ownAddrs;
    // The expected events in order; an empty list means that nothing at all may be recorded.
    std::vector<std::string_view> types;
    std::string error;  // empty: success; "%s" stands for B's identifier
  };
  const std::string_view S = StartHolePunchEvtT, A = HolePunchAttemptEvtT, E = EndHolePunchEvtT;
  // A finished exchange records start, attempt and end, so three failed rounds give nine events. A
  // plain dial that succeeds records one event and no exchange follows. Errors before the dial
  // phase record a single protocol error.
  const Row rows[] = {
      {"already connected", "", Responder::Service, true, true, {}, ""},
      {"private addresses only", "/ip4/10.0.0.2/udp/4001/quic-v1", Responder::Service, false, true, {S, A, E}, ""},
      {"a public address that answers", "/ip4/1.2.3.4/udp/4001/quic-v1", Responder::Service, false, true,
       {DirectDialEvtT}, ""},
      {"SYNC instead of CONNECT", "", Responder::AnswersSync, false, true, {ProtocolErrorEvtT},
       "failed to initiateHolePunch: expect CONNECT message, got SYNC"},
      {"every dial fails", "-", Responder::Unreachable, false, true, {S, A, E, S, A, E, S, A, E},
       "all retries for hole punch with peer %s failed"},
      {"no public address of our own", "", Responder::Service, false, false, {ProtocolErrorEvtT},
       "failed to initiateHolePunch: aborting hole punch initiation as we have no public address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rec_ = std::make_shared<RecordingTracer>();
    // The table's markers are translated here: an empty string becomes a fresh memory address,
    // while "-" becomes the empty string, for which Make skips listening.
    Make(row.bListen.empty() ? NextMemoryAddr() : row.bListen == "-" ? "" : row.bListen);
    ScriptedResponder script;
    switch (row.responder) {
      case Responder::Service:
        StartResponderService();
        break;
      case Responder::AnswersSync:
        script.answer = {Message::Type::SYNC, {}};
        script.Install(*b_->host);
        break;
      case Responder::Unreachable:
        // The answer is a valid CONNECT, so the exchange itself succeeds and only the dial to
        // /memory/1 fails; that is what leads to a retry.
        script.answer = {Message::Type::CONNECT, addrsToBytes(std::vector{Ad("/memory/1")})};
        script.Install(*b_->host);
        break;
    }
    Connect();
    if (row.connectedFirst) {
      auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
      // Forcing a direct dial is needed because a relayed connection to B already exists, and
      // Connect could otherwise be content with it.
      ASSERT_TRUE(a_->host->Connect(network::WithForceDirectDial(ctx, "test"), peer::AddrInfo{b_->id, {Ad(bAddr_)}}).ok());
    }
    StartPuncher(row.ownAddrs);

    auto st = hp_->DirectConnect(b_->id);
    std::string conns;
    // Gathered before the checks so that a failing row shows which connections A really had.
    for (auto& c : a_->swarm->ConnsToPeer(b_->id)) conns += " " + c->RemoteMultiaddr().String();
    SCOPED_TRACE("connections:" + conns + "; result: " + (st.ok() ? std::string("ok") : st.error().Message()));
    if (row.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
      // An ok result is not proof enough, since the relayed connection is still a connection to B;
      // this looks for one whose remote address is not a circuit address.
      EXPECT_TRUE(getDirectConnection(*a_->swarm, b_->id));
    } else {
      ASSERT_FALSE(st.ok());
      std::string want = row.error;
      // B's identifier is known only once its node is made, so the placeholder is filled in here
      // and not in the table.
      if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, b_->id.String());
      EXPECT_EQ(st.error().Message(), want);
    }
    EXPECT_EQ(rec_->Types(), std::vector<std::string>(row.types.begin(), row.types.end()));
    if (row.responder == Responder::Unreachable) {
      // The attempt number goes on counting through the retries of one DirectConnect call instead
      // of starting again at 1.
      EXPECT_EQ(rec_->Attempts(b_->id), (std::vector<int>{1, 2, 3}));
    }
    if (!rec_->OfType(DirectDialEvtT).empty()) {
      EXPECT_TRUE(std::get<DirectDialEvt>(rec_->OfType(DirectDialEvtT)[0].Evt).Success);
      EXPECT_EQ(script.streams.load(), 0);  // no exchange after a direct dial
    }
    if (row.responder == Responder::AnswersSync) {
      EXPECT_EQ(script.streams.load(), 1);  // no retry
    }
    // The puncher and the service are closed and dropped before the nodes they refer to, and all
    // of it before the next row's Make replaces the nodes.
    TearDown();
    hp_.reset();
    svc_.reset();
    a_.reset();
    b_.reset();
  }
}

// Holds the first attempt inside the responder's script while a second one asks for admission,
// then lets the first finish to show that the refusal did not disturb it.
TEST_F(InitiatorTest, OneAttemptPerPeerAtATime) {
  Make(NextMemoryAddr());
  std::promise<void> release;
  // A shared future can be copied, which the script's std::function needs of the lambda that
  // captures it.
  auto released = release.get_future().share();
  ScriptedResponder script;
  script.answer = {Message::Type::CONNECT, addrsToBytes(std::vector{Ad(bAddr_)})};
  script.beforeAnswer = [released] { released.wait(); };
  script.Install(*b_->host);
  Connect();
  StartPuncher();
  auto first = std::async(std::launch::async, [&] { return hp_->DirectConnect(b_->id); });
  // The stream's arrival proves that the first attempt was admitted; without this wait the second
  // call could get in first.
  ASSERT_TRUE(util::testutil::Eventually([&] { return script.streams.load() == 1; }));
  auto second = hp_->DirectConnect(b_->id);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "another hole punching attempt to this peer is active");
  // Must come before first.get(), which would otherwise wait forever on a responder that never
  // answers.
  release.set_value();
  auto st = first.get();
  EXPECT_TRUE(st.ok()) << st.error().Message();
}

// With a measured round trip of 81 ms the dial is due 40.5 ms after SYNC; the clock stops just
// short of that, at 40 ms, and then crosses it.
TEST_F(InitiatorTest, DialsHalfTheRoundTripAfterSync) {
  util::ManualClock clock;
  util::TimerService timers(clock);
  Make(NextMemoryAddr());
  ScriptedResponder script;
  script.answer = {Message::Type::CONNECT, addrsToBytes(std::vector{Ad(bAddr_)})};
  script.beforeAnswer = [&] { clock.Advance(81ms); };
  script.Install(*b_->host);
  Connect();
  StartPuncher(true, &timers);
  auto result = std::async(std::launch::async, [&] { return hp_->DirectConnect(b_->id); });
  // One armed timer means the exchange is over and the wait has begun, so the following advances
  // count from the right moment.
  ASSERT_TRUE(util::testutil::Eventually([&] { return timers.ArmedCount() == 1; }));
  clock.Advance(40ms);
  EXPECT_EQ(timers.ArmedCount(), 1u);  // not yet
  EXPECT_TRUE(rec_->OfType(StartHolePunchEvtT).empty());
  // 40 ms plus 500 us is exactly half of 81 ms.
  clock.Advance(500us);
  ASSERT_TRUE(rec_->WaitForCount(StartHolePunchEvtT, 1));
  // The event carries the whole round trip, not the half that was waited.
  EXPECT_EQ(std::get<StartHolePunchEvt>(rec_->OfType(StartHolePunchEvtT)[0].Evt).RTT, 81ms);
  auto st = result.get();
  EXPECT_TRUE(st.ok()) << st.error().Message();
}

// A 10 s round trip gives a 5 s wait on a clock that nobody advances again, so only cancellation
// by Close can end it.
TEST_F(InitiatorTest, CloseEndsTheWaitForTheDial) {
  util::ManualClock clock;
  util::TimerService timers(clock);
  Make(NextMemoryAddr());
  ScriptedResponder script;
  script.answer = {Message::Type::CONNECT, addrsToBytes(std::vector{Ad(bAddr_)})};
  script.beforeAnswer = [&] { clock.Advance(10s); };
  script.Install(*b_->host);
  Connect();
  StartPuncher(true, &timers);
  auto result = std::async(std::launch::async, [&] { return hp_->DirectConnect(b_->id); });
  ASSERT_TRUE(util::testutil::Eventually([&] { return timers.ArmedCount() == 1; }));  // 5 s to go
  auto closed = std::async(std::launch::async, [&] { return hp_->Close(); });
  // Close waits for running attempts, so a wait that ignored cancellation would show up here as a
  // missed deadline.
  ASSERT_EQ(closed.wait_until(util::testutil::Soon()), std::future_status::ready);
  auto st = result.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), util::ErrCanceled)) << st.error().Message();
  // Cancelled during the wait, the attempt never reached its dial, so no start was recorded.
  EXPECT_TRUE(rec_->OfType(StartHolePunchEvtT).empty());
  // Closed: nothing more is admitted.
  EXPECT_EQ(hp_->DirectConnect(b_->id).error().Message(), "hole punching service closing");
}

// Both sides through the host's options: B reaches A through the relay, A's hole
// puncher notices, and the two meet on a direct connection.
TEST(HolePunchHost, ARelayedConnectionBecomesDirect) {
  auto medium = p2p::testing::MemoryNetwork::New();
  auto recA = std::make_shared<RecordingTracer>(), recB = std::make_shared<RecordingTracer>();
  prometheus::Registry reg;
  auto make = [&](std::shared_ptr<RecordingTracer> rec) {
    auto o = testing::MemoryPeerOptions(medium);
    o.host.EnableHolePunching = true;
    o.host.EnableMetrics = true;
    o.host.PrometheusRegisterer = &reg;
    o.host.HolePunchingOptions = {WithTracer(std::move(rec))};
    return basichost::testing::NewNode(std::move(o));
  };
  auto a = make(recA), b = make(recB);
  ASSERT_TRUE(a.ok() && b.ok());
  // Public-looking addresses (only the memory medium serves them): the services start.
  auto circuit = testing::ListenWithCircuit(**a, "/ip4/1.2.3.1/udp/4001/quic-v1");
  ASSERT_TRUE(circuit.ok());
  ASSERT_TRUE((*b)->Listen("/ip4/1.2.3.2/udp/4001/quic-v1").ok());
  auto hasHandler = [](Node& n) {
    auto ps = n.host->Mux()->Protocols();
    return std::find(ps.begin(), ps.end(), std::string(Protocol)) != ps.end();
  };
  // The protocol handler appears only when a service has started; connecting before both have it
  // could leave the exchange without a responder.
  ASSERT_TRUE(util::testutil::Eventually([&] { return hasHandler(**a) && hasHandler(**b); }));
  // B's peer store must not offer A's public address for a plain dial: only the relay.
  ASSERT_TRUE(testing::RelayConnect(**b, **a, *circuit).ok());

  // Either last event counts as the end of the upgrade: a finished hole punch or a plain dial.
  ASSERT_TRUE(recA->WaitFor([](const std::vector<Event>& evs) {
    return !evs.empty() && (evs.back().Type == EndHolePunchEvtT || evs.back().Type == DirectDialEvtT);
  }));
  EXPECT_TRUE(util::testutil::Eventually([&] { return getDirectConnection(*(*a)->swarm, (*b)->id) != nullptr; }));
  auto types = recA->Types();
  // A public address of B was known from identify, so a plain dial comes first.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types[0], DirectDialEvtT);
  // The metrics tracer was made (its counters registered) and then replaced by ours.
  const auto families = reg.Collect();
  EXPECT_TRUE(std::any_of(families.begin(), families.end(),
                          [](const auto& f) { return f.name == "libp2p_holepunch_outcomes_total"; }));
  // Closing the host closes the service: the handler is gone.
  (void)(*a)->host->Close();
  EXPECT_FALSE(hasHandler(**a));
}

}  // namespace
}  // namespace p2p::holepunch
