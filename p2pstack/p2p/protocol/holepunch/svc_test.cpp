// The responder, against a scripted initiator on a real host: refusals by connection
// kind, the message order, the one dial after an exchange and its report, and the wait
// for a public address with Close.
#include "p2pstack/p2p/protocol/holepunch/svc.h"

#include <gtest/gtest.h>

#include <future>

#include "util/testing/test_deadline.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/host/basic/testing/forwarding_network.h"
#include "p2pstack/p2p/protocol/holepunch/testing/memory_peers.h"
#include "p2pstack/p2p/protocol/holepunch/testing/recording_tracer.h"

namespace p2p::holepunch {
namespace {

namespace util = vantle::util;
using namespace std::chrono_literals;
using basichost::testing::Node;
using multiaddr::Multiaddr;
using testing::RecordingTracer;

Multiaddr MA(std::string_view s) { return *Multiaddr::FromString(s); }

// Counts the host's dials.
class CountingDials final : public basichost::testing::ForwardingNetwork {
 public:
  using ForwardingNetwork::ForwardingNetwork;
  // Counted before forwarding, so a dial that fails counts too.
  util::Result<std::shared_ptr<network::Conn>> DialPeer(const util::ContextPtr& ctx, const peer::ID& p) override {
    ++dials;
    return inner_->DialPeer(ctx, p);
  }
  std::atomic<int> dials{0};
};

// What the metrics side is told of finished hole punches.
struct FinishedRecorder final : MetricsTracer {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> finished;
  bool withConn = false;
  void DirectDialFinished(bool) override {}
  // Keeps only whether a connection was passed, not the pointer, which need not outlive the call.
  void HolePunchFinished(std::string_view side, int n, std::span<const Multiaddr>, std::span<const Multiaddr>,
                         const network::ConnMultiaddrs* c) override {
    std::lock_guard lk(mu);
    finished.emplace_back(std::string(side), n);
    withConn = c != nullptr;
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return finished.size();
  }
};

const char* const kInitiatorAddr = "/ip4/203.0.113.1/udp/4001/quic-v1";
const char* const kResponderAddr = "/ip4/203.0.113.2/udp/4001/quic-v1";

class ResponderTest : public ::testing::Test {
 protected:
  // a_ plays the initiator and is reachable through a circuit address; b_ is the responder, and
  // only its network is wrapped to count dials.
  void SetUp() override {
    medium_ = p2p::testing::MemoryNetwork::New();
    auto a = basichost::testing::NewNode(testing::MemoryPeerOptions(medium_));
    auto bo = testing::MemoryPeerOptions(medium_);
    bo.wrap = [this](std::shared_ptr<swarm::Swarm> s) {
      dials_ = std::make_shared<CountingDials>(std::move(s));
      return std::shared_ptr<network::Network>(dials_);
    };
    auto b = basichost::testing::NewNode(std::move(bo));
    ASSERT_TRUE(a.ok() && b.ok());
    a_ = std::move(*a);
    b_ = std::move(*b);
    auto circuit = testing::ListenWithCircuit(*a_, kInitiatorAddr);
    ASSERT_TRUE(circuit.ok()) << circuit.error().Message();
    circuitA_ = *circuit;
    ASSERT_TRUE(b_->Listen(kResponderAddr).ok());
  }
  void TearDown() override {
    // The service must be closed while the hosts still exist, and the fixture's nodes are
    // destroyed only after this.
    if (svc_) (void)svc_->Close();
  }

