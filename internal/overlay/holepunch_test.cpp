// Relay-assisted hole punching without a network: the messages, the sender's choice of
// peers and addresses, the receiver's decisions (with stand-in tasks) and the punch
// task (with a stand-in network), all paced by a manual clock.
#include "internal/overlay/holepunch.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/controller/controlPlane/p2p/holepunch.h"
#include "internal/dataPlane/p2p/holepunch.h"
#include "internal/logger/log_lines_testing.h"
#include "model/controller_flags.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/crypto/key.h"
#include "util/testing/test_deadline.h"

namespace vantle::overlay {
namespace {

namespace cfg = p2p::config;
using namespace std::chrono_literals;
using util::testutil::Eventually;

// Each call makes a fresh Ed25519 key, so two calls give two different IDs. The text is real
// enough for peer::Decode, which Deliver relies on and which a made-up string would fail.
std::string NewID() {
  auto kp = p2p::crypto::GenerateEd25519Key();
  return p2p::peer::IDFromPrivateKey(*kp.value().priv).value().String();
}

// ---- messages ----

TEST(ExchangeMessage, SenderBytesForAFixedState) {
  const std::string msg = MarshalExchangeData({"/ip4/11.0.0.1/udp/4001/quic-v1", "/ip4/10.0.1.2/udp/4001/quic-v1"},
                                              {"12D3KooWB", "12D3KooWA"});
  EXPECT_EQ(msg,
            R"({"Addrs":{"/ip4/10.0.1.2/udp/4001/quic-v1":true,"/ip4/11.0.0.1/udp/4001/quic-v1":true},)"
            R"("NeighborPeerId":{"12D3KooWA":{},"12D3KooWB":{}}})");
  // An empty address set is still written as an empty object, neither as null nor by leaving the
  // key out.
  EXPECT_EQ(MarshalExchangeData({}, {"x"}), R"({"Addrs":{},"NeighborPeerId":{"x":{}}})");
}

TEST(ExchangeMessage, RelayMessagesParseOrFailCleanly) {
  const std::string peer = NewID();
  const std::string a = "/ip4/11.0.0.2/udp/4001/quic-v1/p2p/" + peer;
  struct Case {
    std::string text;
    bool ok;
    size_t addrs;
  };
  // A hundred arrays nested in each other and correctly closed: the text is valid JSON, so its row
  // cannot fail for its syntax.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  std::string many = "{";
  for (size_t i = 0; i <= kExchangeMaxAddrs; ++i) many += (i ? ",\"" : "\"") + a + std::to_string(i) + "\":1";
  many += "}";
  // The accepted rows carry true, a nested object and null as values, so only the keys matter. An
  // array or a bare string holding the same good address is refused, as is an object with no
  // entries.
  const Case cases[] = {
      {"{\"" + a + "\":true}", true, 1},
      {"{\"" + a + "\":{\"nested\":[1,2,{}]},\"/ip4/10.0.2.2/udp/4001/quic-v1/p2p/" + peer + "\":null}", true, 2},
      {"{}", false, 0},
      {"", false, 0},
      {"not json", false, 0},
      {"[\"" + a + "\"]", false, 0},
      {"\"" + a + "\"", false, 0},
      {R"({"/ip4/11.0.0.2/udp/4001/quic-v1":true})", false, 0},  // no peer identifier
      {R"({"garbage":true})", false, 0},
      {"{\"" + a + "\":" + deep + "}", false, 0},
      {many, false, 0},
      {"{\"" + a + "\":true", false, 0},
  };
  for (const auto& c : cases) {
    auto m = ParseAddressMessage(c.text);
    ASSERT_EQ(m.ok(), c.ok) << c.text.substr(0, 120);
    // A refused message has no value, so the checks through m-> below must not be reached for it.
    if (!c.ok) continue;
    EXPECT_EQ(m->addrs.size(), c.addrs);
    // The peer is read from the /p2p/ part of the keys; in the row with two addresses both name
    // the same one.
    EXPECT_EQ(m->peer.String(), peer);
  }
}

TEST(HolePunchOrder, PublicFirstThenBytesUnparsableByBytes) {
  EXPECT_EQ(sortedAddrsByPublicFirst({"/ip4/10.0.0.1/udp/1/quic-v1", "/ip4/8.8.8.8/udp/1/quic-v1",
                                      "/ip4/1.1.1.1/udp/1/quic-v1", "/ip4/192.168.1.1/udp/1/quic-v1"}),
            (std::vector<std::string>{"/ip4/1.1.1.1/udp/1/quic-v1", "/ip4/8.8.8.8/udp/1/quic-v1",
                                      "/ip4/10.0.0.1/udp/1/quic-v1", "/ip4/192.168.1.1/udp/1/quic-v1"}));
  // An unparsable text is placed by bytes against any other text.
  auto out = sortedAddrsByPublicFirst({"zzz", "/ip4/10.0.0.1/udp/1/quic-v1", "/ip4/8.8.8.8/udp/1/quic-v1", "!bad"});
  // In byte order '!' comes before '/', and '/' before 'z', so these two land at the ends whether
  // the addresses between them are public or private.
  EXPECT_EQ(out.front(), "!bad");
  EXPECT_EQ(out.back(), "zzz");
  EXPECT_LT(std::find(out.begin(), out.end(), "/ip4/8.8.8.8/udp/1/quic-v1"),
            std::find(out.begin(), out.end(), "/ip4/10.0.0.1/udp/1/quic-v1"));
}

TEST(HolePunchSender, OwnAddressesLeaveOutLoopbackTCPRelayedAndTheTunnelIP) {
  std::vector<p2p::multiaddr::Multiaddr> addrs;
  for (const char* t : {"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/10.0.1.2/tcp/4001", "/ip4/10.0.1.2/udp/4001/quic-v1",
                        "/ip4/100.64.0.7/udp/4001/quic-v1", "/ip4/100.64.0.71/udp/4001/quic-v1",
                        "/dns4/tcpgw.example.com/udp/4001/quic-v1",
                        "/ip4/11.0.0.10/udp/4001/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit"}) {
    addrs.push_back(p2p::multiaddr::NewMultiaddr(t).value());
  }
  EXPECT_EQ(OwnExchangeAddrs(addrs, "100.64.0.7/10", nullptr),
            (std::set<std::string>{"/dns4/tcpgw.example.com/udp/4001/quic-v1", "/ip4/10.0.1.2/udp/4001/quic-v1",
                                   "/ip4/100.64.0.71/udp/4001/quic-v1"}));
}

// ---- a stand-in network ----

class FakeNet final : public PunchNet {
 public:
  // The answer comes from the set that tests fill by hand and that a successful Dial adds to.
  bool HasDirectUDPConn(const p2p::peer::ID& peer) override {
    std::lock_guard lk(mu);
    return direct.count(peer.String()) != 0;
  }
  std::size_t ConnCount(const p2p::peer::ID&) override { return 0; }
  // The attempt is recorded before its outcome is decided. failDials is used up first, and only
  // then does dialOK count: with failDials 4 and dialOK true, four dials fail and the fifth
  // succeeds. Success marks the peer as direct, so HasDirectUDPConn reports true from then on.
  util::Status Dial(const util::ContextPtr&, const p2p::peer::ID& peer,
                    const p2p::multiaddr::Multiaddr& transport) override {
    std::lock_guard lk(mu);
    dials.push_back(transport.String());
    if (failDials > 0) {
      --failDials;
      return util::Error::New("no route");
    }
    if (!dialOK) return util::Error::New("no route");
    direct.insert(peer.String());
    return {};
  }
  std::vector<p2p::multiaddr::Multiaddr> OwnAddrs() override { return {}; }
  util::Result<std::shared_ptr<p2p::network::Stream>> OpenExchange(const util::ContextPtr&,
                                                                   const p2p::peer::ID&) override {
    // Opening always fails, so no sending gets as far as a stream; tests can only count how often
    // one was asked for.
    opens.fetch_add(1);
    return util::Error::New("not here");
  }
  std::vector<std::string> Dials() {
    std::lock_guard lk(mu);
    return dials;
  }

