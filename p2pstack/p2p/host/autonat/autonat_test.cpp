// The reachability tracker on a manual clock: probes go to a function of the test,
// which answers each one when the test says so.
#include "p2pstack/p2p/host/autonat/autonat.h"

#include <gtest/gtest.h>

#include <prometheus/registry.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "util/chan.h"
#include "util/clock.h"
#include "util/executor.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/host/autonat/testing/autonat_testing.h"
#include "p2pstack/p2p/host/basic/testing/test_host.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::autonat {
namespace {

namespace util = vantle::util;
using multiaddr::Multiaddr;
using network::Reachability;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::MetricValue;

using testing::MA;

// Forwards to the real tracer (so the registry holds the series) and lets the test
// wait for the loop's passes: every pass ends by reporting the next probe time.
class RecordingTracer final : public MetricsTracer {
 public:
  explicit RecordingTracer(prometheus::Registry& reg) : real_(NewMetricsTracer({WithRegisterer(&reg)})) {}

  void NextProbeTime(util::WallTime t) override {
    real_->NextProbeTime(t);
    std::lock_guard lk(mu_);
    ++passes_;
    next_ = t;
    if (observedPending_) {
      observedPending_ = false;
      ++observedPasses_;
      observedNext_ = t;
    }
    cv_.notify_all();
  }
  void OutgoingDialRefused(std::string_view r) override { real_->OutgoingDialRefused(r); }
  void OutgoingDialResponse(ResponseStatus s) override { real_->OutgoingDialResponse(s); }
  void ReachabilityStatus(Reachability r) override { real_->ReachabilityStatus(r); }
  void ReachabilityStatusConfidence(int c) override {
    real_->ReachabilityStatusConfidence(c);
    std::lock_guard lk(mu_);
    confidence_ = c;
    passesAtConfidence_ = passes_;
    observedPending_ = true;
    cv_.notify_all();
  }
  void ReceivedDialResponse(ResponseStatus s) override { real_->ReceivedDialResponse(s); }

  int passes() {
    std::lock_guard lk(mu_);
    return passes_;
  }
  // Waits until the loop completed a pass after `before` passes; the next probe time
  // that pass computed.
  util::WallTime WaitPass(int before) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_until(lk, util::testutil::Soon(), [&] { return passes_ > before; }));
    return next_;
  }
  int confidence() {
    std::lock_guard lk(mu_);
    return confidence_;
  }
  // Every answer but a refusal is an observation, reported just before its own pass.
  int observedPasses() {
    std::lock_guard lk(mu_);
    return observedPasses_;
  }
  // Waits for the pass of the observation after `before` of them; that pass's next time.
  util::WallTime WaitObservedPass(int before) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_until(lk, util::testutil::Soon(), [&] { return observedPasses_ > before; }));
    return observedNext_;
  }
  // A pass after an answer may be one the answer did not cause (an identified peer's),
  // so a case that starts from a confidence waits for it and for the end of its pass.
  bool WaitConfidence(int want) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, util::testutil::Soon(),
                          [&] { return confidence_ == want && passes_ > passesAtConfidence_; });
  }

 private:
  std::shared_ptr<MetricsTracer> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
  int confidence_ = -1;
  int passesAtConfidence_ = 0;
  util::WallTime next_{};
  bool observedPending_ = false;
  int observedPasses_ = 0;
  util::WallTime observedNext_{};
};

struct Call {
  util::MonoTime at;
  peer::ID p;
  std::shared_ptr<util::Chan<testing::Answer>> answer;
};

struct Tracker {
  util::ManualClock clock;
  util::TimerService timers{clock};
  // The loop's jobs run on this one worker, so a job posted here runs only after the
  // loop's running job has ended (see WaitLoopJob).
  util::Executor exec{1, "autonat test loop"};
  std::shared_ptr<p2p::testing::MemoryNetwork> mem = p2p::testing::MemoryNetwork::New();
  std::unique_ptr<basichost::testing::Node> a;
  std::vector<std::unique_ptr<basichost::testing::Node>> peers;
  std::shared_ptr<testing::ScriptedDialer> dialer = std::make_shared<testing::ScriptedDialer>();
  prometheus::Registry reg;
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>(reg);
  util::Chan<Call> calls{16};
  std::mutex addrMu;
  std::vector<Multiaddr> ourAddrs{MA("/ip4/1.1.1.1/udp/4001/quic-v1")};
  std::unique_ptr<AutoNAT> an;
  std::unique_ptr<event::Subscription> reach;
  util::MonoTime start;

