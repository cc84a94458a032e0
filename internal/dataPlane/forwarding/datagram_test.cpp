// The datagram path on a plane record whose node has fake connections: how a
// "low_latency" pass is split, which connection a datagram takes and the payload
// limit; the handlers and readers of received datagrams; and the transport
// capabilities with a scripted responder on the manual clock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/dataPlane/forwarding/capabilities.h"
#include "internal/dataPlane/forwarding/deliver.h"
#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/plane_test_util.h"
#include "internal/dataPlane/forwarding/receive_datagram.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "internal/dataPlane/forwarding/send_datagram.h"
#include "internal/dataPlane/forwarding/send_stream.h"
#include "internal/dataPlane/forwarding/test_packets.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/logger/log_lines_testing.h"
#include "p2pstack/core/transport/transport.h"
#include "quic/conn/datagram_queue.h"
#include "util/testing/test_deadline.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace std::chrono_literals;
using testing::NewPeerID;
using util::testutil::Eventually;

constexpr char kDirectAddr[] = "/ip4/192.0.2.7/udp/4001/quic-v1";
constexpr char kRelayAddr[] = "/ip4/192.0.2.9/udp/4001/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit";

class DatagramTest : public testing::PlaneTest {
 protected:
  void SetUp() override {
    PlaneTest::SetUp();
    remote_ = NewPeerID();
    peer_ = remote_.String();
    ref_ = MakePeerRef(peer_);
    AttachHost();
  }
  void TearDown() override {
    plane_->Cancel();
    plane_->WG.Wait();
    EXPECT_TRUE(Eventually([&] { return plane_.use_count() == 1; }));
    PlaneTest::TearDown();
  }

  std::shared_ptr<p2p::testing::FakeConn> Conn(const char* addr, const char* id, util::MonoTime opened,
                                               bool datagrams = true) {
    p2p::testing::FakeConnParams cp;
    cp.id = id;
    cp.remote_peer = remote_;
    cp.remote_addr = *p2p::multiaddr::Multiaddr::FromString(addr);
    cp.local_addr = *p2p::multiaddr::Multiaddr::FromString("/ip4/192.0.2.2/udp/4002/quic-v1");
    cp.datagrams = datagrams;
    cp.stats.Stats.Opened = opened;
    auto c = p2p::testing::FakeConn::New(cp);
    host_->net().AddConn(c);
    return c;
  }
  PktData Packet(std::vector<uint8_t> ip) {
    util::Buffer b = pool_.Get(ip.size());
    std::copy(ip.begin(), ip.end(), b.Capacity().begin());
    return PktData(std::move(b), static_cast<uint32_t>(ip.size()), ref_);
  }
  // A UDP packet of exactly `len` bytes (28 of headers) to the peer.
  PktData Udp(std::size_t len) { return Packet(testpkt::Udp(testpkt::kSelf, testpkt::kPeerA, 5000, 6000, len - 28)); }

  p2p::peer::ID remote_;
  std::string peer_;
  PeerRef ref_;
  util::BufferPool pool_;
};

// What a pass sent, in order: "datagram <bytes>" and "stream <protocol byte>".
class RecordingSink final : public BatchSink, public DatagramSender {
 public:
  RecordingSink(DatagramSender& real, std::vector<std::string>& events) : real_(real), events_(events) {}
  void SendBatch(const PeerRef&, PacketBatch batch) override {
    for (PktData& p : batch) events_.push_back("stream " + std::to_string(p.Packet()[9]));
  }
  bool SendDatagram(const PktData& p) override {
    const bool sent = real_.SendDatagram(p);
    if (sent) events_.push_back("datagram " + std::to_string(p.plen));
    return sent;
  }

 private:
  DatagramSender& real_;
  std::vector<std::string>& events_;
};