  // Open to the tests, which must hold it when they change the fields below while a runtime is
  // using the object.
  std::mutex mu;
  std::set<std::string> direct;  // guarded by mu
  std::vector<std::string> dials;  // guarded by mu
  int failDials = 0;               // guarded by mu
  bool dialOK = false;             // guarded by mu
  // Atomic because tests read it without taking mu.
  std::atomic<int> opens{0};
};

TEST(HolePunchSender, APeerWithADirectUDPPathIsLeftOutAndItsStageEmptied) {
  const std::string a = NewID(), b = NewID();
  FakeNet net;
  net.direct.insert(a);
  HolePunchStages stages;
  stages.Create(a);
  stages.Create(b);
  stages.Update(a, [](HolePunchStage& s) { s.Addrs = {"/ip4/11.0.0.1/udp/1/quic-v1/p2p/x"}; });
  stages.Update(b, [](HolePunchStage& s) { s.Addrs = {"/ip4/11.0.0.2/udp/1/quic-v1/p2p/y"}; });
  // The call has a side effect besides its result: the stage of the peer it leaves out loses its
  // addresses, while the stage of the peer still to be asked keeps its own.
  EXPECT_EQ(NeighboursToAsk(dataplane::overlay::kDataPlaneHolePunch, net, stages, {{a, "A"}, {b, "B"}}),
            std::set<std::string>{b});
  EXPECT_TRUE(stages.Load(a)->Addrs.empty());
  EXPECT_EQ(stages.Load(b)->Addrs.size(), 1u);
}

// ---- the runtime, with stand-in tasks or the real task ----

class HolePunchRuntimeTest : public ::testing::Test {
 protected:
  // The peer gets both a stage and a link record, since the receiver drops a message when either
  // is absent. Port 0 lets the system pick a free port for the node.
  void SetUp() override {
    node_ = cfg::New({cfg::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})}).value();
    relayID_ = NewID();
    peer_ = NewID();
    net_ = std::make_shared<FakeNet>();
    stages_.Create(peer_);
    neighbours_ = {{peer_, "peer-device"}};
  }
  // The order matters: cancel, wait for what wg_ tracks, then wait for a real task to leave its
  // stage, because it works on stages_, which dies with the fixture. cancel_ is unset when a test
  // never got as far as Start.
  void TearDown() override {
    if (cancel_) cancel_();
    wg_.Wait();
    // Real tasks end through the cancelled context; their stage is the last they touch.
    if (realTasks_) {
      // A removed stage counts as ended too, and Has is asked first so that Load is not read for a
      // stage that is gone.
      EXPECT_TRUE(Eventually([&] { return !stages_.Has(peer_) || !stages_.Load(peer_)->Status; }));
    }
    (void)node_->Close();
  }