  // Without `advertised` the node has no address, so no address event wakes the loop.
  explicit Tracker(int npeers = 1, std::vector<Multiaddr> advertised = {}) {
    basichost::testing::NodeOptions o;
    o.memory = mem;
    auto ao = o;
    if (!advertised.empty()) ao.host.AddrsFactory = [advertised](std::vector<Multiaddr>) { return advertised; };
    a = std::move(*basichost::testing::NewNode(ao));
    for (int i = 0; i < npeers; ++i) {
      auto n = std::move(*basichost::testing::NewNode(o));
      // The peer speaks AutoNAT, so identify records the protocol for it.
      n->host->SetStreamHandler(std::string(AutoNATProto), [](std::shared_ptr<network::Stream> s) { (void)s->Reset(); });
      EXPECT_TRUE(n->Listen().ok());
      EXPECT_TRUE(a->host->Connect(util::Background(), n->Info()).ok());
      const network::ProtocolID protos[] = {std::string(AutoNATProto)};
      EXPECT_TRUE(a->ps->AddProtocols(n->id, protos).ok());
      const Multiaddr pub[] = {MA(fmt::format("/ip4/9.9.9.{}/udp/4001/quic-v1", i + 1))};
      a->ps->AddAddrs(n->id, pub, peerstore::TTLPermanent);
      peers.push_back(std::move(n));
    }
    reach = std::move(*a->host->EventBus()->Subscribe({event::TypeOf<event::EvtLocalReachabilityChanged>()}));
  }
  ~Tracker() {
    if (an) (void)an->Close();
  }

  util::Status Start(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {
        UsingAddresses([this] {
          std::lock_guard lk(addrMu);
          return ourAddrs;
        }),
        WithMetricsTracer(tracer),
        WithRuntime(&timers, nullptr, &exec),
        withProbe([this](const util::ContextPtr& ctx, const peer::ID& p) -> util::Status {
          auto ans = std::make_shared<util::Chan<testing::Answer>>(1);
          if (!calls.Send(Call{clock.Now(), p, ans}, ctx).ok()) return util::Error::New("closed");
          auto r = ans->Recv(ctx);
          if (!r) return r.error();
          if (r->err) return r->err;
          return {};
        }),
        EnableService(dialer),
    };
    opts.insert(opts.end(), extra.begin(), extra.end());
    start = clock.Now();
    auto r = New(*a->host, std::move(opts));
    if (!r) return r.error();
    an = std::move(*r);
    return {};
  }

  Call NextCall() {
    auto c = calls.Recv(util::testutil::Soon());
    EXPECT_TRUE(c.ok()) << "no probe started";
    return c.ok() ? *c : Call{};
  }
  // Waits until the loop job running now (if any) has ended.
  void WaitLoopJob() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    ASSERT_TRUE(exec.Post([done] { done->set_value(); }));
    ASSERT_EQ(f.wait_until(util::testutil::Soon()), std::future_status::ready);
  }
  // Moves the clock until a probe starts (a due timer fires at the next Advance).
  // Returns once the timer's pass is over too, so that a later pass is the answer's.
  // Counting passes cannot tell: another peer event (an identify push) may make a
  // pass of its own while the timer's job has started the probe but not yet ended.
  Call AdvanceUntilCall(util::Duration step) {
    clock.Advance(step);
    for (auto until = util::testutil::Soon(); std::chrono::steady_clock::now() < until;) {
      auto c = calls.Recv(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      if (c.ok()) {
        WaitLoopJob();  // the probe started from the timer's job, which ends with its pass
        return *c;
      }
      clock.Advance(util::Duration::zero());
    }
    ADD_FAILURE() << "no probe started by " << std::chrono::duration_cast<seconds>(clock.Now() - start).count() << " s";
    return Call{};
  }
  bool NoCallFor(std::chrono::milliseconds d) { return !calls.Recv(std::chrono::steady_clock::now() + d).ok(); }

  // Answers a probe and waits for the loop's pass over it; the next probe time. An
  // identified peer may make a pass of its own meanwhile, so an observed answer waits
  // for the pass that follows its observation; a refusal observes nothing.
  util::WallTime Answer(const Call& c, util::Error err) {
    const bool refusal = err && IsDialRefused(err);
    const int before = refusal ? tracer->passes() : tracer->observedPasses();
    EXPECT_TRUE(c.answer->Send(testing::Answer{err}).ok());
    return refusal ? tracer->WaitPass(before) : tracer->WaitObservedPass(before);
  }
  // Probes after `after` and answers with `err`.
  util::WallTime Probe(util::Duration after, util::Error err) {
    auto c = AdvanceUntilCall(after);
    return Answer(c, err);
  }
  bool ServiceOn() {
    auto protos = a->host->Mux()->Protocols();
    return std::find(protos.begin(), protos.end(), std::string(AutoNATProto)) != protos.end();
  }
  std::vector<Reachability> Events() {
    std::vector<Reachability> out;
    while (auto v = reach->Out().TryRecv()) out.push_back(std::any_cast<event::EvtLocalReachabilityChanged>(*v).Reachability);
    return out;
  }
  // Events arrive from a pool job after the pass: wait for `n` of them.
  std::vector<Reachability> WaitEvents(size_t n) {
    std::vector<Reachability> out;
    while (out.size() < n) {
      auto v = reach->Out().Recv(util::testutil::Soon());
      if (!v.ok()) break;
      out.push_back(std::any_cast<event::EvtLocalReachabilityChanged>(*v).Reachability);
    }
    return out;
  }
  // The wall time of the current clock reading plus d, to the second.
  int64_t WallSeconds(util::WallTime t) const {
    return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  }
  int64_t DueIn(util::Duration d) { return WallSeconds(clock.WallNow() + std::chrono::duration_cast<util::WallTime::duration>(d)); }
};