// A "low_latency" pass: the UDP packet goes as one datagram of exactly its 60 bytes,
// the TCP packet of the same pass on the stream after it, and the 19-byte packet
// nowhere: its buffer is back in the pool.
TEST_F(DatagramTest, ALowLatencyPassSendsDatagramsFirstAndTcpOnTheStream) {
  auto conn = Conn(kDirectAddr, "direct", clock_.Now());
  FlowShards shards;
  std::atomic<TunnelMode> mode{TunnelMode::kLowLatency};
  PlaneDatagramSender real(p());
  std::vector<std::string> events;
  RecordingSink rec(real, events);
  FairScheduler scheduler({.timers = &timers_, .shards = &shards, .sink = &rec, .mode = &mode, .datagrams = &rec});
  auto tcp = testpkt::Tcp(testpkt::kSelf, testpkt::kPeerA, 5000, 80, 20);
  auto udp = testpkt::Udp(testpkt::kSelf, testpkt::kPeerA, 5000, 6000, 32);
  ASSERT_EQ(udp.size(), 60u);
  std::vector<uint8_t> runt(udp.begin(), udp.begin() + 19);
  shards.File(1, Packet(tcp), clock_.Now());
  shards.File(2, Packet(udp), clock_.Now());
  shards.File(3, Packet(runt), clock_.Now());
  const std::size_t idleBefore = pool_.Idle(0);

  ASSERT_TRUE(scheduler.Pass(util::Background()));
  EXPECT_EQ(events, (std::vector<std::string>{"datagram 60", "stream 6"}));
  ASSERT_EQ(conn->SentDatagrams().size(), 1u);
  EXPECT_EQ(conn->SentDatagrams()[0], udp);
  EXPECT_EQ(pool_.Idle(0), idleBefore + 3) << "every buffer is back: the runt's released, not sent";
}

