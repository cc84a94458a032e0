// Stream sending on a plane record whose node opens test streams over fake
// connections: the bytes of one batch, the pool, write deadlines and retries, the
// connection events, and the per-peer sender with the real blocking pool.
#include "internal/dataPlane/forwarding/send_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/peers.h"
#include "internal/dataPlane/forwarding/plane_test_util.h"
#include "internal/dataPlane/forwarding/test_packets.h"
#include "internal/dataPlane/forwarding/tun_reader.h"
#include "util/testing/log_capture.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::forwarding {
namespace {

using testing::NewPeerID;
using util::testutil::Eventually;

// An outgoing stream that records its writes and deadlines. A failing one fails every
// write; a stalling one holds a write until the test's clock reaches the write
// deadline (Poke after moving the clock) or the stream is reset.
class TestStream final : public p2p::network::Stream {
 public:
  enum class Mode { kWrite, kFail, kStall };
  TestStream(std::shared_ptr<p2p::network::Conn> conn, util::Clock& clock, int n)
      : conn_(std::move(conn)), clock_(clock), id_("s" + std::to_string(n)) {}

  void SetMode(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
  }
  // Under the lock, so that a writer between its look at the clock and its wait
  // cannot miss the wake-up.
  void Poke() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }
  std::vector<std::vector<uint8_t>> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::vector<util::MonoTime> Deadlines() const {
    std::lock_guard lk(mu_);
    return deadlines_;
  }
  bool Stalled() const {
    std::lock_guard lk(mu_);
    return stalled_;
  }
  bool WasReset() const {
    std::lock_guard lk(mu_);
    return reset_;
  }
  bool WasClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  util::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }
  util::Status CloseRead() override { return {}; }
  util::Status CloseWrite() override { return {}; }
  std::shared_ptr<p2p::network::Conn> Conn() const override { return conn_; }
  std::string ID() const override { return id_; }
  p2p::network::ProtocolID Protocol() const override { return p2p::network::ProtocolID(kDataPlaneProtocol); }
  p2p::manet::IOResult Read(std::span<uint8_t>) override { return {0, util::Error::New("write-only stream")}; }
  util::Status Reset() override {
    {
      std::lock_guard lk(mu_);
      reset_ = true;
    }
    cv_.notify_all();
    return {};
  }
  util::Status ResetWithError(p2p::network::StreamErrorCode) override { return Reset(); }
  std::shared_ptr<p2p::network::StreamScope> Scope() const override { return nullptr; }
  util::Status SetDeadline(util::MonoTime) override { return {}; }
  util::Status SetProtocol(const p2p::network::ProtocolID&) override { return {}; }
  util::Status SetReadDeadline(util::MonoTime) override { return {}; }
  util::Status SetWriteDeadline(util::MonoTime t) override {
    std::lock_guard lk(mu_);
    deadline_ = t;
    if (t != util::MonoTime{}) deadlines_.push_back(t);
    return {};
  }
  p2p::network::Stats Stat() const override { return {}; }
  p2p::manet::IOResult Write(std::span<const uint8_t> data) override {
    std::unique_lock lk(mu_);
    if (mode_ == Mode::kFail) return {0, util::Error::New("stream write failed")};
    if (mode_ == Mode::kStall) {
      stalled_ = true;
      cv_.wait(lk, [&] { return reset_ || (deadline_ != util::MonoTime{} && clock_.Now() >= deadline_); });
      stalled_ = false;
      return {0, util::Error::New("write deadline exceeded")};
    }
    writes_.emplace_back(data.begin(), data.end());
    return {data.size(), {}};
  }

 private:
  const std::shared_ptr<p2p::network::Conn> conn_;
  util::Clock& clock_;
  const std::string id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kWrite;
  util::MonoTime deadline_{};
  std::vector<util::MonoTime> deadlines_;
  std::vector<std::vector<uint8_t>> writes_;
  bool stalled_ = false, reset_ = false, closed_ = false;
};

constexpr char kDirectAddr[] = "/ip4/192.0.2.7/udp/4001/quic-v1";

class SendStreamTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    remote_ = NewPeerID();
    peer_ = remote_.String();
    ref_ = MakePeerRef(peer_);
    Fresh();
  }
  // A new record and node, whose node opens test streams on conn_.
  void Fresh() {
    NewPlane();
    AttachHost();
    {
      std::lock_guard lk(mu_);
      conn_ = host_->Connect(remote_, kDirectAddr, "direct-1");
    }
    host_->open_stream = [this](const util::ContextPtr&, const p2p::peer::ID&)
        -> util::Result<std::shared_ptr<p2p::network::Stream>> {
      std::lock_guard lk(mu_);
      if (refuse_opens_) return util::Error::New("peer unreachable");
      auto s = std::make_shared<TestStream>(conn_, clock_, static_cast<int>(opened_.size()) + 1);
      if (!next_modes_.empty()) {
        s->SetMode(next_modes_.front());
        next_modes_.erase(next_modes_.begin());
      }
      opened_.push_back(s);
      return std::shared_ptr<p2p::network::Stream>(s);
    };
  }

  // A 100-byte UDP packet (or `len` bytes of one) to the peer.
  PktData Packet(std::size_t len = 100) {
    auto ip = testpkt::Udp(testpkt::kSelf, testpkt::kPeerA, 5000, 6000, 72);
    ip.resize(len);
    util::Buffer b = pool_.Get(ip.size());
    std::copy(ip.begin(), ip.end(), b.Capacity().begin());
    return PktData(std::move(b), static_cast<uint32_t>(ip.size()), ref_);
  }
  std::vector<PktData> Batch(const std::vector<std::size_t>& lens) {
    std::vector<PktData> v;
    for (std::size_t n : lens) v.push_back(Packet(n));
    return v;
  }
  void Send(const std::vector<std::size_t>& lens = {100, 100, 100}) {
    auto b = Batch(lens);
    sendStreamBatchPkts(p(), peer_, b);
  }
  void ConfirmIPBatch() {
    std::unique_lock lk(p().RawVNetStreamSupportMux);
    p().IPBatchStreamSupport[peer_] = {rawVNetStreamSupportState::kSupported, clock_.Now(), 0};
  }
  std::vector<DataPlane::StreamPtr> Pool() {
    std::shared_lock lk(p().ActiveStreamsMux);
    auto it = p().ActiveStreams.find(peer_);
    return it == p().ActiveStreams.end() ? std::vector<DataPlane::StreamPtr>() : it->second;
  }
  std::vector<std::shared_ptr<TestStream>> Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  std::shared_ptr<TestStream> OpenedAt(std::size_t i) { return Opened().at(i); }

  p2p::peer::ID remote_;
  std::string peer_;
  PeerRef ref_;
  util::BufferPool pool_;
  std::shared_ptr<p2p::testing::FakeConn> conn_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TestStream>> opened_;
  std::vector<TestStream::Mode> next_modes_;
  bool refuse_opens_ = false;
};

std::vector<uint8_t> Prefix(const std::vector<uint8_t>& v, std::size_t n) { return {v.begin(), v.begin() + n}; }

// One batch is one Write: plain frames until the peer reads IP batches, then one IP
// batch; a packet no stream carries is skipped with one log line and the rest goes.
TEST_F(SendStreamTest, ABatchIsOneWriteOfItsFrames) {
  struct Case {
    const char* name;
    bool ipBatch;
    std::vector<std::size_t> lens;
    std::size_t bytes;
    std::vector<uint8_t> head;
    int skipLines;
  };
  const Case cases[] = {
      {"plain frames", false, {100, 100, 100}, 306, {0x64, 0x00, 0x45}, 0},
      {"one IP batch", true, {100, 100, 100}, 313, {0xFF, 0xFF, 0x03, 0x32, 0x01, 0x00, 0x00, 0x64, 0x00}, 0},
      {"a runt among them", false, {100, 19, 100}, 204, {0x64, 0x00, 0x45}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.ipBatch) ConfirmIPBatch();
    const std::size_t before = Opened().size();
    util::ScopedLogCapture logs;
    Send(c.lens);
    ASSERT_EQ(Opened().size(), before + 1);
    auto writes = Opened().back()->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size(), c.bytes);
    EXPECT_EQ(Prefix(writes[0], c.head.size()), c.head);
    int lines = 0;
    for (const auto& e : logs.Entries()) {
      lines += e.message.find("skipping runt or unsupported stream packet: pktLen=19, ipLen=19") != std::string::npos;
    }
    EXPECT_EQ(lines, c.skipLines);
  }
}

