// The stages after classification: rings and flow queues, the per-peer stage, the
// fair scheduler, the direct fast path, and the send queues between them and the
// senders. Time is a ManualClock throughout.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "internal/dataPlane/forwarding/fast_path.h"
#include "internal/dataPlane/forwarding/ipv4.h"
#include "internal/dataPlane/forwarding/peer_stage.h"
#include "internal/dataPlane/forwarding/queues.h"
#include "internal/dataPlane/forwarding/safe_send.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "internal/dataPlane/forwarding/test_packets.h"
#include "util/executor.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace std::chrono_literals;
using testpkt::A;
using util::testutil::Eventually;

using testpkt::kPeerA;
using testpkt::kSelf;

// One pool shared by the tests. As a function-local static it outlives each test's rings and
// queues, which may still hold its buffers when the test ends.
util::BufferPool& Pool() {
  static util::BufferPool pool;
  return pool;
}

PktData Packet(const PeerRef& peer, const std::vector<uint8_t>& bytes) {
  // An empty packet still asks the pool for one byte, while the length stored with it stays 0.
  util::Buffer b = Pool().Get(std::max<std::size_t>(bytes.size(), 1));
  std::copy(bytes.begin(), bytes.end(), b.Data());
  return PktData(std::move(b), static_cast<uint32_t>(bytes.size()), peer);
}

// A packet whose payload starts with a sequence number, to follow it through.
PktData Numbered(const PeerRef& peer, uint32_t n, uint16_t sport = 1000, std::size_t size = 64) {
  // 28 is the IPv4 header (20) plus the UDP header (8), so `size` is the whole packet: 64 gives 36
  // payload bytes. It must be at least 32 for the number to fit, and below 28 the unsigned
  // subtraction would wrap.
  auto bytes = testpkt::Udp(kSelf, kPeerA, sport, 2000, size - 28);
  Store32(&bytes[28], n);
  return Packet(peer, bytes);
}
// Reads back what Numbered stored, so the packet must be at least 32 bytes long.
uint32_t NumberOf(const PktData& p) { return Load32(&p.Packet()[28]); }
// The key is dereferenced unchecked: a packet too short for an IPv4 header has none.
uint32_t FlowIdOf(const PktData& p) { return getFlowKey(p.ipPacket())->id(); }