  void StartService(std::vector<Option> opts, AddrFunc addrs = nullptr) {
    if (!addrs) addrs = [] { return std::vector<Multiaddr>{MA(kResponderAddr)}; };
    auto s = Service::NewService(*b_->host, b_->host->IDService(), addrs, std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    svc_ = *s;
    // The handler is registered on the pool some time after NewService returns; a stream opened
    // earlier would find no such protocol.
    ASSERT_TRUE(util::testutil::Eventually([&] { return svc_->Running(); }));
  }

  // The initiator's stream on its connection to the responder.
  std::shared_ptr<network::Stream> OpenStream() {
    // Must use the connection already there: dialling is forbidden, and a limited, relayed
    // connection is allowed.
    auto ctx = network::WithNoDial(network::WithAllowLimitedConn(util::WithTimeout(nullptr, util::testutil::kSoonAfter).first, "test"), "test");
    const host::ProtocolID protos[] = {std::string(Protocol)};
    auto s = a_->host->NewStream(ctx, b_->id, protos);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }

  std::shared_ptr<p2p::testing::MemoryNetwork> medium_;
  std::unique_ptr<Node> a_, b_;
  std::shared_ptr<CountingDials> dials_;
  Multiaddr circuitA_;
  std::shared_ptr<Service> svc_;
};

// The peer reset the stream rather than ending it: a read fails, neither at the end
// of the stream nor at the deadline.
bool WasReset(network::Stream& s) {
  (void)s.SetReadDeadline(util::testutil::Soon());
  uint8_t buf[16];
  for (;;) {
    auto r = s.Read(buf);
    // Data still buffered, such as the responder's CONNECT, is read and skipped until the stream
    // gives an error.
    if (!r.Err) continue;
    return !util::Is(r.Err, manet::ErrEOF) && !r.Err.Timeout();
  }
}

TEST_F(ResponderTest, WrongMessagesAreProtocolErrorsAndResetTheStream) {
  auto rec = std::make_shared<RecordingTracer>();
  StartService({WithTracer(rec)});
  ASSERT_TRUE(testing::RelayConnect(*b_, *a_, circuitA_).ok());

  const auto direct = addrsToBytes(std::vector{MA(kInitiatorAddr)});
  // Parses well but is dropped as a relay address, so the responder is left with an empty list.
  const auto relayOnly = addrsToBytes(std::vector{MA("/ip4/198.51.100.1/udp/1/quic-v1/p2p-circuit")});
  struct Row {
    const char* name;
    std::vector<Message> script;
    std::string error;
  };
  const Row rows[] = {
      {"SYNC first", {{Message::Type::SYNC, {}}}, "expected CONNECT message from initiator but got 300"},
      {"CONNECT second",
       {{Message::Type::CONNECT, direct}, {Message::Type::CONNECT, direct}},
       "expected SYNC message from initiator but got 100"},
      {"relay addresses only",
       {{Message::Type::CONNECT, relayOnly}},
       "expected CONNECT message to contain at least one address"},
  };
  // The tracer is shared by all rows and its events add up, so the n-th row waits for n errors and
  // looks at the last.
  size_t errors = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = OpenStream();
    ASSERT_TRUE(s);
    auto reader = newReader(*s);
    for (size_t i = 0; i < row.script.size(); ++i) {
      ASSERT_TRUE(writeMessage(*s, row.script[i]).ok());
      // The responder answers only the first CONNECT. With two messages the answer is read after
      // message 0 and nothing after message 1, while a script of one message is refused at once
      // and reads nothing.
      if (i + 1 < row.script.size()) {
        ASSERT_TRUE(readMessage(reader).ok());  // the responder's CONNECT
      }
    }
    ASSERT_TRUE(rec->WaitForCount(ProtocolErrorEvtT, ++errors));
    EXPECT_EQ(std::get<ProtocolErrorEvt>(rec->OfType(ProtocolErrorEvtT).back().Evt).Error, row.error);
    // The error is reported before the stream is reset, so this read may have to wait a moment for
    // it.
    EXPECT_TRUE(WasReset(*s));
  }
  // None of the rows got as far as the dial.
  EXPECT_EQ(rec->OfType(StartHolePunchEvtT).size(), 0u);
}

TEST_F(ResponderTest, AnExchangeEndsInOneDialReportedAsTheReceiversFirstAttempt) {
  auto mt = std::make_shared<FinishedRecorder>();
  StartService({WithMetricsTracer(mt)});
  ASSERT_TRUE(testing::RelayConnect(*b_, *a_, circuitA_).ok());
  // Taken after the relayed connection is up, as making it may go through the counted network too.
  const int dialsBefore = dials_->dials.load();

  auto s = OpenStream();
  ASSERT_TRUE(s);
  auto reader = newReader(*s);
  // One unparsable element beside the valid address: dropped alone.
  auto offered = addrsToBytes(std::vector{MA(kInitiatorAddr)});
  // Put in front, so the valid address is found only if parsing continues past the bad one.
  offered.insert(offered.begin(), std::string("\xff\xff", 2));
  ASSERT_TRUE(writeMessage(*s, {Message::Type::CONNECT, offered}).ok());
  auto answer = readMessage(reader);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->type, Message::Type::CONNECT);
  // The answer holds exactly what the service's address function returned.
  EXPECT_EQ(addrsFromBytes(answer->obsAddrs), std::vector{MA(kResponderAddr)});
  ASSERT_TRUE(writeMessage(*s, {Message::Type::SYNC, {}}).ok());