// The first batch opens a stream, which joins the pool after its write; later batches
// use it. Every write, on the busy pooled stream too, carries a deadline 10 s out,
// cleared after the write. A batch with nothing to send closes the stream it opened.
TEST_F(SendStreamTest, FirstBatchOpensAStreamThatIsPooledAfterItsWrite) {
  Send();
  ASSERT_EQ(Opened().size(), 1u);
  auto s1 = OpenedAt(0);
  EXPECT_EQ(Pool(), std::vector<DataPlane::StreamPtr>{s1});
  clock_.Advance(std::chrono::seconds(30));
  Send();
  EXPECT_EQ(Opened().size(), 1u);
  EXPECT_EQ(s1->Writes().size(), 2u);
  const auto d = s1->Deadlines();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1], clock_.Now() + kStreamWriteTimeout);

  Fresh();
  Send({19});
  ASSERT_EQ(Opened().size(), 2u);
  EXPECT_TRUE(OpenedAt(1)->WasClosed());
  EXPECT_TRUE(OpenedAt(1)->Writes().empty());
  EXPECT_TRUE(Pool().empty());
}

// A write that stalls on the busy pooled stream fails at its deadline; the stream is
// reset and leaves the pool, and the same bytes go on a new stream, which forms the
// pool.
TEST_F(SendStreamTest, StalledWriteOnThePooledStreamFailsAtItsDeadline) {
  Send();
  auto s1 = OpenedAt(0);
  s1->SetMode(TestStream::Mode::kStall);
  std::thread sender([&] { Send(); });
  ASSERT_TRUE(Eventually([&] { return s1->Stalled(); }));
  clock_.Advance(std::chrono::seconds(9));
  s1->Poke();
  EXPECT_TRUE(s1->Stalled());
  EXPECT_EQ(Opened().size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  s1->Poke();
  const bool ended = Eventually([&] { return !s1->Stalled(); });
  if (!ended) (void)s1->Reset();  // lets the sender finish
  sender.join();
  ASSERT_TRUE(ended) << "the write on the pooled stream had no deadline";
  EXPECT_TRUE(s1->WasReset());
  ASSERT_EQ(Opened().size(), 2u);
  auto s2 = OpenedAt(1);
  ASSERT_EQ(s2->Writes().size(), 1u);
  EXPECT_EQ(s2->Writes()[0], OpenedAt(0)->Writes()[0]);
  EXPECT_EQ(Pool(), std::vector<DataPlane::StreamPtr>{s2});
}

// Write errors: the bytes go on up to two new streams; a failed opening ends the
// retries; an unreachable peer costs one opening and nothing else.
TEST_F(SendStreamTest, WriteErrorsResendOnNewStreams) {
  using M = TestStream::Mode;
  struct Case {
    const char* name;
    std::vector<M> modes;  // of the streams opened after the pooled one
    bool refuseRetry;      // openings after the pooled stream's failure fail
    std::size_t opened;    // after the pooled one
    bool delivered;        // the last opened stream got the bytes and is pooled
  };
  const Case cases[] = {
      {"first retry succeeds", {M::kWrite}, false, 1, true},
      {"second retry succeeds", {M::kFail, M::kWrite}, false, 2, true},
      {"all retries fail", {M::kFail, M::kFail}, false, 2, false},
      {"opening fails", {}, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Send();
    const std::size_t base = Opened().size();
    auto pooled = Opened().back();
    pooled->SetMode(M::kFail);
    {
      std::lock_guard lk(mu_);
      next_modes_ = c.modes;
      refuse_opens_ = c.refuseRetry;
    }
    Send();
    {
      std::lock_guard lk(mu_);
      refuse_opens_ = false;
    }
    EXPECT_TRUE(pooled->WasReset());
    auto all = Opened();
    ASSERT_EQ(all.size(), base + c.opened);
    for (std::size_t i = base; i < all.size(); ++i) {
      const bool last = i + 1 == all.size();
      EXPECT_EQ(all[i]->Writes().size(), last && c.delivered ? 1u : 0u);
      if (!(last && c.delivered)) {
        EXPECT_TRUE(all[i]->WasReset());
      }
    }
    if (c.delivered) {
      EXPECT_EQ(Pool(), std::vector<DataPlane::StreamPtr>{all.back()});
      EXPECT_EQ(all.back()->Writes()[0], pooled->Writes()[0]) << "the same bytes";
    } else {
      EXPECT_TRUE(Pool().empty());
    }
  }

  Fresh();
  {
    std::lock_guard lk(mu_);
    refuse_opens_ = true;
  }
  const std::size_t before = Opened().size();
  Send();
  EXPECT_EQ(Opened().size(), before);
  EXPECT_TRUE(Pool().empty());
}

// Connection events: a new direct connection resets the relayed stream and closes its
// connection; a new relayed one changes nothing but the capabilities; a disconnect
// resets the stream under it and forgets the capabilities, so the next batch is plain.
TEST_F(SendStreamTest, ConnectionEventsKeepThePoolOnTheBestConnection) {
  const std::string relayAddr = "/ip4/192.0.2.9/udp/4001/quic-v1/p2p/" + NewPeerID().String() + "/p2p-circuit";
  auto relayed = host_->Connect(remote_, relayAddr, "relay-1");

  // The pooled stream runs over the relayed connection.
  {
    std::lock_guard lk(mu_);
    conn_ = relayed;
  }
  Send();
  auto onRelay = OpenedAt(0);
  ConfirmIPBatch();
  auto direct = host_->Connect(remote_, kDirectAddr, "direct-2");
  replaceConnectedTransportState(p(), peer_, direct);
  EXPECT_TRUE(onRelay->WasReset());
  EXPECT_TRUE(relayed->IsClosed());
  EXPECT_FALSE(direct->IsClosed());
  EXPECT_TRUE(Pool().empty());
  EXPECT_FALSE(peerIPBatchStreamConfirmed(p(), peer_));

  // Now over the direct one; another relayed connection leaves it alone.
  {
    std::lock_guard lk(mu_);
    conn_ = direct;
  }
  Send();
  auto onDirect = OpenedAt(1);
  ConfirmIPBatch();
  auto relayed2 = host_->Connect(remote_, relayAddr, "relay-2");
  replaceConnectedTransportState(p(), peer_, relayed2);
  EXPECT_FALSE(onDirect->WasReset());
  EXPECT_FALSE(direct->IsClosed());
  EXPECT_FALSE(relayed2->IsClosed());
  EXPECT_EQ(Pool(), std::vector<DataPlane::StreamPtr>{onDirect});
  EXPECT_FALSE(peerIPBatchStreamConfirmed(p(), peer_));

  // The direct connection goes away.
  ConfirmIPBatch();
  dropDisconnectedTransportState(p(), peer_, direct);
  EXPECT_TRUE(onDirect->WasReset());
  EXPECT_TRUE(Pool().empty());
  EXPECT_FALSE(peerIPBatchStreamConfirmed(p(), peer_));
  Send();
  ASSERT_EQ(Opened().size(), 3u);
  EXPECT_EQ(OpenedAt(2)->Writes().at(0).size(), 306u) << "plain frames until confirmed again";
}

// The peer's sender takes its queue's batches one at a time, on the blocking pool,
// and they reach the stream in order.
// An unconfirmed peer is asked by its next batch, which goes plain; a yes makes the
// batch after it one type-3 frame; a replaced connection makes the next batch ask
// again (and go plain).
TEST_F(SendStreamTest, BatchesAskForIPBatchesUntilConfirmed) {
  std::atomic<int> asked{0};
  p().AskTransportCapability = [&](const std::string&) -> util::Result<md::TransportCapabilityOutput> {
    asked++;
    return md::TransportCapabilityOutput{.IPBatchStream = true, .Status = true};
  };
  const std::vector<uint8_t> plain{0x64, 0x00, 0x45}, batch{0xFF, 0xFF, 0x03};
  Send();
  ASSERT_TRUE(Eventually([&] { return peerIPBatchStreamConfirmed(p(), peer_); }));
  EXPECT_EQ(asked, 1);
  Send();
  replaceConnectedTransportState(p(), peer_, conn_);
  Send();
  ASSERT_TRUE(Eventually([&] { return asked == 2; }));
  std::vector<std::vector<uint8_t>> heads;
  for (const auto& s : Opened()) {
    for (const auto& w : s->Writes()) heads.push_back(Prefix(w, 3));
  }
  EXPECT_EQ(heads, (std::vector<std::vector<uint8_t>>{plain, batch, plain}));
}

TEST_F(SendStreamTest, SenderWritesQueuedBatchesInOrder) {
  util::BlockingPool blocking;
  auto queue = std::make_shared<SendQueue>(ref_, nullptr);
  auto sender = StreamSender::Start(plane_, queue, blocking);
  constexpr int kBatches = 20;
  for (int i = 0; i < kBatches; ++i) {
    PacketBatch b;
    PktData pkt = Packet();
    pkt.Packet()[99] = static_cast<uint8_t>(i);
    b.push_back(std::move(pkt));
    queue->Push(std::move(b));
  }
  ASSERT_TRUE(Eventually([&] {
    auto o = Opened();
    return !o.empty() && o[0]->Writes().size() == kBatches;
  }));
  EXPECT_EQ(Opened().size(), 1u);
  auto writes = OpenedAt(0)->Writes();
  for (int i = 0; i < kBatches; ++i) {
    ASSERT_EQ(writes[i].size(), 102u);
    EXPECT_EQ(writes[i][101], i);
  }
  ASSERT_TRUE(Eventually([&] { return !sender->Busy(); }));
  sender->Stop();
  blocking.Shutdown();
}

// The assembled outbound path: a packet read for a joined peer passes classification,
// the peer's stage, its flow queue and the scheduler, and the peer's sender writes it
// on a stream of its own; a removed peer's packets go nowhere.
TEST_F(SendStreamTest, ARoutedPacketReachesTheJoinedPeersStream) {
  md::PeerCfg cfg;
  cfg.Id = peer_;
  cfg.IpAddr = "10.0.0.2/24";
  cfg.Status = true;
  ASSERT_TRUE(NewJoinedPeer(p(), cfg).status);
  p().LinkStatus.Update(peer_, [](md::LinkStatus& l) {
    l.Status = "relay";  // through the stage and the scheduler, not the fast path
    l.Protocol = "QUIC";
  });
  p().Out->mode = TunnelMode::kLowLatency;  // a pass without the short wait
  StartOutboundPath(plane_);
  TunReader reader({.pool = &pool_, .mtu = 1280, .classifier = &p().Out->classifier,
                    .fast_path = &p().Out->fast, .lanes = &p().Out->lanes, .scheduler = &p().Out->scheduler, .clock = &clock_, .device_auth_block = nullptr,
                    .report_tx = {}});
  auto read = [&](uint8_t tag) {
    auto ip = testpkt::Udp(testpkt::kSelf, testpkt::kPeerA, 5000, 6000, 72);
    ip.back() = tag;
    util::Buffer b = pool_.Get(ip.size());
    std::copy(ip.begin(), ip.end(), b.Capacity().begin());
    return reader.Enqueue(std::move(b), ip.size());
  };
  ASSERT_TRUE(read(7));
  ASSERT_TRUE(Eventually([&] {
    auto o = Opened();
    return !o.empty() && !o[0]->Writes().empty();
  }));
  auto w = OpenedAt(0)->Writes();
  ASSERT_EQ(w[0].size(), 102u);
  EXPECT_EQ(w[0][0], 100);
  EXPECT_EQ(w[0][101], 7);

  ASSERT_TRUE(RemoveJoinedPeer(p(), cfg));
  EXPECT_FALSE(read(8)) << "no route to a removed peer";
  p().Cancel();
  p().WG.Wait();
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