// Stands in for the plane's link-status table and stream pool.
class FakeLinks final : public PeerHooks {
 public:
  void Set(const std::string& peer, std::string status, std::string protocol = "QUIC") {
    std::lock_guard lk(mu_);
    links_[peer] = {std::move(status), std::move(protocol)};
  }
  void SetDirectConnection(const std::string& peer, bool on) {
    std::lock_guard lk(mu_);
    direct_[peer] = on;
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }
  std::optional<LinkSnapshot> PeerLink(const std::string& peer) override {
    std::lock_guard lk(mu_);
    auto it = links_.find(peer);
    if (it == links_.end()) return std::nullopt;
    return it->second;
  }
  bool HasDirectConnection(const std::string& peer) override {
    std::lock_guard lk(mu_);
    // operator[] adds a missing peer as false, so a peer without a setting has no direct
    // connection.
    return direct_[peer];
  }
  void ClosePooledStreams(const std::string&) override {
    // Closes nothing and ignores which peer is meant; tests read the number of calls through
    // closes().
    std::lock_guard lk(mu_);
    ++closes_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, LinkSnapshot> links_;
  std::map<std::string, bool> direct_;
  int closes_ = 0;
};

// Records what the stages hand on, batch by batch.
class RecordingSink final : public BatchSink {
 public:
  struct Sent {
    std::string peer;
    std::vector<uint32_t> numbers;
  };
  // Keeps only the sequence numbers. The batch is taken by value, so its packets are released when
  // the call returns.
  void SendBatch(const PeerRef& peer, PacketBatch batch) override {
    Sent s{*peer, {}};
    for (PktData& p : batch) s.numbers.push_back(NumberOf(p));
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(s));
  }
  // Returns a copy, so a test can look at it while a scheduler thread goes on adding batches.
  std::vector<Sent> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::size_t packets() const {
    std::size_t n = 0;
    for (const auto& s : sent()) n += s.numbers.size();
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// Collects the queues first and then locks them one at a time. While other threads file or drain,
// the sum is therefore no snapshot of one moment, which is why such checks sit inside Eventually.
std::size_t Filed(const FlowShards& shards) {
  std::vector<FlowQueuePtr> qs;
  shards.Collect(qs);
  std::size_t n = 0;
  for (auto& q : qs) {
    std::shared_lock lk(q->mu);
    n += q->ring.Count();
  }
  return n;
}

class OutboundFixture : public ::testing::Test {
 protected:
  // clock_ is declared before timers_ and drops_, which are built on it.
  OutboundFixture() : timers_(clock_), drops_(clock_) {}

  // The environment points into the fixture, so a stage must not be used after it. Waking only
  // counts, and no scheduler runs unless the test starts one.
  PeerStageEnv StageEnv() {
    PeerStageEnv env;
    env.clock = &clock_;
    env.timers = &timers_;
    env.shards = &shards_;
    env.hooks = &links_;
    env.drops = &drops_;
    env.relay_rate = &relay_rate_;
    env.wake_scheduler = [this] { ++wakes_; };
    return env;
  }
  // Leaves the datagram sender unset, so what a pass takes ends up in `sink`.
  SchedulerEnv SchedEnv(BatchSink* sink) { return {&timers_, &shards_, sink, &mode_}; }
  void File(const PeerRef& peer, uint32_t n, uint16_t sport) {
    PktData p = Numbered(peer, n, sport);
    // The ID is worked out on its own line because the packet is moved in the next call, and C++
    // does not fix the order in which arguments are evaluated.
    const uint32_t id = FlowIdOf(p);
    ASSERT_EQ(shards_.File(id, std::move(p), clock_.Now()), FlowShards::FileResult::kFiled);
  }

  util::ManualClock clock_;
  util::TimerService timers_;
  util::Executor executor_{2, "outbound test"};
  FlowShards shards_;
  DropLog drops_;
  FakeLinks links_;
  // Bytes per second, the same value as kDefaultRelayRate; the pacing test relies on a rate of 0
  // behaving like it.
  std::atomic<int64_t> relay_rate_{125000};
  std::atomic<TunnelMode> mode_{TunnelMode::kHighThroughput};
  std::atomic<int> wakes_{0};
  PeerRef peer_a_ = MakePeerRef("peer-A");
  PeerRef peer_b_ = MakePeerRef("peer-B");
};

TEST(PacketRing, FullRingDropsItsOldest) {
  PacketRing ring;
  auto peer = MakePeerRef("p");
  // 1024 is the full ring. Getting there also takes the ring through its growth from 8 slots,
  // seven doublings, without losing the order checked below.
  for (uint32_t i = 1; i <= 1024; ++i) ASSERT_TRUE(ring.Push(Numbered(peer, i)));
  // False reports that a packet was lost, not that this one was refused: number 1 goes and 1025 is
  // stored, leaving 2 to 1025.
  EXPECT_FALSE(ring.Push(Numbered(peer, 1025)));
  ASSERT_EQ(ring.Count(), 1024u);
  PktData p;
  for (uint32_t want = 2; want <= 1025; ++want) {
    ASSERT_TRUE(ring.Pop(p));
    ASSERT_EQ(NumberOf(p), want);
  }
  EXPECT_FALSE(ring.Pop(p));

  // RemoveIf keeps the others in order.
  for (uint32_t i = 1; i <= 6; ++i) ring.Push(Numbered(i % 2 ? peer : MakePeerRef("q"), i));
  // The even numbers 2, 4 and 6 belong to "q" and are taken from between the others, so closing
  // the gaps must not reorder 1, 3 and 5.
  EXPECT_EQ(ring.RemoveIf([](const PktData& d) { return d.PeerId() == "q"; }), 3u);
  std::vector<uint32_t> left;
  while (ring.Pop(p)) left.push_back(NumberOf(p));
  EXPECT_EQ(left, (std::vector<uint32_t>{1, 3, 5}));
}

TEST(FlowKey, ConnectionsDirectionsAndPorts) {
  auto id = [](const std::vector<uint8_t>& p) { return getFlowKey(p)->id(); };
  const auto a = testpkt::Tcp(kSelf, kPeerA, 40000, 443, 10);
  const auto b = testpkt::Tcp(kSelf, kPeerA, 40000, 443, 500);
  const auto reply = testpkt::Tcp(kPeerA, kSelf, 443, 40000, 10);
  // Payload size plays no part in the key, but direction does: the reply has addresses and ports
  // swapped and counts as a flow of its own.
  EXPECT_EQ(id(a), id(b));
  EXPECT_NE(id(a), id(reply));
  EXPECT_NE(id(a), id(testpkt::Tcp(kSelf, kPeerA, 40001, 443)));

  auto icmp = getFlowKey(testpkt::Icmp(kSelf, kPeerA));
  EXPECT_EQ(icmp->src_port, 0);
  EXPECT_EQ(icmp->dst_port, 0);
  auto udp22 = testpkt::Udp(kSelf, kPeerA, 7, 8, 0);
  // 22 bytes leave 2 after the IP header, too few for the 4 bytes of ports. The key then keeps the
  // protocol and has both ports 0.
  udp22.resize(22);
  EXPECT_EQ(getFlowKey(udp22)->src_port, 0);
  EXPECT_EQ(getFlowKey(udp22)->protocol, kProtoUDP);
  // One byte short of the smallest IPv4 header, so there is no key at all.
  EXPECT_FALSE(getFlowKey(std::vector<uint8_t>(19, 0x45)).has_value());
  // The key's hash is that of its 13 bytes in network order.
  FlowKey k{.src = 1, .dst = 2, .src_port = 3, .dst_port = 4, .protocol = 6};
  FlowKey k2 = k;
  k2.protocol = 17;
  EXPECT_NE(k.hash(), k2.hash());
}

TEST_F(OutboundFixture, LowLatencyTakesOnePerFlowPerPass) {
  mode_ = TunnelMode::kLowLatency;
  RecordingSink sink;
  FairScheduler sched(SchedEnv(&sink));
  // i % 3 spreads 30 packets over three flows of ten. Each pass takes one from each flow, so ten
  // passes empty them and the eleventh finds nothing and returns false.
  for (uint32_t i = 0; i < 30; ++i) File(peer_a_, i, static_cast<uint16_t>(1000 + i % 3));
  ASSERT_TRUE(sched.Pass(util::Background()));
  ASSERT_EQ(sink.sent().size(), 1u);
  std::set<uint32_t> flows;
  // Copied into a named variable because sent() returns a temporary; a range-for straight over its
  // member would, before C++23, walk a destroyed vector.
  const auto first = sink.sent()[0].numbers;
  for (uint32_t n : first) flows.insert(n % 3);
  EXPECT_EQ(sink.sent()[0].numbers.size(), 3u);
  EXPECT_EQ(flows.size(), 3u);
  for (int pass = 1; pass < 10; ++pass) ASSERT_TRUE(sched.Pass(util::Background()));
  EXPECT_FALSE(sched.Pass(util::Background()));
  EXPECT_EQ(sink.packets(), 30u);

  // A flow alone gets a whole batch per pass.
  RecordingSink one;
  // Works on the same shards, where the three emptied queues still exist. They do not count as
  // competing flows: the fourth is alone and gives 64 of its 100 packets.
  FairScheduler sched1(SchedEnv(&one));
  for (uint32_t i = 0; i < 100; ++i) File(peer_a_, i, 5000);
  ASSERT_TRUE(sched1.Pass(util::Background()));
  ASSERT_EQ(one.sent().size(), 1u);
  EXPECT_EQ(one.sent()[0].numbers.size(), 64u);
  EXPECT_EQ(one.sent()[0].numbers.front(), 0u);
  EXPECT_EQ(one.sent()[0].numbers.back(), 63u);
}

// Sends nothing as a datagram; while `hold` is set, each call waits for it to clear,
// so a pass can be kept running on another thread.
class HoldingDatagrams final : public DatagramSender {
 public:
  // False tells the scheduler that the datagram was not sent, and the packet then reaches the
  // sink. That is how the tests can count packets with this sender in place.
  bool SendDatagram(const PktData&) override {
    std::unique_lock lk(mu_);
    if (hold_) ++held_;
    cv_.notify_all();
    // The wait gives up mu_, so Hold and WaitForHeldCall can get in while the scheduler's call is
    // parked here.
    cv_.wait(lk, [&] { return !hold_; });
    return false;
  }
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Until a call is held.
  void WaitForHeldCall() {
    std::unique_lock lk(mu_);
    // held_ is not counted down again, so this waits properly only for the first Hold of an
    // object.
    cv_.wait(lk, [&] { return held_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int held_ = 0;
};

// The filer's own pass on an idle link: only in low_latency, only for one flow, never
// while a pass runs (nor waiting for one), and what it leaves wakes the scheduler.
TEST_F(OutboundFixture, FilerRunsTheOnePacketPassOnlyOnAnIdleLink) {
  RecordingSink sink;
  HoldingDatagrams datagrams;
  FairScheduler sched({&timers_, &shards_, &sink, &mode_, &datagrams});
  File(peer_a_, 1, 1000);
  // The refused packet stays filed, and the low_latency call below sends it.
  EXPECT_FALSE(sched.TryPassHere(util::Background())) << "high_throughput batches: the scheduler's";
  mode_ = TunnelMode::kLowLatency;
  ASSERT_TRUE(sched.TryPassHere(util::Background()));
  ASSERT_EQ(sink.packets(), 1u) << "sent on the caller's thread";

  File(peer_a_, 2, 1000);
  File(peer_a_, 3, 2000);
  EXPECT_FALSE(sched.TryPassHere(util::Background())) << "two flows: a backlog";
  // The refusal left both packets in their queues; plain passes bring the total to 3.
  while (sched.Pass(util::Background())) {
  }
  EXPECT_EQ(sink.packets(), 3u);

  // A pass running on another thread: the filer neither runs one nor waits.
  datagrams.Hold(true);
  File(peer_a_, 4, 1000);
  std::thread running([&] { sched.Pass(util::Background()); });
  // Makes sure the other thread is inside its pass, holding packet 4, before packet 5 is filed and
  // TryPassHere is tried.
  datagrams.WaitForHeldCall();
  File(peer_a_, 5, 1000);
  // If this waited for the running pass the test would hang, since the hold is lifted only on the
  // next line.
  EXPECT_FALSE(sched.TryPassHere(util::Background()));
  datagrams.Hold(false);
  running.join();

  // More than one pass takes from a flow: the rest wakes the scheduler's own loop.
  while (sched.Pass(util::Background())) {
  }
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread loop([&, ctx = ctx] { sched.Run(ctx); });
  // One flow of 100, so a pass takes at most 64 and leaves a rest. File does not wake the
  // scheduler, so only TryPassHere can have its loop fetch what is left. With the 5 sent earlier
  // the total is 105.
  for (uint32_t i = 0; i < 100; ++i) File(peer_a_, 100 + i, 3000);
  ASSERT_TRUE(sched.TryPassHere(util::Background()));
  ASSERT_TRUE(Eventually([&] { return sink.packets() == 105; })) << sink.packets();
  // Cancelled before the wake, so that the loop, once out of its wait, finds its context ended.
  cancel();
  sched.Wake();
  loop.join();
}

TEST_F(OutboundFixture, HighThroughputChunksPerPeerAndWaitsOnceForAShortBatch) {
  RecordingSink sink;
  FairScheduler sched(SchedEnv(&sink));
  // 100 packets over 4 flows of two peers: one pass takes 64, in chunks per peer.
  for (uint32_t i = 0; i < 100; ++i) File(i % 2 ? peer_b_ : peer_a_, i, static_cast<uint16_t>(1000 + i % 4));
  // Flows 0 and 2 belong to peer A, 1 and 3 to peer B. The 64 packets taken come from both, but
  // each peer gets a single batch, and odd numbers may appear only in B's.
  ASSERT_TRUE(sched.Pass(util::Background()));
  auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].numbers.size() + sent[1].numbers.size(), 64u);
  for (const auto& s : sent) {
    for (uint32_t n : s.numbers) EXPECT_EQ(n % 2 == 1, s.peer == "peer-B");
  }

  // 36 are left: a short batch, so the scheduler's thread waits 200 µs for more.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread t([&, ctx = ctx] { sched.Run(ctx); });
  sched.Wake();
  // The manual clock may move only once the timer is armed; an earlier advance would not count
  // towards the 200 µs and the wait would never end.
  ASSERT_TRUE(Eventually([&] { return timers_.ArmedCount() == 1; }));
  for (uint32_t i = 100; i < 110; ++i) File(peer_a_, i, 1000);  // they arrive during the wait
  clock_.Advance(199us);
  EXPECT_EQ(sink.packets(), 64u);
  clock_.Advance(1us);
  // The 36 left over and the 10 late arrivals make 46, still short of 64. They go out all the
  // same, because the scheduler does not wait a second time: 64 + 46 = 110.
  ASSERT_TRUE(Eventually([&] { return sink.packets() == 110; }));
  EXPECT_EQ(timers_.ArmedCount(), 0u) << "the wait comes once";
  cancel();
  sched.Wake();
  t.join();
}

TEST_F(OutboundFixture, IdleFlowQueueGoesAtTheFirstCleanupAfterTenSeconds) {
  RecordingSink sink;
  FairScheduler sched(SchedEnv(&sink));
  File(peer_a_, 1, 1000);
  File(peer_a_, 2, 2000);
  mode_ = TunnelMode::kLowLatency;
  ASSERT_TRUE(sched.Pass(util::Background()));  // both emptied at t0
  ASSERT_EQ(shards_.FlowCount(), 2u);
  clock_.Advance(5s);
  // Both queues have been idle for 5 s, so nothing goes yet.
  EXPECT_EQ(shards_.Cleanup(clock_.Now()), 0u);
  File(peer_a_, 3, 2000);  // filed in between: this queue stays
  ASSERT_TRUE(sched.Pass(util::Background()));
  clock_.Advance(5s);
  EXPECT_EQ(shards_.Cleanup(clock_.Now()), 0u) << "idle exactly 10 s is not more than 10 s";
  // The clock stands at 10 s. At the 15 s tick flow 1000 has been idle for 15 s and goes, while
  // flow 2000, emptied at 5 s, has been idle for exactly 10 s and stays until the tick at 20 s.
  FlowCleanup cleanup(shards_, timers_, executor_);  // ticks every 5 s from now
  clock_.Advance(5s);
  // The clean-up runs on the executor's threads, so its effect may trail the advance.
  ASSERT_TRUE(Eventually([&] { return shards_.FlowCount() == 1; }));
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return shards_.FlowCount() == 0; }));
}

