// The exit's TCP over real sockets: crafted client segments, a recording plane, a
// manual clock for the timers, and a TCP server on the outside host behind the exit.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <functional>

#include "internal/dataPlane/forwarding/exit_net_rig.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/exit_tcp.h"
#include "util/clock.h"
#include "util/testing/test_deadline.h"
#include "util/timer_service.h"

namespace vantle::dataplane::forwarding {
namespace {

using namespace exittest;
using util::testutil::Eventually;

constexpr uint32_t kSilent = 0xc6336405;  // 198.51.100.5: routed to the outside host, which drops it
const std::vector<uint8_t> kFullOptions = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};  // MSS 1460, shift 7

// A listening socket on the outside host.
class FarListener {
 public:
  FarListener(const ptest::NetNamespace& ns, uint16_t port) {
    fd_ = FarTcpListener(ns, port, 64);
  }
  bool ok() const { return fd_.valid(); }
  util::UniqueFd Accept() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {};
    return util::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  util::UniqueFd fd_;
};

// Exactly `n` bytes from `fd`, or fewer when it ends or stays silent for 10 s.
std::vector<uint8_t> ReadN(int fd, std::size_t n) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(65536);
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + r);
  }
  return out;
}

// Whether the stream has ended (waits up to 10 s): 0 at its end, -1 on reset, 1 on data.
int EndOf(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return 2;
  uint8_t b;
  const ssize_t r = ::recv(fd, &b, 1, 0);
  return r == 0 ? 0 : r < 0 ? -1 : 1;
}

void WriteAll(int fd, std::span<const uint8_t> bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // Until the exit's kernel has acknowledged them all, so that one read takes them.
  ASSERT_TRUE(Eventually([&] {
    int queued = -1;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
  }));
}

std::vector<uint8_t> Pattern(std::size_t from, std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((from + i) % 251);
  return v;
}

class ExitTCP : public ::testing::Test {
 protected:
  // The client's view of one connection.
  struct Conn {
    uint16_t port = 0;
    uint32_t isn = 0;
    uint32_t next = 0;     // our next sequence number
    uint32_t server = 0;   // the exit's next sequence number
    util::UniqueFd far;    // the outside host's end
  };