  std::string Relay() const { return "/ip4/127.0.0.1/udp/1/quic-v1/p2p/" + relayID_; }
  std::string Addr(const std::string& transport) const { return transport + "/p2p/" + peer_; }
  // Builds the JSON object by hand with the addresses as keys. Nothing is escaped, so the texts
  // must hold no quotes or backslashes; an empty list gives "{}".
  std::string Msg(const std::vector<std::string>& addrs) const {
    std::string m = "{";
    for (size_t i = 0; i < addrs.size(); ++i) m += (i ? ",\"" : "\"") + addrs[i] + "\":true";
    return m + "}";
  }

  // With fakeTasks the start of a task is only recorded, so its stage stays busy until the test
  // calls EndPunchTask. Without it startTask is left unset and the real task runs, paced by the
  // shared clock.
  HolePunchParams Params(bool fakeTasks) {
    HolePunchParams p;
    p.relays = {Relay()};
    p.stages = &stages_;
    // Returns a copy made under the lock, because a test may add a neighbour while the runtime is
    // asking.
    p.neighbours = [this] {
      std::lock_guard lk(mu_);
      return neighbours_;
    };
    p.tunnelAddress = [] { return std::string("100.64.0.7/10"); };
    p.timers = &timers_;
    p.net = net_;
    p.onSuccess = [this](const std::string& peer, const std::string& device, const std::string& relay) {
      std::lock_guard lk(mu_);
      successes_.push_back(peer + " " + device + " " + relay);
    };
    p.hubEvent = [this](std::string_view peer, std::string_view, std::string_view type) {
      std::lock_guard lk(mu_);
      // The type goes first so that Events can count by prefix.
      events_.push_back(std::string(type) + " " + std::string(peer));
    };
    realTasks_ = !fakeTasks;
    if (fakeTasks) {
      p.startTask = [this](const PunchTaskArgs& a) {
        std::lock_guard lk(mu_);
        tasks_.push_back(a);
      };
    }
    // Counts dropped messages as well as accepted ones, which is what lets Deliver be used to show
    // that nothing happened.
    p.afterMessage = [this] { handled_.fetch_add(1); };
    p.afterSend = [this](const std::string&) { sends_.fetch_add(1); };
    return p;
  }

  void Start(HolePunchParams p, const HolePunchPlaneTable& plane = dataplane::overlay::kDataPlaneHolePunch) {
    std::tie(ctx_, cancel_) = util::WithCancel(util::Background());
    // Added before the runtime is started, so that a Wait cannot return early by finding the count
    // still at zero.
    wg_.Add(1);
    rt_ = UDPHolePunchViaRelay(plane, ctx_, *node_, wg_, std::move(p));
    // The first sending runs at once; a direct path it saw would clear the stage.
    ASSERT_TRUE(Eventually([&] { return sends_.load() >= 1; }));
  }