TEST_F(OutboundFixture, FlowLimitDropsNewFlows) {
  // Room for two flow queues. The limit concerns new flows only: flow 3 is turned away, yet flow 1
  // still takes packets afterwards.
  FlowShards small(2);
  EXPECT_EQ(small.File(1, Numbered(peer_a_, 1), clock_.Now()), FlowShards::FileResult::kFiled);
  EXPECT_EQ(small.File(2, Numbered(peer_a_, 2), clock_.Now()), FlowShards::FileResult::kFiled);
  EXPECT_EQ(small.File(3, Numbered(peer_a_, 3), clock_.Now()), FlowShards::FileResult::kFlowLimit);
  EXPECT_EQ(small.File(1, Numbered(peer_a_, 4), clock_.Now()), FlowShards::FileResult::kFiled);
}

TEST_F(OutboundFixture, RelayedLinkIsPacedByItsBucket) {
  for (int64_t rate : {int64_t{125000}, int64_t{0}}) {  // 0 means the default rate
    SCOPED_TRACE(rate);
    relay_rate_ = rate;
    FlowShards shards;
    PeerStageEnv env = StageEnv();
    env.shards = &shards;
    links_.Set("peer-A", "relay");
    auto stage = PeerStage::Create(peer_a_, util::SerialQueue::Create(executor_), env);
    wakes_ = 0;
    // Taken as a baseline, so the wait below sees this stage's own timer and not one armed
    // earlier.
    const std::size_t armed = timers_.ArmedCount();
    // The burst is one second's worth of the rate: 125000 bytes let 125 packets of 1000 bytes
    // through, and the other 125 stay in the stage's ring.
    for (uint32_t i = 0; i < 250; ++i) stage->Offer(Numbered(peer_a_, i, 1000, 1000));
    EXPECT_EQ(Filed(shards), 125u) << "the burst passes at once";
    EXPECT_EQ(stage->RingCount(), 125u);
    // The bucket's release timer is armed on the stage's queue: the clock moves after it.
    ASSERT_TRUE(Eventually([&] { return timers_.ArmedCount() > armed; }));
    clock_.Advance(900ms);
    // 900 ms refill 112500 bytes, enough for 112 whole packets: 125 + 112 = 237. The remaining 100
    // ms complete the second and release the last 13.
    ASSERT_TRUE(Eventually([&] { return Filed(shards) == 237; }));
    // The wake comes after the stage's lock is released, so it may trail the filing.
    EXPECT_TRUE(Eventually([&] { return wakes_ >= 1; })) << "packets the bucket lets through wake the scheduler";
    EXPECT_EQ(Filed(shards), 237u);
    clock_.Advance(100ms);
    ASSERT_TRUE(Eventually([&] { return Filed(shards) == 250; }));
    EXPECT_EQ(stage->RingCount(), 0u);
    // Closed before `shards`, which its environment points to, goes out of scope at the end of the
    // round.
    stage->Close();
  }
  // Larger than the burst: never passes, dropped.
  relay_rate_ = 500;
  // At 500 bytes per second the burst is 500 bytes, so a 1000-byte packet could never pass.
  // Keeping it would block the ring behind it for good, hence neither count may rise.
  FlowShards shards;
  PeerStageEnv env = StageEnv();
  env.shards = &shards;
  auto stage = PeerStage::Create(peer_a_, util::SerialQueue::Create(executor_), env);
  stage->Offer(Numbered(peer_a_, 1, 1000, 1000));
  EXPECT_EQ(Filed(shards), 0u);
  EXPECT_EQ(stage->RingCount(), 0u);
}