  void SetUp() override {
    if (!ptest::HaveNetAdmin()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(rig_.ok);
    ASSERT_TRUE(rig_.exit_ns.Ip({"route", "add", "198.51.100.0/24", "via", "203.0.113.10"}).ok());
    running_.Set(plane_);
  }

  // Only a SYN opens a socket, which must be made in the exit's namespace.
  void Send(const TcpOut& s, const std::string& peer = "peerA") {
    auto packet = TcpPacket(s);
    if (s.flags & kTCPSyn) {
      rig_.exit_ns.Run([&] { return exit_.handleExitNodePacketFromPeer(*plane_, packet, peer); });
    } else {
      exit_.handleExitNodePacketFromPeer(*plane_, packet, peer);
    }
  }
  TcpOut Seg(const Conn& c, uint8_t flags = kTCPAck) const {
    return TcpOut().From(kClientA, c.port).To(kFarAddr, kPort).Seq(c.next).Ack(c.server).Flags(flags);
  }
  // The first packet sent from `cursor` on that matches, waiting for it; the cursor
  // moves past it.
  std::optional<TcpIn> Next(const std::function<bool(const TcpIn&)>& match) {
    std::optional<TcpIn> found;
    Eventually([&] {
      for (const auto& s : plane_->SentFrom(cursor_)) {
        ++cursor_;
        auto t = ReadTcp(s.packet, s.batch);
        if (t && match(*t)) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The packets sent since `cursor`, without waiting.
  std::vector<TcpIn> Since() {
    std::vector<TcpIn> out;
    for (const auto& s : plane_->SentFrom(cursor_)) {
      ++cursor_;
      if (auto t = ReadTcp(s.packet, s.batch)) out.push_back(*t);
    }
    return out;
  }
  std::optional<TcpIn> SynAck(uint16_t port) {
    return Next([port](const TcpIn& t) { return t.dport == port && t.flags == (kTCPSyn | kTCPAck); });
  }
  uint32_t LastAck() {
    auto all = Since();
    return all.empty() ? 0 : all.back().ack;
  }

  // A connection through the handshake; `before_ack` runs once the outside host has
  // accepted and before the client's ACK.
  Conn Open(uint16_t port, uint32_t isn, std::vector<uint8_t> options = kFullOptions, uint16_t window = 65535,
            const std::function<void(Conn&)>& before_ack = {}) {
    Conn c;
    c.port = port, c.isn = isn, c.next = isn + 1;
    Send(TcpOut().From(kClientA, port).To(kFarAddr, kPort).Seq(isn).Flags(kTCPSyn).Options(std::move(options)));
    auto sa = SynAck(port);
    EXPECT_TRUE(sa);
    if (!sa) return c;
    c.server = sa->seq + 1;
    c.far = listener_.Accept();
    EXPECT_TRUE(c.far.valid());
    if (before_ack) before_ack(c);
    Send(Seg(c).Window(window));
    return c;
  }

  static constexpr uint16_t kPort = 8080;
  ExitRig rig_;
  FarListener listener_{rig_.far, kPort};
  util::ManualClock clock_;
  util::TimerService timers_{clock_};
  Running running_;
  std::shared_ptr<FakePlane> plane_ = TwoPeerPlane();
  ExitNode exit_{{.timers = &timers_, .current_running = running_.Fn(), .host_addresses = {}}};
  std::size_t cursor_ = 0;
};

TEST_F(ExitTCP, SynAckOptionsAndSegmentSizesTable) {
  ASSERT_TRUE(listener_.ok());
  struct Case {
    const char* name;
    std::vector<uint8_t> options;
    int mtu;
    std::vector<uint8_t> want_options;  // MSS 1380 = 0x0564, 536 = 0x0218
    std::vector<std::size_t> segments;  // of a 3000-byte read
  } cases[] = {
      {"MSS and window scale", kFullOptions, 1420, {2, 4, 0x05, 0x64, 1, 3, 3, 4}, {1380, 1380, 240}},
      {"no options: the client's MSS is 536", {}, 1420, {2, 4, 0x05, 0x64}, {536, 536, 536, 536, 536, 320}},
      {"MTU 500", {2, 4, 0x05, 0xb4}, 500, {2, 4, 0x02, 0x18}, {536, 536, 536, 536, 536, 320}},
  };
  uint16_t port = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plane_->tun_mtu = c.mtu;
    ++port;
    const uint32_t isn = 1000u * port;
    Send(TcpOut().From(kClientA, port).To(kFarAddr, kPort).Seq(isn).Flags(kTCPSyn).Options(c.options));
    auto sa = SynAck(port);
    ASSERT_TRUE(sa);
    EXPECT_TRUE(sa->sums_ok);
    EXPECT_EQ(sa->ack, isn + 1);
    EXPECT_EQ(sa->options, c.want_options);
    EXPECT_EQ(sa->src, kFarAddr);
    EXPECT_EQ(sa->dst, kClientA);
    EXPECT_EQ(sa->sport, kPort);
    EXPECT_EQ(exit_.TCPServerISN("peerA", kClientA, port, kFarAddr, kPort), sa->seq);
    // A repeated SYN: the same answer.
    Send(TcpOut().From(kClientA, port).To(kFarAddr, kPort).Seq(isn).Flags(kTCPSyn).Options(c.options));
    auto again = SynAck(port);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->seq, sa->seq);

    util::UniqueFd far = listener_.Accept();
    ASSERT_TRUE(far.valid());
    WriteAll(far.get(), Pattern(0, 3000));
    Send(TcpOut().From(kClientA, port).To(kFarAddr, kPort).Seq(isn + 1).Ack(sa->seq + 1).Flags(kTCPAck));
    uint32_t seq = sa->seq + 1;
    std::size_t batch = 0;
    std::vector<uint8_t> got;
    for (std::size_t want : c.segments) {
      auto d = Next([&](const TcpIn& t) { return t.dport == port && !t.payload.empty(); });
      ASSERT_TRUE(d);
      EXPECT_TRUE(d->sums_ok);
      EXPECT_EQ(d->payload.size(), want);
      EXPECT_EQ(d->seq, seq);
      EXPECT_EQ(d->ack, isn + 1);
      EXPECT_EQ(d->flags, kTCPPsh | kTCPAck);
      if (batch == 0) batch = d->batch;
      EXPECT_EQ(d->batch, batch) << "one read leaves as one batch";
      seq += static_cast<uint32_t>(d->payload.size());
      got.insert(got.end(), d->payload.begin(), d->payload.end());
    }
    EXPECT_EQ(got, Pattern(0, 3000));
  }
}

TEST_F(ExitTCP, ClientBytesReachTheDestinationInOrderTable) {
  ASSERT_TRUE(listener_.ok());
  struct Case {
    const char* name;
    uint32_t isn;
  } cases[] = {{"plain", 1000}, {"across the wrap", 0xFFFFFF00u}};
  uint16_t port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn = Open(++port, c.isn);
    ASSERT_TRUE(conn.far.valid());
    const uint32_t base = c.isn + 1;
    auto piece = [&](uint32_t at, std::size_t n) {
      conn.next = base + at;
      Send(Seg(conn).Payload(Pattern(at, n)));
      return LastAck();
    };
    Since();
    // Order 2, 3, 1: each early one gets a duplicate ACK; the first brings all three.
    EXPECT_EQ(piece(100, 100), base);
    EXPECT_EQ(piece(200, 100), base);
    EXPECT_EQ(piece(0, 100), base + 300);
    EXPECT_EQ(ReadN(conn.far.get(), 300), Pattern(0, 300));
    // A retransmission overlapping new bytes: the new part is taken.
    EXPECT_EQ(piece(250, 150), base + 400);
    EXPECT_EQ(ReadN(conn.far.get(), 100), Pattern(300, 100));
    // One wholly received before: answered, not written again.
    EXPECT_EQ(piece(0, 100), base + 400);
    EXPECT_EQ(piece(400, 10), base + 410);
    EXPECT_EQ(ReadN(conn.far.get(), 10), Pattern(400, 10));
  }
}

TEST_F(ExitTCP, At256EarlySegmentsAFurtherOneIsDropped) {
  ASSERT_TRUE(listener_.ok());
  Conn c = Open(42001, 5000);
  ASSERT_TRUE(c.far.valid());
  const uint32_t base = c.isn + 1;
  Since();
  for (uint32_t k = 1; k <= kExitTCPOutOfOrder + 1; ++k) {
    c.next = base + k;
    Send(Seg(c).Payload(Pattern(k, 1)));
    ASSERT_EQ(LastAck(), base);
  }
  c.next = base;
  Send(Seg(c).Payload(Pattern(0, 1)));
  EXPECT_EQ(LastAck(), base + 1 + kExitTCPOutOfOrder);  // the 257th early one is missing
  EXPECT_EQ(ReadN(c.far.get(), 1 + kExitTCPOutOfOrder), Pattern(0, 1 + kExitTCPOutOfOrder));
}

TEST_F(ExitTCP, AFinWithDataHalfClosesAndTheAnswerStillComes) {
  ASSERT_TRUE(listener_.ok());
  Conn c = Open(42002, 7000);
  ASSERT_TRUE(c.far.valid());
  Since();
  Send(Seg(c, kTCPFin | kTCPAck).Payload(Pattern(0, 10)));
  EXPECT_EQ(LastAck(), c.next + 10 + 1);
  c.next += 11;
  EXPECT_EQ(ReadN(c.far.get(), 10), Pattern(0, 10));
  EXPECT_EQ(EndOf(c.far.get()), 0) << "the destination sees the client's end";

  const std::vector<uint8_t> answer = Pattern(7, 500);
  ASSERT_EQ(::send(c.far.get(), answer.data(), answer.size(), MSG_NOSIGNAL), 500);
  auto d = Next([](const TcpIn& t) { return !t.payload.empty(); });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, answer);
  EXPECT_EQ(d->seq, c.server);
  c.server += 500;
  Send(Seg(c));
  c.far.reset();
  auto fin = Next([](const TcpIn& t) { return t.flags & kTCPFin; });
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->seq, c.server);
  EXPECT_EQ(fin->ack, c.next);
  EXPECT_EQ(exit_.TCPConnCount(), 1u) << "open until its FIN is acknowledged";
  c.server += 1;
  Send(Seg(c));
  EXPECT_EQ(exit_.TCPConnCount(), 0u);
}