  // Delivers a relay message and waits until it was handled.
  void Deliver(const std::string& bytes, std::string from = "") {
    // The target is read before the message is handed over; read afterwards, it could already
    // include this message and the wait would be for one that never comes. An empty sender means
    // the relay.
    const int k = handled_.load() + 1;
    rt_->Deliver(p2p::peer::Decode(from.empty() ? relayID_ : from).value(), bytes);
    // A fatal failure here only leaves this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Eventually([&] { return handled_.load() >= k; }));
  }
  size_t Tasks() {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }
  PunchTaskArgs Task(size_t i) {
    std::lock_guard lk(mu_);
    return tasks_.at(i);
  }
  size_t Events(const std::string& type) {
    std::lock_guard lk(mu_);
    // Matches the start of the stored "type peer" text, so the type must be given from its first
    // character.
    return std::count_if(events_.begin(), events_.end(), [&](const std::string& e) { return e.rfind(type, 0) == 0; });
  }
  std::vector<std::string> Successes() {
    std::lock_guard lk(mu_);
    return successes_;
  }
  // Moves the clock one pass interval on once the last pass has ended.
  void NextPass() { clock_.Advance(kPunchPassInterval); }

  // Shared by the tests and never destroyed: a task that has ended may let go of its
  // timers a moment after its test.
  static util::ManualClock& SharedClock() {
    static auto* c = new util::ManualClock;
    return *c;
  }
  static util::TimerService& SharedTimers() {
    // Built on the shared manual clock, so its timers move only when a test advances that clock.
    static auto* t = new util::TimerService(SharedClock());
    return *t;
  }
  util::ManualClock& clock_ = SharedClock();
  util::TimerService& timers_ = SharedTimers();
  bool realTasks_ = false;
  p2p::config::NodePtr node_;
  std::string relayID_, peer_;
  std::shared_ptr<FakeNet> net_;
  HolePunchStages stages_;
  std::mutex mu_;
  std::map<std::string, std::string> neighbours_;  // guarded by mu_
  std::vector<PunchTaskArgs> tasks_;                // guarded by mu_
  std::vector<std::string> events_;                 // guarded by mu_
  std::vector<std::string> successes_;              // guarded by mu_
  std::atomic<int> handled_{0};
  std::atomic<int> sends_{0};
  util::ContextPtr ctx_;
  util::CancelFunc cancel_;
  util::WaitGroup wg_;
  // Declared last and so released first, before stages_ and the other members that its callbacks
  // reach through this fixture.
  std::shared_ptr<HolePunchRuntime> rt_;
};

TEST_F(HolePunchRuntimeTest, NoPeerLeftMeansNoStream) {
  // Set before Start, because the first sending runs at once and must already find nobody to ask.
  net_->direct.insert(peer_);
  logger::LogLines lines;
  ASSERT_NO_FATAL_FAILURE(Start(Params(true)));
  EXPECT_EQ(net_->opens.load(), 0);
  EXPECT_TRUE(lines.Find("no peers in link status map require udp holepunching, skipping address send to relay peer"));
  // With the peer no longer direct, the next tick opens a stream.
  {
    std::lock_guard lk(net_->mu);
    net_->direct.clear();
  }
  clock_.Advance(kExchangeInterval);
  // A sending whose stream could not be opened still reaches afterSend, so the count goes to 2
  // although OpenExchange returned an error.
  ASSERT_TRUE(Eventually([&] { return sends_.load() >= 2; }));
  EXPECT_EQ(net_->opens.load(), 1);
}

// Messages the receiver drops: nothing changes, no task starts.
TEST_F(HolePunchRuntimeTest, ReceiverDropsWhatItMustNotAct) {
  // A well-formed ID that is no relay, has no link record and has no stage, so it serves both as a
  // wrong sender and as an unknown peer.
  const std::string stranger = NewID();
  const std::string good = Msg({Addr("/ip4/11.0.0.2/udp/4001/quic-v1")});
  ASSERT_NO_FATAL_FAILURE(Start(Params(true)));
  logger::LogLines lines;
  struct Case {
    std::string name, bytes, from, line;
  };
  // The first row carries a message that would be accepted from the relay, so only its sender can
  // be the cause of the drop; it has no log line to check.
  const Case cases[] = {
      {"not a relay", good, stranger, ""},
      {"empty", "{}", "", "failed to unmarshal address data from relay peer"},
      {"bad", "{\"x\":", "", "failed to unmarshal address data from relay peer"},
      {"no id", Msg({"/ip4/11.0.0.2/udp/4001/quic-v1"}), "", "failed to unmarshal address data from relay peer"},
      {"no link status", Msg({"/ip4/11.0.0.2/udp/4001/quic-v1/p2p/" + stranger}), "",
       "no link status found for peer"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Deliver(c.bytes, c.from));
    EXPECT_EQ(Tasks(), 0u) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(lines.Find(c.line)) << c.name;
    }
  }
  EXPECT_TRUE(stages_.Load(peer_)->Addrs.empty());
  // A link record without a stage: dropped too.
  stages_.Remove(peer_);
  // The very message that would start a task if the stage existed; the link record is still there,
  // so the absent stage alone decides.
  ASSERT_NO_FATAL_FAILURE(Deliver(good));
  EXPECT_EQ(Tasks(), 0u);
}