TEST_F(OutboundFixture, LinkStatusDecidesAndIsReadEvery100ms) {
  auto stage = PeerStage::Create(peer_a_, util::SerialQueue::Create(executor_), StageEnv());
  links_.Set("peer-A", "direct");
  EXPECT_EQ(stage->Offer(Numbered(peer_a_, 1)), Offered::kFiled);
  EXPECT_EQ(Filed(shards_), 1u);
  // The stage's own wake callback serves packets the bucket releases later, when no caller is
  // there to do it.
  EXPECT_EQ(wakes_, 0) << "the caller of a filing offer wakes the scheduler";
  links_.Set("peer-A", "offline");
  clock_.Advance(100ms);
  stage->Offer(Numbered(peer_a_, 2));
  EXPECT_EQ(Filed(shards_), 2u) << "the cached status holds for 100 ms";
  clock_.Advance(1ms);
  // The status is read again only after more than 100 ms. kHeld means that nothing was filed, so
  // the caller has no reason to wake the scheduler; here the packet is in fact dropped.
  EXPECT_EQ(stage->Offer(Numbered(peer_a_, 3)), Offered::kHeld);
  stage->Offer(Numbered(peer_a_, 4));
  EXPECT_EQ(Filed(shards_), 2u) << "offline: dropped";
  EXPECT_EQ(links_.closes(), 2) << "each packet closes the peer's pooled streams";

  // No entry at all: read for every packet, and filed.
  auto other = PeerStage::Create(peer_b_, util::SerialQueue::Create(executor_), StageEnv());
  other->Offer(Numbered(peer_b_, 5));
  EXPECT_EQ(Filed(shards_), 3u);
}