TEST_F(ExitTCP, AFullWriteQueueAcknowledgesNothingItDropped) {
  ASSERT_TRUE(listener_.ok());
  Conn c = Open(42003, 9000);
  ASSERT_TRUE(c.far.valid());
  const uint32_t base = c.isn + 1;
  Since();
  // The destination reads nothing; the client ignores the window and keeps sending.
  constexpr std::size_t kSeg = 1380;
  std::size_t offset = 0;
  bool refused = false;
  for (int i = 0; i < 40000 && !refused; ++i) {
    c.next = base + static_cast<uint32_t>(offset);
    Send(Seg(c).Payload(Pattern(offset, kSeg)));
    const uint32_t ack = LastAck();
    if (ack == c.next) {
      refused = true;
    } else {
      ASSERT_EQ(ack, c.next + kSeg);
      offset += kSeg;
    }
  }
  ASSERT_TRUE(refused);
  // Every acknowledged byte arrives, and the refused segment is taken once sent again.
  EXPECT_EQ(ReadN(c.far.get(), offset), Pattern(0, offset));
  ASSERT_TRUE(Eventually([&] {
    Send(Seg(c).Payload(Pattern(offset, kSeg)));
    return LastAck() == c.next + kSeg;
  }));
  EXPECT_EQ(ReadN(c.far.get(), kSeg), Pattern(offset, kSeg));
}