TEST_F(HolePunchRuntimeTest, ControlPlaneGateDropsWhileRegisteredButNotConnected) {
  // These flags are shared by the whole process, not held by the fixture, so the test sets both
  // before starting and puts them back to 0 at its end.
  model::controller::IsRegistered.store(1);
  model::controller::IsConnectedController.store(0);
  HolePunchParams p = Params(true);
  // The gate is asked again for later messages: the runtime started here refuses the first
  // delivery and accepts the second once the connected flag is 1.
  p.gate = [] { return controlplane::overlay::HolePunchGate(false); };
  logger::LogLines lines;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(p), controlplane::overlay::kControlPlaneHolePunch));
  const std::string msg = Msg({Addr("/ip4/11.0.0.2/udp/4001/quic-v1")});
  ASSERT_NO_FATAL_FAILURE(Deliver(msg));
  EXPECT_EQ(Tasks(), 0u);
  EXPECT_TRUE(lines.Find("Not connected to controller, skipping UDP hole punching"));
  EXPECT_TRUE(lines.Find("Address exchange stream closed"));
  model::controller::IsConnectedController.store(1);
  // The same bytes as before now start a task, so the dropped message was not remembered as an
  // already known address set.
  ASSERT_NO_FATAL_FAILURE(Deliver(msg));
  EXPECT_EQ(Tasks(), 1u);
  model::controller::IsRegistered.store(0);
  model::controller::IsConnectedController.store(0);
}

TEST_F(HolePunchRuntimeTest, SameSetSkippedWhileRunningOneMoreRestartsAfterTheOldEnded) {
  ASSERT_NO_FATAL_FAILURE(Start(Params(true)));
  logger::LogLines lines;
  const std::string a1 = Addr("/ip4/11.0.0.2/udp/4001/quic-v1"), a2 = Addr("/ip4/10.0.2.2/udp/4001/quic-v1");
  ASSERT_NO_FATAL_FAILURE(Deliver(Msg({a1})));
  ASSERT_EQ(Tasks(), 1u);
  auto first = Task(0);
  // The task gets the bare ID of the relay that sent the message, not the full relay address from
  // the parameters.
  EXPECT_EQ(first.relay, relayID_);
  EXPECT_EQ(first.device, "peer-device");
  EXPECT_TRUE(stages_.Load(peer_)->Status);
  // The same set again while the task runs: skipped.
  ASSERT_NO_FATAL_FAILURE(Deliver(Msg({a1})));
  EXPECT_EQ(Tasks(), 1u);
  EXPECT_TRUE(lines.Find("udp holepunch already in progress or direct UDP connection established for peer"));
  // After it ended, the same set starts a new task.
  EndPunchTask(stages_, peer_, first.done);
  ASSERT_NO_FATAL_FAILURE(Deliver(Msg({a1})));
  ASSERT_EQ(Tasks(), 2u);
  auto second = Task(1);
  // One address more cancels the running task and waits for its end before the next.
  const int k = handled_.load() + 1;
  rt_->Deliver(p2p::peer::Decode(relayID_).value(), Msg({a1, a2}));
  ASSERT_TRUE(Eventually([&] { return second.ctx->Done(); }));
  EXPECT_EQ(Tasks(), 2u);
  // The task has been cancelled but has not ended, so the message is still being held and no third
  // task exists yet.
  EXPECT_EQ(handled_.load(), k - 1);
  // Messages behind it wait their turn.
  rt_->Deliver(p2p::peer::Decode(relayID_).value(), Msg({a1, a2}));
  EndPunchTask(stages_, peer_, second.done);
  // k counts the held message and k + 1 the one queued behind it. Only one new task results,
  // because by then the second message repeats the set of a task already running.
  ASSERT_TRUE(Eventually([&] { return handled_.load() >= k + 1; }));
  ASSERT_EQ(Tasks(), 3u);
  EXPECT_EQ(Task(2).addrs, (std::set<std::string>{a1, a2}));
  // The stage must point at the new task's done object, since EndPunchTask resets a stage only for
  // the object it holds.
  EXPECT_EQ(stages_.Load(peer_)->Done, Task(2).done);
  EXPECT_TRUE(lines.Find("cancelling previous udp holepunch for peer"));
}