TEST_F(OutboundFixture, FastPathBatchesForDirectLinks) {
  RecordingSink sink;
  links_.Set("peer-A", "direct");
  FastPath fast({&timers_, &links_, &sink, &mode_});
  for (uint32_t i = 0; i < 64; ++i) {
    PktData p = Numbered(peer_a_, i);
    ASSERT_TRUE(fast.TryTake(p));
    // A taken packet is moved out, leaving the caller's variable empty.
    EXPECT_FALSE(p);
  }
  ASSERT_EQ(sink.sent().size(), 1u) << "a full batch is handed on by the reader at once";
  EXPECT_EQ(sink.sent()[0].numbers.size(), 64u);
  // The first packet armed the short-batch timer; filling the batch has to disarm it, or it would
  // fire later for a batch already handed on.
  EXPECT_EQ(timers_.ArmedCount(), 0u);

  for (uint32_t i = 0; i < 10; ++i) {
    PktData p = Numbered(peer_a_, 100 + i);
    ASSERT_TRUE(fast.TryTake(p));
  }
  clock_.Advance(199us);
  EXPECT_EQ(sink.sent().size(), 1u);
  clock_.Advance(1us);
  // No Eventually is needed: the timer's work is done by the time Advance returns.
  ASSERT_EQ(sink.sent().size(), 2u) << "the timer hands on a short batch 200 µs after its first packet";
  EXPECT_EQ(sink.sent()[1].numbers, (std::vector<uint32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));

  // Leaving high_throughput flushes what is pending.
  PktData p = Numbered(peer_a_, 200);
  ASSERT_TRUE(fast.TryTake(p));
  fast.FlushPendingBatches();
  ASSERT_EQ(sink.sent().size(), 3u);
  // Well past the flushed batch's 200 µs, to show that no second or empty batch follows.
  clock_.Advance(1ms);
  EXPECT_EQ(sink.sent().size(), 3u);
}