TEST_F(ExitTCP, UnacknowledgedBytesAreSentAgainAndAnUnansweredConnectionIsReset) {
  ASSERT_TRUE(listener_.ok());
  Conn c = Open(42004, 11000, kFullOptions, 65535, [](Conn& conn) { WriteAll(conn.far.get(), Pattern(0, 3000)); });
  ASSERT_TRUE(c.far.valid());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Next([](const TcpIn& t) { return !t.payload.empty(); }));
  // The first segment acknowledged, then three duplicate ACKs: the second is sent again.
  c.server += 1380;
  for (int i = 0; i < 4; ++i) Send(Seg(c));
  auto fast = Next([](const TcpIn& t) { return !t.payload.empty(); });
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->seq, c.server);
  EXPECT_EQ(fast->payload, Pattern(1380, 1380));
  // Then on the timer, backing off, until the eighth back-off ends it with a reset.
  clock_.Advance(std::chrono::seconds(1));
  exit_.Sync();
  auto timed = Next([](const TcpIn& t) { return !t.payload.empty(); });
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->seq, c.server);
  int resent = 1;
  std::optional<TcpIn> rst;
  // Each wait is the doubled timeout, at most 60 s; the whole stays under the idle sweep.
  for (int wait : {2, 4, 8, 16, 32, 60, 60, 60}) {
    ASSERT_FALSE(rst) << "reset early";
    clock_.Advance(std::chrono::seconds(wait));
    exit_.Sync();
    for (const TcpIn& t : Since()) {
      if (t.flags & kTCPRst) {
        rst = t;
      } else if (!t.payload.empty()) {
        EXPECT_EQ(t.seq, c.server);
        ++resent;
      }
    }
  }
  ASSERT_TRUE(rst);
  EXPECT_EQ(resent, kExitTCPMaxBackoffs);
  EXPECT_EQ(exit_.TCPConnCount(), 0u);
  EXPECT_EQ(EndOf(c.far.get()), -1) << "the destination is reset too";
}

TEST_F(ExitTCP, AZeroWindowPausesTheReads) {
  ASSERT_TRUE(listener_.ok());
  Conn c = Open(42005, 13000, kFullOptions, 0);
  ASSERT_TRUE(c.far.valid());
  WriteAll(c.far.get(), Pattern(0, 20000));
  exit_.Sync();
  for (const TcpIn& t : Since()) EXPECT_TRUE(t.payload.empty()) << "sent into a closed window";
  // The timer probes the window, and an opened window brings the bytes.
  clock_.Advance(std::chrono::seconds(1));
  exit_.Sync();
  auto probe = Next([](const TcpIn& t) { return t.flags == kTCPAck; });
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->seq, c.server - 1);
  Send(Seg(c).Window(100));
  std::size_t in_flight = 0;
  while (in_flight < 100u * 128) {
    auto d = Next([](const TcpIn& t) { return !t.payload.empty(); });
    ASSERT_TRUE(d);
    in_flight += d->payload.size();
  }
  exit_.Sync();
  for (const TcpIn& t : Since()) in_flight += t.payload.size();
  EXPECT_EQ(in_flight, 100u * 128) << "the client's window, scaled by its shift";
}