TEST_F(HolePunchRuntimeTest, DirectAndUnchangedIsSkipped) {
  ASSERT_NO_FATAL_FAILURE(Start(Params(true)));
  logger::LogLines lines;
  const std::string msg = Msg({Addr("/ip4/11.0.0.2/udp/4001/quic-v1")});
  ASSERT_NO_FATAL_FAILURE(Deliver(msg));
  // Ended first, so the skip below cannot be put down to a running task; a direct path and an
  // unchanged address set are what remain.
  EndPunchTask(stages_, peer_, Task(0).done);
  {
    std::lock_guard lk(net_->mu);
    net_->direct.insert(peer_);
  }
  ASSERT_NO_FATAL_FAILURE(Deliver(msg));
  EXPECT_EQ(Tasks(), 1u);
  EXPECT_TRUE(lines.Find("skipping: status=false, directUDP=true, addrsUpdate=false"));
}

// While all traffic goes to a directly connected exit, a task's start adds one host
// route per public candidate of the stage's peer; removing the stage takes that peer's
// routes away at once, the runtime running on and another peer's route kept.
TEST_F(HolePunchRuntimeTest, BypassRoutesGoWithTheirStage) {
  const std::string other = NewID();
  stages_.Create(other);
  {
    std::lock_guard lk(mu_);
    neighbours_[other] = "other-device";
  }
  using Texts = std::vector<std::string>;
  // The runtime's pool jobs may outlive this body: the routes they record are shared.
  struct Routes {
    std::mutex mu;
    Texts added, removed;  // guarded by mu
  };
  auto routes = std::make_shared<Routes>();
  HolePunchParams p = Params(true);
  p.exitDirect = [] { return true; };
  p.addBypass = [routes](const p2p::multiaddr::Multiaddr& m) -> util::Result<std::string> {
    std::lock_guard lk(routes->mu);
    routes->added.push_back(*m.ValueForProtocol(p2p::multiaddr::P_IP4) + "/32");
    return routes->added.back();
  };
  p.removeBypass = [routes](const std::string& endpoint) -> util::Status {
    std::lock_guard lk(routes->mu);
    routes->removed.push_back(endpoint);
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(Start(std::move(p)));
  auto seen = [&] {
    std::lock_guard lk(routes->mu);
    return std::pair(routes->added, routes->removed);
  };
  // The stage's peer: a public and a private candidate, and a public one naming
  // another peer.
  ASSERT_NO_FATAL_FAILURE(Deliver(Msg({Addr("/ip4/11.0.0.2/udp/4001/quic-v1"), Addr("/ip4/10.0.2.2/udp/4001/quic-v1"),
                                       "/ip4/11.0.0.9/udp/4001/quic-v1/p2p/" + other})));
  ASSERT_TRUE(Eventually([&] { return rt_->BypassRoutes(peer_) == Texts{"11.0.0.2/32"}; }));
  ASSERT_NO_FATAL_FAILURE(Deliver("{\"/ip4/11.0.0.3/udp/4001/quic-v1/p2p/" + other + "\":true}"));
  ASSERT_TRUE(Eventually([&] { return rt_->BypassRoutes(other) == Texts{"11.0.0.3/32"}; }));
  EXPECT_EQ(seen().first, (Texts{"11.0.0.2/32", "11.0.0.3/32"}));

  stages_.Remove(peer_);
  // The clock is not advanced, so the removal follows from the stage going away and not from a
  // later tick.
  ASSERT_TRUE(Eventually([&] { return seen().second == Texts{"11.0.0.2/32"}; }));
  EXPECT_TRUE(rt_->BypassRoutes(peer_).empty());
  EXPECT_EQ(rt_->BypassRoutes(other), Texts{"11.0.0.3/32"});
  EXPECT_FALSE(rt_->Ended());
  // The rest go when the runtime ends.
  cancel_();
  wg_.Wait();
  EXPECT_EQ(seen().second, (Texts{"11.0.0.2/32", "11.0.0.3/32"}));
}

TEST(HolePunchStage, AnOldTaskNeverResetsANewerStage) {
  HolePunchStages stages;
  stages.Create("p");
  auto oldDone = std::make_shared<PunchDone>(), newDone = std::make_shared<PunchDone>();
  stages.Update("p", [&](HolePunchStage& s) {
    s.Status = true;
    s.Done = newDone;
  });
  // The stage holds newDone, so ending with oldDone closes that object for whoever waits on it but
  // leaves the status and Done as they are. Only the matching object resets the stage.
  EndPunchTask(stages, "p", oldDone);
  EXPECT_TRUE(oldDone->Closed());
  EXPECT_TRUE(stages.Load("p")->Status);
  EXPECT_EQ(stages.Load("p")->Done, newDone);
  EndPunchTask(stages, "p", newDone);
  EXPECT_FALSE(stages.Load("p")->Status);
  EXPECT_EQ(stages.Load("p")->Done, nullptr);
}

// ---- the task ----

TEST_F(HolePunchRuntimeTest, TaskWithoutUsableCandidatesMakesFivePassesPausesAndEnds) {
  ASSERT_NO_FATAL_FAILURE(Start(Params(false)));
  logger::LogLines lines;
  // A TCP address, a loopback address, a relayed one and a text that does not parse. The bad text
  // does not make the receiver refuse the whole message.
  const std::vector<std::string> addrs = {Addr("/ip4/11.0.0.2/tcp/4001"), Addr("/ip4/127.0.0.1/udp/4001/quic-v1"),
                                          "/ip4/11.0.0.10/udp/4001/quic-v1/p2p/" + relayID_ + "/p2p-circuit/p2p/" +
                                              peer_,
                                          "not an address"};
  ASSERT_NO_FATAL_FAILURE(Deliver(Msg(addrs)));
  for (int pass = 1; pass <= kPunchPasses; ++pass) {
    NextPass();
    // Each pass is awaited before the clock moves again. Three events are expected per pass, so
    // the totals go 3, 6, 9 and so on.
    ASSERT_TRUE(Eventually([&] { return Events("AddressExchange") == size_t(3 * pass); })) << pass;
  }
  // The log line must be seen before the clock is advanced, so that the pause is already under way
  // when the next steps measure it.
  ASSERT_TRUE(Eventually([&] { return lines.Find("wait for 60 seconds before next hole punch attempt for peer"); }));
  EXPECT_TRUE(net_->Dials().empty());
  // The stage stays busy through the pause, right up to its last second, so a repeat of the same
  // address set would still be skipped.
  EXPECT_TRUE(stages_.Load(peer_)->Status);
  clock_.Advance(kPunchPause - 1s);
  EXPECT_TRUE(stages_.Load(peer_)->Status);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !stages_.Load(peer_)->Status; }));
  EXPECT_EQ(Events("StartHolePunch"), 0u);
}