const util::Error kDialError = MakeError(ResponseStatus::E_DIAL_ERROR, "dial failed");
const util::Error kRefused = MakeError(ResponseStatus::E_DIAL_REFUSED, "too many dials");

// Without peers nothing but the test wakes the loop (no identify traffic), and a probe
// time with nobody to ask still moves the last probe start: each pass reports the next.
TEST(AutoNATTracker, FirstProbeAfterTheBootDelayOrAtOnceOnAnEvent) {
  {
    Tracker t(0);
    ASSERT_TRUE(t.Start().ok());
    t.clock.Advance(seconds(15) - std::chrono::milliseconds(1));
    EXPECT_TRUE(t.NoCallFor(std::chrono::milliseconds(100)));
    EXPECT_EQ(t.tracer->passes(), 0);
    t.clock.Advance(std::chrono::milliseconds(1));
    auto next = t.tracer->WaitPass(0);
    EXPECT_EQ(t.WallSeconds(next), t.DueIn(seconds(90)));  // the probe time was 15 s
  }
  {
    Tracker t(0);
    ASSERT_TRUE(t.Start().ok());
    t.clock.Advance(seconds(1));
    auto em = std::move(*t.a->host->EventBus()->Emitter(event::TypeOf<event::EvtLocalAddressesUpdated>()));
    ASSERT_TRUE(em->Emit(event::EvtLocalAddressesUpdated{}).ok());
    auto next = t.tracer->WaitPass(0);
    EXPECT_EQ(t.WallSeconds(next), t.DueIn(util::Duration::zero()));  // at once
    // The pass arms its timer just after reporting the time; a due timer fires at the
    // next Advance.
    for (auto until = util::testutil::Soon(); t.tracer->passes() < 2 && std::chrono::steady_clock::now() < until;) {
      t.clock.Advance(util::Duration::zero());
      std::this_thread::yield();
    }
    next = t.tracer->WaitPass(1);
    EXPECT_EQ(t.WallSeconds(next), t.DueIn(seconds(90)));  // the probe time was 1 s
    (void)em->Close();
  }
}