TEST_F(ExitTCP, DialsAndConnectionsAreBoundedAndAnUnreachableDestinationIsReset) {
  exit_.SetSettings(MakeExitSettings({}, 0, 2));
  auto syn = [&](const std::string& peer, uint32_t client, uint16_t port) {
    Send(TcpOut().From(client, port).To(kSilent, 80).Seq(port * 100u).Flags(kTCPSyn), peer);
  };
  syn("peerA", kClientA, 1);
  syn("peerA", kClientA, 2);
  EXPECT_EQ(exit_.TCPDialCount(), 2u);
  syn("peerA", kClientA, 3);  // over peerA's dials
  auto over = Next([](const TcpIn& t) { return t.dport == 3; });
  ASSERT_TRUE(over);
  EXPECT_EQ(over->flags, kTCPRst | kTCPAck);
  EXPECT_EQ(over->ack, 301u);
  syn("peerB", kClientB, 1);  // another peer's share is its own
  EXPECT_EQ(exit_.TCPDialCount(), 3u);

  clock_.Advance(std::chrono::seconds(4));
  exit_.Sync();
  EXPECT_TRUE(Since().empty());
  clock_.Advance(std::chrono::seconds(1));
  exit_.Sync();
  auto resets = Since();
  ASSERT_EQ(resets.size(), 3u);
  for (const TcpIn& r : resets) {
    EXPECT_EQ(r.flags, kTCPRst | kTCPAck);
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.ack, r.dport * 100u + 1);
    EXPECT_EQ(r.src, kSilent);
  }
  EXPECT_EQ(exit_.TCPConnCount(), 0u);
  EXPECT_EQ(exit_.TCPDialCount(), 0u);
}

TEST_F(ExitTCP, AnotherPeersSegmentsDoNotTouchTheConnection) {
  ASSERT_TRUE(listener_.ok());
  Conn c = Open(42006, 15000);
  ASSERT_TRUE(c.far.valid());
  Since();
  // peerB with its own address and the same ports: a key of its own, without an entry.
  Send(TcpOut().From(kClientB, c.port).To(kFarAddr, kPort).Seq(c.next).Ack(c.server).Flags(kTCPRst), "peerB");
  Send(TcpOut().From(kClientB, c.port).To(kFarAddr, kPort).Seq(c.next).Ack(c.server).Flags(kTCPAck), "peerB");
  // And with peerA's address: not its own source, dropped.
  Send(Seg(c, kTCPRst), "peerB");
  auto answers = plane_->AllSent();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().peer, "peerB");
  EXPECT_EQ(ReadTcp(answers.back().packet)->flags, kTCPRst | kTCPAck);
  EXPECT_EQ(exit_.TCPConnCount(), 1u);
  Send(Seg(c).Payload(Pattern(0, 20)));
  EXPECT_EQ(ReadN(c.far.get(), 20), Pattern(0, 20));
}

TEST_F(ExitTCP, TheIdleSweepEndsAConnectionSilentForMoreThan300Seconds) {
  ASSERT_TRUE(listener_.ok());
  Conn c = Open(42007, 17000);
  ASSERT_TRUE(c.far.valid());
  Since();
  exit_.SweepTCPAt(clock_.Now() + std::chrono::seconds(300));
  EXPECT_EQ(exit_.TCPConnCount(), 1u);
  exit_.SweepTCPAt(clock_.Now() + std::chrono::seconds(301));
  EXPECT_EQ(exit_.TCPConnCount(), 0u);
  auto rst = Next([](const TcpIn& t) { return t.flags & kTCPRst; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->seq, c.server);
  EXPECT_EQ(EndOf(c.far.get()), -1);
}

}  // namespace
}  // namespace vantle::dataplane::forwarding