TEST_F(HolePunchRuntimeTest, TaskTriesPublicFirstLogsFailureOnceAndCallsBackOnceOnSuccess) {
  {
    std::lock_guard lk(net_->mu);
    net_->failDials = 4;  // two passes of two dialled candidates
    net_->dialOK = true;
  }
  ASSERT_NO_FATAL_FAILURE(Start(Params(false)));
  logger::LogLines lines;
  const std::string stranger = NewID();
  ASSERT_NO_FATAL_FAILURE(Deliver(Msg({Addr("/ip4/10.0.2.2/udp/4001/quic-v1"), Addr("/ip4/11.0.0.2/udp/4001/quic-v1"),
                                       "/ip4/11.0.0.3/udp/4001/quic-v1/p2p/" + stranger,
                                       Addr("/ip4/100.64.0.7/udp/4001/quic-v1")})));
  for (int pass = 1; pass <= 2; ++pass) {
    // Both dialled candidates fail in each of these passes, using up the four failures. The event
    // count rises by 4 a pass because candidates that are never dialled are counted too.
    NextPass();
    ASSERT_TRUE(Eventually([&] { return Events("AddressExchange") == size_t(4 * pass); })) << pass;
  }
  // In the third pass the public address is dialled first and succeeds as the fifth dial, so the
  // private one is not tried again.
  NextPass();
  ASSERT_TRUE(Eventually([&] { return !stages_.Load(peer_)->Status; }));
  // Public first; another peer's address and the tunnel's own IP are never dialled.
  EXPECT_EQ(net_->Dials(),
            (std::vector<std::string>{"/ip4/11.0.0.2/udp/4001/quic-v1", "/ip4/10.0.2.2/udp/4001/quic-v1",
                                      "/ip4/11.0.0.2/udp/4001/quic-v1", "/ip4/10.0.2.2/udp/4001/quic-v1",
                                      "/ip4/11.0.0.2/udp/4001/quic-v1"}));
  // Five dials were made, and four of them failed.
  EXPECT_EQ(Events("HolePunchAttempt"), 4u);
  // The success callback may run after the stage has gone idle, so it is awaited separately.
  ASSERT_TRUE(Eventually([&] { return Successes().size() == 1; }));
  EXPECT_EQ(Successes()[0], peer_ + " peer-device " + relayID_);
  const std::string text = lines.Text();
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(s, pos)) != std::string::npos; pos += s.size()) ++n;
    return n;
  };
  // Four dials failed, but the failure is logged a single time for the task and not once per
  // attempt.
  EXPECT_EQ(count("DialPeer failed"), 1u);
  EXPECT_EQ(count("DialPeer connected successfully"), 1u);
}