  // This report is the responder's last step, so the dial is over and its count final once it
  // arrives.
  ASSERT_TRUE(util::testutil::Eventually([&] { return mt->Count() == 1; }));
  {
    std::lock_guard lk(mt->mu);
    EXPECT_EQ(mt->finished[0], (std::pair<std::string, int>{"receiver", 1}));
    // The responder passes the connection it found, so this shows that a direct one existed when
    // it reported.
    EXPECT_TRUE(mt->withConn);
  }
  // One dial for the whole exchange, without a retry.
  EXPECT_EQ(dials_->dials.load() - dialsBefore, 1);
  EXPECT_TRUE(getDirectConnection(*b_->swarm, a_->id));
}

TEST_F(ResponderTest, StreamsOnOtherConnectionsAreRefused) {
  auto rec = std::make_shared<RecordingTracer>();
  StartService({WithTracer(rec)});
  // A direct connection the responder dialled: refused with a report.
  auto ctx = util::WithTimeout(nullptr, util::testutil::kSoonAfter).first;
  // The responder dials here, so the stream passes the direction check and is refused only for its
  // address, which is not a relay address.
  ASSERT_TRUE(b_->host->Connect(ctx, a_->Info()).ok());
  auto s = OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(writeMessage(*s, {Message::Type::CONNECT, addrsToBytes(std::vector{MA(kInitiatorAddr)})}).ok());
  ASSERT_TRUE(rec->WaitForCount(ProtocolErrorEvtT, 1));
  EXPECT_EQ(std::get<ProtocolErrorEvt>(rec->OfType(ProtocolErrorEvtT)[0].Evt).Error,
            std::string("received hole punch stream: ") + kInitiatorAddr);
  EXPECT_TRUE(WasReset(*s));
  (void)b_->swarm->ClosePeer(a_->id);
  // The initiator's side must have dropped the direct connection too, or the next stream could be
  // opened on it instead of the relayed one.
  ASSERT_TRUE(util::testutil::Eventually([&] { return a_->swarm->ConnsToPeer(b_->id).empty(); }));

  // A relayed connection the responder accepted: reset without a word.
  auto circuitB = testing::ListenWithCircuit(*b_, "");
  ASSERT_TRUE(circuitB.ok());
  // The roles are swapped: a_ dials, so the connection is inbound for the responder and fails the
  // first check.
  ASSERT_TRUE(testing::RelayConnect(*a_, *b_, *circuitB).ok());
  auto in = OpenStream();
  ASSERT_TRUE(in);
  (void)writeMessage(*in, {Message::Type::CONNECT, addrsToBytes(std::vector{MA(kInitiatorAddr)})});
  EXPECT_TRUE(WasReset(*in));
  // Still only the error from the direct connection: the inbound refusal resets the stream before
  // the tracer is involved.
  EXPECT_EQ(rec->Events().size(), 1u);
}

TEST_F(ResponderTest, WithoutAPublicAddressNothingIsServedAndCloseIsPrompt) {
  // Time moves only through Advance. The clock and timers are declared before the service, so they
  // outlive it.
  util::ManualClock clock;
  util::TimerService timers(clock);
  Settings st;
  st.timers = &timers;
  std::atomic<int> checks{0};
  // Built directly rather than through StartService, which would wait for Running, and that never
  // turns true without an address.
  auto s = Service::NewService(
      *b_->host, b_->host->IDService(),
      [&] {
        ++checks;
        return std::vector<Multiaddr>{};
      },
      {}, st);
  ASSERT_TRUE(s.ok());
  // Checks at once, then 250 ms, 750 ms, 1.75 s later.
  ASSERT_TRUE(util::testutil::Eventually([&] { return checks.load() == 1 && timers.ArmedCount() == 1; }));
  for (auto step : {250ms, 500ms, 1000ms}) {
    // The loop arms the next check after the last one returned: move the clock only
    // once it has, or the timer is counted from the moved clock.
    ASSERT_TRUE(util::testutil::Eventually([&] { return timers.ArmedCount() == 1; }));
    const int before = checks.load();
    // Stops 1 ms short and then goes the last one, which pins the interval from both sides: for
    // 250 ms nothing happens at 249 and the check comes at 250.
    clock.Advance(step - 1ms);
    EXPECT_EQ(checks.load(), before);
    clock.Advance(1ms);
    ASSERT_TRUE(util::testutil::Eventually([&] { return checks.load() == before + 1; }));
  }
  EXPECT_FALSE((*s)->Running());
  ASSERT_TRUE(testing::RelayConnect(*b_, *a_, circuitA_).ok());
  auto ctx = network::WithNoDial(network::WithAllowLimitedConn(util::WithTimeout(nullptr, util::testutil::kSoonAfter).first, "test"), "test");
  const host::ProtocolID protos[] = {std::string(Protocol)};
  // The handler is registered only once there is an address, so the responder does not know the
  // protocol yet.
  EXPECT_FALSE(a_->host->NewStream(ctx, b_->id, protos).ok());

  // The timer never fires again on this clock: Close must not wait for it.
  auto closed = std::async(std::launch::async, [&] { return (*s)->Close(); });
  // Run on another thread with a bounded wait, so a Close that hangs fails the assertion.
  ASSERT_EQ(closed.wait_until(util::testutil::Soon()), std::future_status::ready);
  // The address check's timer is gone as well, not left armed on a timer service that the test is
  // about to destroy.
  EXPECT_EQ(timers.ArmedCount(), 0u);
  // The channel was never closed, so it is the cancelled context that lets this call return at
  // once.
  EXPECT_EQ((*s)->DirectConnect(a_->id).error().Message(), "hole punching service closed");
}

TEST(HolePunchService, NeedsIdentify) {
  // A null identify service is refused before anything is built, so no service is left to close.
  auto n = basichost::testing::NewNode();
  ASSERT_TRUE(n.ok());
  auto s = Service::NewService(*(*n)->host, nullptr, [] { return std::vector<Multiaddr>{}; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "identify service can't be nil");
}

}  // namespace
}  // namespace p2p::holepunch