TEST_F(OutboundFixture, FastPathChoice) {
  const auto tcp = testpkt::Tcp(kSelf, kPeerA, 1, 2);
  const auto udp = testpkt::Udp(kSelf, kPeerA, 1, 2);
  struct Case {
    const char* name;
    TunnelMode mode;
    std::string status, protocol;
    bool direct_conn;
    const std::vector<uint8_t>* packet;
    bool taken;
  };
  // In high_throughput the status decides, and "direct" is enough even for UDP. In low_latency
  // only TCP packets are taken, on a direct link or on an idle QUIC link that has a direct
  // connection.
  const Case cases[] = {
      {"high_throughput, direct, UDP", TunnelMode::kHighThroughput, "direct", "QUIC", false, &udp, true},
      {"high_throughput, relay", TunnelMode::kHighThroughput, "relay", "QUIC", true, &tcp, false},
      {"low_latency, direct, UDP", TunnelMode::kLowLatency, "direct", "QUIC", true, &udp, false},
      {"low_latency, direct, TCP", TunnelMode::kLowLatency, "direct", "TCP", false, &tcp, true},
      {"low_latency, idle QUIC with a direct connection", TunnelMode::kLowLatency, "idle", "QUIC", true, &tcp, true},
      {"low_latency, idle QUIC, relayed only", TunnelMode::kLowLatency, "idle", "QUIC", false, &tcp, false},
      {"low_latency, idle TCP", TunnelMode::kLowLatency, "idle", "TCP", true, &tcp, false},
      {"low_latency, offline", TunnelMode::kLowLatency, "offline", "QUIC", true, &tcp, false},
      {"other mode", TunnelMode::kOther, "direct", "QUIC", true, &tcp, false},
      {"no link entry", TunnelMode::kHighThroughput, "", "", true, &tcp, false},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    FakeLinks links;
    // An empty status stands for a peer without a link entry.
    if (!c.status.empty()) links.Set("peer-A", c.status, c.protocol);
    links.SetDirectConnection("peer-A", c.direct_conn);
    std::atomic<TunnelMode> mode{c.mode};
    // Made anew for each case, since a FastPath keeps its answer for 100 ms and the clock does not
    // move here.
    FastPath fast({&timers_, &links, &sink, &mode});
    PktData p = Packet(peer_a_, *c.packet);
    EXPECT_EQ(fast.TryTake(p), c.taken) << c.name;
    // A declined packet must stay whole with the caller, who still has to offer it to the peer's
    // stage.
    EXPECT_EQ(static_cast<bool>(p), !c.taken) << c.name;
  }
  // A raw virtual-network frame never takes it.
  RecordingSink sink;
  links_.Set("peer-A", "direct");
  FastPath fast({&timers_, &links_, &sink, &mode_});
  PktData raw = Packet(peer_a_, tcp);
  // The same TCP packet on a direct link would otherwise be taken; the flag alone makes the
  // difference.
  raw.raw_vnet = true;
  EXPECT_FALSE(fast.TryTake(raw));
}