TEST(AutoNATTracker, StatusAndConfidenceTransitions) {
  Tracker t;
  ASSERT_TRUE(t.Start().ok());
  EXPECT_TRUE(t.ServiceOn());
  EXPECT_EQ(t.an->Status(), Reachability::Unknown);

  // Unknown → Public at the first success; confidence climbs to 3 by the fourth.
  auto next = t.Probe(seconds(15), {});
  EXPECT_EQ(t.an->Status(), Reachability::Public);
  EXPECT_EQ(t.tracer->confidence(), 0);
  EXPECT_EQ(t.WaitEvents(1), std::vector<Reachability>{Reachability::Public});
  EXPECT_EQ(t.WallSeconds(next), t.DueIn(seconds(90)));
  for (int i = 1; i <= 3; ++i) next = t.Probe(seconds(90), {});
  EXPECT_EQ(t.tracer->confidence(), 3);
  EXPECT_EQ(t.WallSeconds(next), t.DueIn(minutes(15)));  // full confidence: the refresh interval

  // Three dial errors only wear the confidence down; the fourth makes us Private and
  // switches the service off.
  next = t.Probe(minutes(15), kDialError);
  next = t.Probe(seconds(90), kDialError);
  next = t.Probe(seconds(90), kDialError);
  EXPECT_EQ(t.an->Status(), Reachability::Public);
  EXPECT_EQ(t.tracer->confidence(), 0);
  EXPECT_TRUE(t.ServiceOn());
  next = t.Probe(seconds(90), kDialError);
  EXPECT_EQ(t.an->Status(), Reachability::Private);
  EXPECT_FALSE(t.ServiceOn());
  EXPECT_EQ(t.WaitEvents(1), std::vector<Reachability>{Reachability::Private});

  // Any other failure (here the missing-status answer) counts as Unknown: from
  // confidence 0 the status falls to Unknown and the service comes back.
  next = t.Probe(seconds(90), util::Error::New("unexpected response: missing status"));
  EXPECT_EQ(t.an->Status(), Reachability::Unknown);
  EXPECT_TRUE(t.ServiceOn());
  EXPECT_EQ(t.WaitEvents(1), std::vector<Reachability>{Reachability::Unknown});

  // The six series, as the last runs left them.
  EXPECT_EQ(MetricValue(t.reg, "libp2p_autonat_reachability_status"), 0);
  EXPECT_EQ(MetricValue(t.reg, "libp2p_autonat_reachability_status_confidence"), 0);
  EXPECT_EQ(MetricValue(t.reg, "libp2p_autonat_next_probe_timestamp"), static_cast<double>(t.WallSeconds(next)));
}