// Which packets are tried and how often, with the payload limit after a too-large
// error, and with a peer reachable only through a relay.
TEST_F(DatagramTest, AttemptsAndThePayloadLimit) {
  auto conn = Conn(kDirectAddr, "direct", clock_.Now());
  conn->SetSendCheck([](std::span<const uint8_t> d) -> util::Status {
    if (d.size() > 1100) return quic::NewDatagramTooLargeError(1100);
    return {};
  });
  struct Step {
    const char* name;
    util::Duration advance;
    std::size_t len;
    bool sent;
    int attempts;  // send calls this step made
  };
  const Step steps[] = {
      {"TunMTU + 1 goes on the stream untried", 0s, 1281, false, 0},
      {"too large: both attempts fail and the limit is kept", 0s, 1200, false, 2},
      {"within 1 s larger packets go on the stream untried", 900ms, 1200, false, 0},
      {"smaller ones are still datagrams", 0s, 1000, true, 1},
      {"1 s after the error 1200 is tried again", 100ms, 1200, false, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock_.Advance(s.advance);
    const int before = conn->SendAttempts();
    EXPECT_EQ(sendDatagramPkt(p(), Udp(s.len)), s.sent);
    EXPECT_EQ(conn->SendAttempts() - before, s.attempts);
  }
  {
    std::shared_lock lk(p().DatagramPayloadLimitsMux);
    ASSERT_EQ(p().DatagramPayloadLimits.count(peer_), 1u) << "the 1000-byte success left the limit";
    EXPECT_EQ(p().DatagramPayloadLimits[peer_].maxPayload, 1100u);
  }
  conn->SetSendCheck(nullptr);
  clock_.Advance(1s);
  EXPECT_TRUE(sendDatagramPkt(p(), Udp(1200)));
  std::shared_lock lk(p().DatagramPayloadLimitsMux);
  EXPECT_EQ(p().DatagramPayloadLimits.count(peer_), 0u) << "a success above the limit forgets it";
}

TEST_F(DatagramTest, ARelayedOnlyPeerCostsTwoFailedAttempts) {
  p2p::testing::FakeConnParams cp;
  auto relayed = Conn(kRelayAddr, "relayed", clock_.Now(), false);
  EXPECT_FALSE(sendDatagramPkt(p(), Udp(60)));
  EXPECT_EQ(relayed->SendAttempts(), 2);
}

// Without a cached connection the pooled stream's connection is chosen, else the
// newest direct one; a choice serves for 1 s.
TEST_F(DatagramTest, ConnectionChoice) {
  auto older = Conn(kDirectAddr, "older", clock_.Now());
  auto newer = Conn(kDirectAddr, "newer", clock_.Now() + 1s);
  (void)Conn(kRelayAddr, "relayed-newest", clock_.Now() + 2s);
  EXPECT_EQ(datagramConnForPeer(p(), peer_, true), newer);

  auto [s, remote] = p2p::testing::FakeStream::Pair();
  s->SetConn(older);
  {
    std::unique_lock lk(p().ActiveStreamsMux);
    p().ActiveStreams[peer_] = {s};
  }
  EXPECT_EQ(datagramConnForPeer(p(), peer_, true), newer) << "the cached choice holds for 1 s";
  clock_.Advance(1s);
  EXPECT_EQ(datagramConnForPeer(p(), peer_, true), older) << "then the pooled stream's connection";
  (void)older->Close();
  EXPECT_EQ(datagramConnForPeer(p(), peer_, true), newer) << "a closed cached one is forgotten";
}

// ---- receiving ----

class DatagramReceiveTest : public DatagramTest {
 protected:
  void SetUp() override {
    DatagramTest::SetUp();
    plane_->TunWriter = tun_;
    plane_->ReceiveWhitelist = &openWhitelist_;
    ASSERT_TRUE(openWhitelist_.RefreshOwnRules().ok());
    plane_->ReceiveDrops = std::make_unique<DropLog>(clock_);
    plane_->Cfg.IpAddr = "10.0.0.1/24";
    plane_->RevLookup.Store(peer_, "10.0.0.2");
    std::unique_lock lk(plane_->PktHdlPeerTableMux);
    plane_->PktHdlPeerTable["10.0.0.2"] = peer_;
  }
  void SetMode(const std::string& mode) {
    std::unique_lock lk(p().TunnelModeMux);
    p().TunnelMode = mode;
  }
  // Starts the handlers for `mode` and waits until their scan timers are armed.
  void Sync(const std::string& mode) {
    SetMode(mode);
    const std::size_t armed = timers_.ArmedCount();
    const bool starts = !p().DatagramPeerCancelTable.Load(peer_) && mode != "off";
    syncDatagramHandlersForTunnelMode(p());
    if (starts) {
      ASSERT_TRUE(Eventually([&] { return timers_.ArmedCount() > armed; }));
    }
  }
  // One scan of the handlers.
  void Scan() { clock_.Advance(kDatagramHandlerScanPeriod); }
  static bool Logged(const logger::LogLines& logs, std::string_view text) { return logs.Find(text); }

  service::Whitelist openWhitelist_{{.clock = &clock_, .read_rules = [] {
                                       return util::Result<service::OwnWhitelist>(service::OwnWhitelist{});
                                     }}};
  class Writer final : public PacketWriter {
   public:
    util::Status WriteBatch(std::span<const std::span<const uint8_t>> packets) override {
      std::lock_guard lk(mu);
      for (auto p : packets) got.emplace_back(p.begin(), p.end());
      return {};
    }
    util::Status WriteRawBatch(std::span<const std::span<const uint8_t>>) override { return {}; }
    std::size_t Count() {
      std::lock_guard lk(mu);
      return got.size();
    }
    std::mutex mu;
    std::vector<std::vector<uint8_t>> got;
  };
  std::shared_ptr<Writer> tun_ = std::make_shared<Writer>();
};

// The first scan gives the direct connection a reader; a datagram from the peer's
// address reaches the TUN device and its bytes link status; one of 19 or TunMTU + 1
// bytes is dropped with "short_datagram". A failed receive ends the reader, the next
// scan does not read the closed connection.
TEST_F(DatagramReceiveTest, ReadersCheckFilterAndWrite) {
  logger::LogLines logs;
  auto conn = Conn(kDirectAddr, "direct", clock_.Now());
  Sync("low_latency");
  ASSERT_TRUE(p().DatagramPeerCancelTable.Load(peer_));
  EXPECT_TRUE(Logged(logs, "starting datagram handler for peer"));
  Scan();
  auto in = testpkt::Udp(testpkt::kPeerA, testpkt::kSelf, 6000, 5000, 32);
  ASSERT_TRUE(conn->DeliverDatagram(in));
  ASSERT_TRUE(Eventually([&] { return tun_->Count() == 1; }));
  {
    std::lock_guard lk(tun_->mu);
    EXPECT_EQ(tun_->got[0], in);
  }
  auto sample = p().LinkStatusChan->TryRecv();
  clock_.Advance(kRxReportPeriod);
  for (std::size_t len : {std::size_t{19}, std::size_t{1281}}) {
    ASSERT_TRUE(conn->DeliverDatagram(std::vector<uint8_t>(len, 0x45)));
  }
  ASSERT_TRUE(Eventually([&] { return p().ReceiveDrops->Count(kDropShortDatagram) == 2; }));
  EXPECT_EQ(tun_->Count(), 1u) << "dropped datagrams are not written";
  ASSERT_TRUE(conn->DeliverDatagram(in));
  ASSERT_TRUE(Eventually([&] { return tun_->Count() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    if (!sample) sample = p().LinkStatusChan->TryRecv();
    return sample.has_value();
  }));
  EXPECT_EQ(sample->Rx, static_cast<int64_t>(in.size()));

  (void)conn->Close();
  ASSERT_TRUE(Eventually([&] { return Logged(logs, "error receiving datagram from peer"); }));
}

// low_latency and high_throughput keep the handlers, another text stops them; a
// relayed-only peer's handler scans and starts no reader.
TEST_F(DatagramReceiveTest, ModesAndRelayedPeers) {
  logger::LogLines logs;
  auto relayed = Conn(kRelayAddr, "relayed", clock_.Now());
  Sync("low_latency");
  Scan();
  ASSERT_TRUE(Eventually([&] { return Logged(logs, "connection is relay, skipping datagram handler for peer"); }));
  ASSERT_TRUE(relayed->DeliverDatagram(testpkt::Udp(testpkt::kPeerA, testpkt::kSelf, 6000, 5000, 32)));
  Scan();
  Sync("high_throughput");
  Scan();
  EXPECT_EQ(tun_->Count(), 0u) << "no reader on a relayed connection";
  EXPECT_FALSE(Logged(logs, "Exiting datagram handler for peer")) << "the mode change kept the handler";
  EXPECT_TRUE(p().DatagramPeerCancelTable.Load(peer_));

  Sync("off");
  EXPECT_FALSE(p().DatagramPeerCancelTable.Load(peer_));
  ASSERT_TRUE(Eventually([&] { return Logged(logs, "Exiting datagram handler for peer"); }));
}

// ---- capabilities ----

class CapabilityTest : public DatagramTest {
 protected:
  void SetUp() override {
    DatagramTest::SetUp();
    plane_->AskTransportCapability = [this](const std::string& peer) -> util::Result<md::TransportCapabilityOutput> {
      std::lock_guard lk(mu_);
      asked_.push_back(peer);
      if (!reply_) return util::Error::New("peer unreachable");
      return *reply_;
    };
  }
  void Reply(std::optional<md::TransportCapabilityOutput> r) {
    std::lock_guard lk(mu_);
    reply_ = r;
  }
  int Asked() {
    std::lock_guard lk(mu_);
    return static_cast<int>(asked_.size());
  }
  rawVNetStreamSupportEntry Entry() {
    std::shared_lock lk(p().RawVNetStreamSupportMux);
    auto it = p().IPBatchStreamSupport.find(peer_);
    return it == p().IPBatchStreamSupport.end() ? rawVNetStreamSupportEntry{} : it->second;
  }
  // A check, and the probe it started to its end.
  void Check() {
    (void)peerSupportsIPBatchStream(p(), peer_, clock_.Now());
    ASSERT_TRUE(Eventually([&] { return Entry().state != rawVNetStreamSupportState::kProbing; }));
  }
  bool Probing() {
    std::shared_lock lk(p().RawVNetStreamSupportMux);
    for (auto* m : {&p().RawVNetStreamSupport, &p().IPBatchStreamSupport, &p().IPDatagramSupport}) {
      for (const auto& [k, e] : *m) {
        if (e.state == rawVNetStreamSupportState::kProbing) return true;
      }
    }
    return false;
  }
  // Runs the warm-up to its end, moving the clock in its polling steps whenever it
  // waits and no probe is out; returns the time it took on the clock.
  util::Duration Warm(const std::function<void(DataPlane&)>& warm) {
    const util::MonoTime start = clock_.Now();
    const std::size_t armed = timers_.ArmedCount();
    auto done = std::async(std::launch::async, [&] { warm(p()); });
    while (done.wait_for(0s) != std::future_status::ready) {
      if (!Eventually([&] {
            return done.wait_for(0s) == std::future_status::ready || (timers_.ArmedCount() > armed && !Probing());
          })) {
        ADD_FAILURE() << "the warm-up neither waits nor ends";
        break;
      }
      if (done.wait_for(0s) != std::future_status::ready) clock_.Advance(kCapabilityWarmPoll);
    }
    done.get();
    return clock_.Now() - start;
  }

  std::mutex mu_;
  std::vector<std::string> asked_;
  std::optional<md::TransportCapabilityOutput> reply_;
};

TEST_F(CapabilityTest, AnswersAndRetries) {
  Reply(md::TransportCapabilityOutput{.RawVNetStream = false, .IPBatchStream = true, .IPDatagram = true, .Status = true});
  Check();
  EXPECT_EQ(Entry().state, rawVNetStreamSupportState::kSupported);
  EXPECT_TRUE(peerIPBatchStreamConfirmed(p(), peer_));
  EXPECT_EQ(Asked(), 1);
  Check();
  EXPECT_EQ(Asked(), 1) << "confirmed after one probe";

  // An older agent: an answer without ip_batch_stream.
  invalidatePeerTransportCapabilities(p(), peer_);
  Reply(md::TransportCapabilityOutput{.Status = true});
  Check();
  EXPECT_EQ(Entry().state, rawVNetStreamSupportState::kUnsupported);
  EXPECT_EQ(Entry().failures, 9);
  clock_.Advance(10s - 1ms);
  Check();
  EXPECT_EQ(Asked(), 2);
  clock_.Advance(1ms);
  Check();
  EXPECT_EQ(Asked(), 3) << "asked again 10 s later";

  // Unreachable: again 250 ms after each of the first eight failures, then every 10 s.
  invalidatePeerTransportCapabilities(p(), peer_);
  Reply(std::nullopt);
  Check();
  for (int failure = 1; failure <= 10; ++failure) {
    SCOPED_TRACE(failure);
    ASSERT_EQ(Entry().failures, failure);
    const util::Duration wait = failure <= 8 ? util::Duration(250ms) : util::Duration(10s);
    const int asked = Asked();
    clock_.Advance(wait - 1ms);
    Check();
    EXPECT_EQ(Asked(), asked);
    clock_.Advance(1ms);
    Check();
    EXPECT_EQ(Asked(), asked + 1);
  }
}

TEST_F(CapabilityTest, WarmUp) {
  EXPECT_EQ(Warm(warmIPBatchStreamCapabilities), 0s) << "no peers: at once";

  // The joined peer is offline: the classification table's peers are asked.
  md::LinkStatus offline;
  offline.Status = "offline";
  p().LinkStatus.Store(peer_, offline);
  const std::string tablePeer = NewPeerID().String();
  {
    std::unique_lock lk(p().PktHdlPeerTableMux);
    p().PktHdlPeerTable["10.0.0.9"] = tablePeer;
  }
  EXPECT_EQ(Warm(warmIPBatchStreamCapabilities), kCapabilityWarmUp) << "an unreachable peer: the deadline";
  {
    std::lock_guard lk(mu_);
    ASSERT_FALSE(asked_.empty());
    for (const auto& a : asked_) EXPECT_EQ(a, tablePeer);
  }

  // Past its eighth failure the ninth ends the wait: at once when its probe fails before
  // the first look, else after one pause.
  {
    std::unique_lock lk(p().RawVNetStreamSupportMux);
    p().IPDatagramSupport[tablePeer] = {rawVNetStreamSupportState::kUnsupported, clock_.Now() - 1s, 8};
  }
  EXPECT_LE(Warm(warmIPDatagramCapabilities), kCapabilityWarmPoll);

  // A peer that answers ends it within one pause (at once when the answer is there first).
  Reply(md::TransportCapabilityOutput{.RawVNetStream = true, .IPBatchStream = true, .IPDatagram = true, .Status = true});
  EXPECT_LE(Warm(warmRawVNetStreamCapabilities), kCapabilityWarmPoll);
  EXPECT_TRUE(peerRawVNetStreamConfirmed(p(), tablePeer));
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