TEST_F(OutboundFixture, FastPathAnswerIsCachedFor100ms) {
  RecordingSink sink;
  links_.Set("peer-A", "direct");
  FastPath fast({&timers_, &links_, &sink, &mode_});
  PktData p = Numbered(peer_a_, 1);
  ASSERT_TRUE(fast.TryTake(p));
  links_.Set("peer-A", "relay");
  clock_.Advance(99ms);
  p = Numbered(peer_a_, 2);
  // The old "direct" answer still holds at 99 ms. At exactly 100 ms it is read anew, unlike the
  // stage's status, which is still used at that point.
  EXPECT_TRUE(fast.TryTake(p));
  clock_.Advance(1ms);
  p = Numbered(peer_a_, 3);
  EXPECT_FALSE(fast.TryTake(p));
  fast.RemovePeer("peer-A");  // its pending batch is released unsent
  clock_.Advance(1ms);
  // Packets 1 and 2 went out as batches of one when the clock moved; 3 was declined and never
  // reached a batch.
  EXPECT_EQ(sink.packets(), 2u) << "the 200 µs timer of the first batch fired before";
}

// One peer's sender never takes its batches; the other peer's packets still flow at
// full rate, and nothing upstream waits for the stuck one.
TEST_F(OutboundFixture, StuckPeerDoesNotSlowAnother) {
  links_.Set("peer-A", "relay");  // through the scheduler
  links_.Set("peer-B", "relay");
  // So high that the bucket holds nothing back and only the send queues limit what gets through.
  relay_rate_ = int64_t{1} << 40;
  PeerLanes lanes(StageEnv());
  auto queue_a = lanes.Join(peer_a_, util::SerialQueue::Create(executor_));
  auto queue_b = lanes.Join(peer_b_, util::SerialQueue::Create(executor_));
  FairScheduler sched(SchedEnv(&lanes));
  std::size_t b_received = 0;
  constexpr uint32_t kRounds = 200;
  // Each round files 32 packets per peer and empties the flow queues again, so they never
  // overflow. Over 200 rounds A is sent 6400 packets, more than the 4096 its send queue holds.
  for (uint32_t round = 0; round < kRounds; ++round) {
    for (uint32_t i = 0; i < 32; ++i) {
      ASSERT_EQ(lanes.Offer(Numbered(peer_a_, round * 32 + i, 1000)), Offered::kFiled);
      ASSERT_EQ(lanes.Offer(Numbered(peer_b_, round * 32 + i, 2000)), Offered::kFiled);
    }
    while (sched.Pass(util::Background())) {
    }
    PacketBatch batch;
    while (queue_b->TryPop(batch)) b_received += batch.size();  // B's sender keeps up
  }
  EXPECT_EQ(b_received, kRounds * 32);
  EXPECT_LE(queue_a->Packets(), kPeerSendQueuePackets);
  // Whole batches are dropped, so the full queue may fall short of 4096, but by less than one
  // batch of 64.
  EXPECT_GT(queue_a->Packets(), kPeerSendQueuePackets - 64);
  EXPECT_GT(queue_a->DroppedBatches(), 0u);
  EXPECT_GT(drops_.Count(kDropSendQueueFull), 0u);

  // The fast path too: full batches for the stuck peer replace older ones.
  links_.Set("peer-A", "direct");
  links_.Set("peer-B", "direct");
  clock_.Advance(1s);
  FastPath fast({&timers_, &links_, &lanes, &mode_});
  b_received = 0;
  // The clock stands still, so only full batches are handed on. Each peer gets 100 of them; the
  // last 64 batches for A push out everything older and fill its queue to exactly 64 × 64 = 4096.
  for (uint32_t i = 0; i < 64 * 100; ++i) {
    PktData a = Numbered(peer_a_, i, 1000);
    PktData b = Numbered(peer_b_, i, 2000);
    ASSERT_TRUE(fast.TryTake(a));
    ASSERT_TRUE(fast.TryTake(b));
    PacketBatch batch;
    while (queue_b->TryPop(batch)) b_received += batch.size();
  }
  EXPECT_EQ(b_received, 64u * 100);
  EXPECT_EQ(queue_a->Packets(), kPeerSendQueuePackets) << "whole batches of 64";

  // A peer that is not joined is refused.
  EXPECT_EQ(lanes.Offer(Numbered(MakePeerRef("stranger"), 1)), Offered::kNotJoined);
  // The refusal is counted as a drop, so packets for an unknown peer do not vanish unnoticed.
  EXPECT_EQ(drops_.Count(kDropPeerChannelNotFound), 1u);
}