TEST(AutoNATTracker, ProbeTimes) {
  struct Case {
    const char* name;
    // Brings the tracker to its state; returns the next probe time of the last pass.
    std::function<util::WallTime(Tracker&)> run;
    util::Duration due;  // after the last probe start
  };
  const Case cases[] = {
      {"a refusal while Unknown", [](Tracker& t) { return t.Probe(seconds(15), kRefused); }, seconds(2)},
      {"an AutoNAT peer identified while Unknown",
       [](Tracker& t) {
         auto c = t.AdvanceUntilCall(seconds(15));
         auto em = std::move(*t.a->host->EventBus()->Emitter(event::TypeOf<event::EvtPeerIdentificationCompleted>()));
         const int before = t.tracer->passes();
         event::EvtPeerIdentificationCompleted ev;
         ev.Peer = t.peers[0]->id;
         EXPECT_TRUE(em->Emit(ev).ok());
         auto next = t.tracer->WaitPass(before);
         (void)em->Close();
         (void)c;  // left unanswered: still Unknown
         return next;
       },
       seconds(2)},
      {"an AutoNAT peer identified while Public at full confidence",
       [](Tracker& t) {
         t.Probe(seconds(15), {});
         for (int i = 0; i < 3; ++i) t.Probe(seconds(90), {});
         EXPECT_TRUE(t.tracer->WaitConfidence(3));
         auto em = std::move(*t.a->host->EventBus()->Emitter(event::TypeOf<event::EvtPeerIdentificationCompleted>()));
         const int before = t.tracer->passes();
         event::EvtPeerIdentificationCompleted ev;
         ev.Peer = t.peers[0]->id;
         EXPECT_TRUE(em->Emit(ev).ok());
         auto next = t.tracer->WaitPass(before);
         (void)em->Close();
         return next;
       },
       minutes(15)},
      {"a new public address at confidence 3",
       [](Tracker& t) {
         t.Probe(seconds(15), {});
         for (int i = 0; i < 3; ++i) t.Probe(seconds(90), {});
         EXPECT_TRUE(t.tracer->WaitConfidence(3));
         {
           std::lock_guard lk(t.addrMu);
           t.ourAddrs.push_back(MA("/ip4/1.1.1.2/udp/4001/quic-v1"));
         }
         auto em = std::move(*t.a->host->EventBus()->Emitter(event::TypeOf<event::EvtLocalAddressesUpdated>()));
         const int before = t.tracer->passes();
         EXPECT_TRUE(em->Emit(event::EvtLocalAddressesUpdated{}).ok());
         auto next = t.tracer->WaitPass(before);
         EXPECT_EQ(t.tracer->confidence(), 3);  // lowered to 2 outside an observation
         (void)em->Close();
         return next;
       },
       seconds(90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    ASSERT_TRUE(t.Start().ok());
    // All the cases end with the clock at the last probe start.
    auto next = c.run(t);
    EXPECT_EQ(t.WallSeconds(next), t.DueIn(c.due));
  }
}

TEST(AutoNATTracker, NoSeventhProbeWhileSixArePending) {
  Tracker t(7);
  // Probes that outlive the six probe intervals.
  ASSERT_TRUE(t.Start({WithTimeouts(std::chrono::hours(1), seconds(15))}).ok());
  std::vector<Call> pending;
  pending.push_back(t.AdvanceUntilCall(seconds(15)));
  for (int i = 1; i < 6; ++i) pending.push_back(t.AdvanceUntilCall(seconds(90)));
  t.clock.Advance(seconds(90));
  EXPECT_TRUE(t.NoCallFor(std::chrono::milliseconds(200)));
  // An answer frees a place; the next expiry starts a probe again.
  t.Answer(pending.back(), {});
  pending.pop_back();
  auto c = t.AdvanceUntilCall(seconds(90));
  EXPECT_NE(c.p, peer::ID());
}

TEST(AutoNATTracker, APeerOnOurOwnPublicIPIsNeverAsked) {
  Tracker t(2, {MA("/ip4/1.1.1.1/udp/4001/quic-v1")});
  const Multiaddr ours[] = {MA("/ip4/1.1.1.1/udp/9999/quic-v1")};
  t.a->ps->AddAddrs(t.peers[0]->id, ours, peerstore::TTLPermanent);
  ASSERT_TRUE(t.Start().ok());
  // The host's first address event wakes the loop: the first probe starts at once.
  for (int i = 0; i < 4; ++i) {
    auto c = t.AdvanceUntilCall(i == 0 ? util::Duration::zero() : seconds(90));
    EXPECT_EQ(c.p, t.peers[1]->id);
    t.Answer(c, util::Error::New("stream reset"));
  }

  dialPolicy policy(t.a->host.get());
  const Multiaddr goodAndOwn[] = {MA("/ip4/9.9.9.9/udp/1/quic-v1"), MA("/ip4/1.1.1.1/udp/1/quic-v1")};
  const Multiaddr relayAndPrivate[] = {MA("/ip4/9.9.9.9/udp/1/quic-v1/p2p-circuit"), MA("/ip4/10.0.0.1/udp/1/quic-v1")};
  const Multiaddr good[] = {MA("/dns4/example.com/udp/1/quic-v1"), MA("/ip4/9.9.9.9/udp/1/quic-v1")};
  EXPECT_TRUE(policy.skipPeer(goodAndOwn));
  EXPECT_TRUE(policy.skipPeer(relayAndPrivate));
  EXPECT_FALSE(policy.skipPeer(good));
  EXPECT_TRUE(policy.skipDial(MA("/ip4/1.1.1.1/tcp/5")));
  EXPECT_TRUE(policy.skipDial(MA("/dns4/example.com/tcp/5")));
  EXPECT_FALSE(policy.skipDial(MA("/ip4/9.9.9.9/tcp/5")));
}

TEST(AutoNATTracker, ForcedReachability) {
  {
    Tracker t;
    ASSERT_TRUE(t.Start({WithReachability(Reachability::Public)}).ok());
    EXPECT_EQ(t.an->Status(), Reachability::Public);
    EXPECT_EQ(t.WaitEvents(1), std::vector<Reachability>{Reachability::Public});
    EXPECT_TRUE(t.ServiceOn());
    t.clock.Advance(minutes(30));
    EXPECT_TRUE(t.NoCallFor(std::chrono::milliseconds(100)));
    EXPECT_TRUE(t.Events().empty());
  }
  {
    Tracker t;
    ASSERT_TRUE(t.Start({WithReachability(Reachability::Private)}).ok());
    EXPECT_EQ(t.an->Status(), Reachability::Private);
    EXPECT_FALSE(t.ServiceOn());
  }
}

TEST(AutoNATTracker, OptionErrors) {
  Tracker t;
  EXPECT_EQ(t.Start({EnableService(t.a->host->Network())}).error().Message(), "dialer should not be that of the host");
  EXPECT_EQ(t.Start({UsingAddresses(nullptr)}).error().Message(), "invalid address function supplied");
}

}  // namespace
}  // namespace p2p::autonat