TEST_F(HolePunchRuntimeTest, ADirectUDPPathEndsTheTaskWithoutADial) {
  ASSERT_NO_FATAL_FAILURE(Start(Params(false)));
  ASSERT_NO_FATAL_FAILURE(Deliver(Msg({Addr("/ip4/11.0.0.2/udp/4001/quic-v1")})));
  {
    std::lock_guard lk(net_->mu);
    // Set after the message was taken but before the clock moves, so the first pass is where the
    // task finds the path.
    net_->direct.insert(peer_);
  }
  NextPass();
  ASSERT_TRUE(Eventually([&] { return !stages_.Load(peer_)->Status; }));
  EXPECT_TRUE(net_->Dials().empty());
  // The path was not made by a dial of this task, so the success callback stays silent.
  EXPECT_TRUE(Successes().empty());
}

TEST_F(HolePunchRuntimeTest, CancelledInThePauseTheStageIsIdleBeforeDoneCloses) {
  ASSERT_NO_FATAL_FAILURE(Start(Params(false)));
  logger::LogLines lines;
  // A lone TCP candidate is never dialled, so the passes run out without success and the task
  // reaches its pause.
  ASSERT_NO_FATAL_FAILURE(Deliver(Msg({Addr("/ip4/11.0.0.2/tcp/4001")})));
  for (int pass = 1; pass <= kPunchPasses; ++pass) {
    NextPass();
    ASSERT_TRUE(Eventually([&] { return Events("AddressExchange") == size_t(pass); }));
  }
  ASSERT_TRUE(Eventually([&] { return lines.Find("wait for 60 seconds"); }));
  // A copy, so that Done and Cancel remain usable after the task has reset the stage itself.
  auto stage = stages_.Load(peer_).value();
  std::atomic<int> statusAtClose{-1};
  auto q = util::SerialQueue::Create(util::DefaultExecutor(), "test");
  // Reads the stage at the moment done closes. The receiver starts the next task once the old one
  // has ended, so a status cleared only after closing could wipe that of the new task. The initial
  // -1 means the callback has not run.
  stage.Done->OnClosed(q, [&] { statusAtClose.store(stages_.Load(peer_)->Status ? 1 : 0); });
  stage.Cancel();
  ASSERT_TRUE(Eventually([&] { return statusAtClose.load() != -1; }));
  EXPECT_EQ(statusAtClose.load(), 0);
}

// ---- the data plane's helpers ----

TEST(DataPlaneHolePunch, PeerTableSkipAndBypassCandidates) {
  const std::vector<std::string> keys = {"100.64.0.9", "192.168.5.0/24"};
  EXPECT_TRUE(dataplane::overlay::InPeerTable(keys, "100.64.0.9"));
  EXPECT_TRUE(dataplane::overlay::InPeerTable(keys, "192.168.5.77"));
  EXPECT_FALSE(dataplane::overlay::InPeerTable(keys, "100.64.0.90"));  // no substring match
  EXPECT_FALSE(dataplane::overlay::InPeerTable(keys, "11.0.0.2"));

  const std::string peer = NewID(), other = NewID();
  auto got = BypassCandidates(peer, {"/ip4/11.0.0.2/udp/4001/quic-v1/p2p/" + peer,
                                     "/ip4/10.0.2.2/udp/4001/quic-v1/p2p/" + peer,
                                     "/ip4/11.0.0.3/udp/4001/quic-v1/p2p/" + other, "junk"});
  // The private address, the one naming another peer and the unparsable text are left out. The one
  // that stays comes back without its /p2p/ part.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].String(), "/ip4/11.0.0.2/udp/4001/quic-v1");

  // True needs all three together: a named exit, the state "direct" and an empty list. Each row
  // below breaks one of them.
  EXPECT_TRUE(dataplane::overlay::ExitDirect({"100.64.0.9", "direct", {}}));
  EXPECT_FALSE(dataplane::overlay::ExitDirect({"100.64.0.9", "relay", {}}));
  EXPECT_FALSE(dataplane::overlay::ExitDirect({"100.64.0.9", "direct", {"10.0.0.0/8"}}));
  EXPECT_FALSE(dataplane::overlay::ExitDirect({"", "direct", {}}));
}

}  // namespace
}  // namespace vantle::overlay