TEST(SafeSend, FullAndClosedQueuesLoseWithoutWaiting) {
  util::ScopedLogCapture logs;
  struct Sample {
    int64_t tx = 0;
  };
  util::Chan<Sample> samples(1);
  EXPECT_TRUE(safeSendLinkStatus(samples, Sample{1}, "12D3KooWpeerid"));
  // With room for one sample, the second is refused at once. The log shortens the peer ID to its
  // first and last four characters.
  EXPECT_FALSE(safeSendLinkStatus(samples, Sample{2}, "12D3KooWpeerid"));
  EXPECT_TRUE(logs.Find("channel for 12D3...erid is full"));
  // The older sample is the one kept, the reverse of the packet rings. Taking it out also empties
  // the channel, so the next refusal can only come from its being closed.
  EXPECT_EQ(samples.TryRecv()->tx, 1);
  samples.Close();
  EXPECT_FALSE(safeSendLinkStatus(samples, Sample{3}, "12D3KooWpeerid"));
  EXPECT_TRUE(logs.Find("channel for 12D3...erid is closed, cannot send link status"));

  util::Chan<char> wake(1);
  safeSend(wake);
  // One pending wake is enough, as the woken side looks at all its work anyway; the second call
  // neither waits nor adds an entry.
  safeSend(wake);  // coalesces
  EXPECT_EQ(wake.Len(), 1u);
  wake.Close();
  safeSend(wake);
  EXPECT_TRUE(logs.Find("channel is closed, cannot send"));
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
