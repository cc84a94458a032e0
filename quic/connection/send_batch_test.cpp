/*
 * Runs sendBatchedTurn against a scripted packet source and a queue that records what it is given,
 * and compares the writes and the reason the turn ended with a table of cases. Both fakes work in
 * packet indexes: the packer stamps an index into the bytes it appends, and the queue reads the
 * indexes back by stepping through the buffer one segment at a time. A batch cut at the wrong
 * place, reordered or lost thus shows up as a wrong index list, not only as a wrong length.
 */
#include "quic/connection/send_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "quic/packing/packet_packer.h"

namespace quic {
namespace {

using ackhandler::SendMode;
using protocol::ECN;

// Packets of scripted sizes, ECN marks and send modes; each packet's bytes hold its
// index, so the written batches show which packets they carry, in which order.
struct scriptedPacker final : batchPacker {
  std::vector<size_t> sizes;            // the packets there are to send
  std::map<size_t, ECN> ecnFrom;        // the mark from packet i on
  std::map<size_t, SendMode> modeAfter; // the send mode once packet i is registered
  std::set<size_t> receivedAfter;       // datagrams arrive once packet i is registered
  std::set<size_t> whole;               // packets that are not cut to a smaller room (DATAGRAM frames)
  // Index of the next packet to append and, equally, the number registered so far. Mode and
  // ReceivedPacketsWaiting look up next - 1, the packet just appended, so they are meaningful only
  // after a successful AppendPacket.
  size_t next = 0;
  std::vector<size_t> registered;

  ECN NextECN() override {
    ECN e = ECN::ECT0;
    // The map iterates in ascending key order, so the last entry at or below next wins. With {3:
    // ECT1}, packets 0 to 2 get the default ECT0 and packets from 3 on get ECT1.
    for (auto& [from, m] : ecnFrom) {
      if (next >= from) e = m;
    }
    return e;
  }
  protocol::ByteCount MaxPacketSize() override { return 1452; }
  vantle::util::Result<protocol::ByteCount> AppendPacket(packetBuffer& buf, protocol::ByteCount maxSize,
                                                         ECN ecn) override {
    if (next == sizes.size()) return errNothingToPack;
    // Leaves next unchanged, so HasMoreToSend stays true and the turn opens a new batch instead of
    // ending with NothingToSend.
    if (whole.count(next) && static_cast<protocol::ByteCount>(sizes[next]) > maxSize) return errNothingToPack;  // kept for a packet with room
    // Must run before next advances: it checks that the mark fixed for the batch is still the one
    // scripted for this very packet.
    EXPECT_EQ(ecn, NextECN());
    const size_t n = std::min<size_t>(sizes[next], maxSize);
    const size_t at = buf.Len();
    EXPECT_TRUE(buf.SetLen(at + n)) << "the batch's buffer overflows";
    std::memset(buf.Data() + at, static_cast<int>(next & 0xff), n);
    registered.push_back(next++);
    return static_cast<protocol::ByteCount>(n);
  }
  SendMode Mode() override {
    auto it = modeAfter.find(next - 1);
    return it == modeAfter.end() ? SendMode::SendAny : it->second;
  }
  bool ReceivedPacketsWaiting() override { return receivedAfter.count(next - 1) > 0; }
  bool HasMoreToSend() override { return next < sizes.size(); }
};

// A send queue that records each entry and is full after `capacity` of them.
struct recordingQueue final : sender {
  struct write {
    size_t len;
    uint16_t gso;
    ECN ecn;
    std::vector<size_t> packets;  // the packet index of each segment
  };
  size_t capacity = 1000;
  std::vector<write> writes;
  vantle::util::Chan<std::monostate> avail{1};

  vantle::util::Chan<std::monostate>& Available() override { return avail; }
  void SetOnAvailable(vantle::util::JobTarget&, std::function<void()>) override {}
  void Close(std::function<void()> f) override { f(); }
  void Run(std::function<void(vantle::util::Error)>) override {}
  void Send(packetBuffer buf, uint16_t gso, ECN ecn, bool) override {
    write w{buf.Len(), gso, ecn, {}};
    // A segment size of 0 means one unsegmented datagram, so the step is the whole buffer; a step
    // of 0 would never end the loop below.
    const size_t step = gso ? gso : buf.Len();
    // The first byte of each segment is its packet index, which fits a byte because no case writes
    // more than 90 packets. A shorter last segment still yields its index, as the loop runs while
    // off is inside the buffer.
    for (size_t off = 0; off < buf.Len(); off += step) w.packets.push_back(buf.Data()[off]);
    writes.push_back(std::move(w));
  }
  void Flush() override {}
  void SendProbe(const packetBuffer&, const sockaddr_storage&) override {}
  // Fullness is counted in writes, not packets: the turn asks after each Send, so capacity 2 lets
  // exactly two batches out.
  bool WouldBlock() const override { return writes.size() >= capacity; }
};

std::vector<size_t> repeat(size_t size, size_t n) { return std::vector<size_t>(n, size); }

// Half-open: range(0, 4) is 0, 1, 2, 3.
std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> v;
  for (size_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(SendBatchTest, BatchingRules) {
  struct want {
    size_t len;
    uint16_t gso;
    ECN ecn;
    std::vector<size_t> packets;
  };
  struct tcase {
    std::string name;
    std::function<void(scriptedPacker&, recordingQueue&)> setup;
    std::vector<want> writes;
    sendTurnEnd end;
  };
  const auto concat = [](std::vector<size_t> a, const std::vector<size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<tcase> cases = {
      {"equal packets: one write of their size",
       [](auto& p, auto&) { p.sizes = repeat(1452, 10); },
       {{14520, 1452, ECN::ECT0, range(0, 10)}},
       sendTurnEnd::NothingToSend},
      {"a shorter last packet",
       [&](auto& p, auto&) { p.sizes = concat(repeat(1452, 3), {700, 1452}); },
       {{3 * 1452 + 700, 1452, ECN::ECT0, range(0, 4)}, {1452, 0, ECN::ECT0, {4}}},
       sendTurnEnd::NothingToSend},
      {"an ECN change",
       [](auto& p, auto&) {
         p.sizes = repeat(1400, 5);
         // After packet 2 the mark asked for is already that of packet 3, so the first batch
         // closes with three packets.
         p.ecnFrom = {{3, ECN::ECT1}};
       },
       {{3 * 1400, 1400, ECN::ECT0, range(0, 3)}, {2 * 1400, 1400, ECN::ECT1, {3, 4}}},
       sendTurnEnd::NothingToSend},
      {"pacing",
       [](auto& p, auto&) {
         p.sizes = repeat(1452, 10);
         // The mode is read once packet 3 is registered, so that packet still goes out: four
         // packets, not three.
         p.modeAfter = {{3, SendMode::SendPacingLimited}};
       },
       {{4 * 1452, 1452, ECN::ECT0, range(0, 4)}},
       sendTurnEnd::PacingLimited},
      {"the congestion window",
       [](auto& p, auto&) {
         p.sizes = repeat(1452, 10);
         // SendAck is neither SendAny nor SendPacingLimited, which the turn reports as OtherMode.
         p.modeAfter = {{1, SendMode::SendAck}};
       },
       {{2 * 1452, 1452, ECN::ECT0, {0, 1}}},
       sendTurnEnd::OtherMode},
      {"a full send queue",
       [](auto& p, auto& q) {
         // The byte limit ends these batches before the segment limit does: 45 * 1452 = 65340 fits
         // in 65507, while a 46th packet would need 66792.
         p.sizes = repeat(1452, 200);
         q.capacity = 2;
       },
       {{45 * 1452, 1452, ECN::ECT0, range(0, 45)}, {45 * 1452, 1452, ECN::ECT0, range(45, 90)}},
       sendTurnEnd::QueueFull},
      {"received datagrams waiting",
       [](auto& p, auto&) {
         p.sizes = repeat(1452, 10);
         p.receivedAfter = {2};
       },
       {{3 * 1452, 1452, ECN::ECT0, range(0, 3)}},
       sendTurnEnd::ReceivedPackets},
      {"a DATAGRAM frame longer than the batch's segments: a batch of its own",
       [](auto& p, auto&) {
         // Packet 2 does not fit the segment size of 60, so the first batch ends at 120 bytes. The
         // next one takes 1200 as its size, and the 300-byte packet closes it as a shorter last
         // segment: 1200 + 1200 + 300 = 2700.
         p.sizes = {60, 60, 1200, 1200, 300};
         p.whole = {2, 3, 4};
       },
       {{120, 60, ECN::ECT0, {0, 1}}, {2700, 1200, ECN::ECT0, {2, 3, 4}}},
       sendTurnEnd::NothingToSend},
      {"46 full packets: two writes",
       [](auto& p, auto&) { p.sizes = repeat(1452, 46); },
       {{45 * 1452, 1452, ECN::ECT0, range(0, 45)}, {1452, 0, ECN::ECT0, {45}}},
       sendTurnEnd::NothingToSend},
      {"at most 64 segments",
       [](auto& p, auto&) { p.sizes = repeat(100, 70); },
       {{6400, 100, ECN::ECT0, range(0, 64)}, {600, 100, ECN::ECT0, range(64, 70)}},
       sendTurnEnd::NothingToSend},
      {"one packet alone",
       [](auto& p, auto&) { p.sizes = {300}; },
       {{300, 0, ECN::ECT0, {0}}},
       sendTurnEnd::NothingToSend},
      {"nothing to send", [](auto&, auto&) {}, {}, sendTurnEnd::NothingToSend},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    scriptedPacker p;
    recordingQueue q;
    tc.setup(p, q);
    auto end = sendBatchedTurn(p, q);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, tc.end);
    // Fatal, because the loop below indexes q.writes by the expected count.
    ASSERT_EQ(q.writes.size(), tc.writes.size());
    std::vector<size_t> written;
    for (size_t i = 0; i < tc.writes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(q.writes[i].len, tc.writes[i].len);
      EXPECT_EQ(q.writes[i].gso, tc.writes[i].gso);
      EXPECT_EQ(q.writes[i].ecn, tc.writes[i].ecn);
      EXPECT_EQ(q.writes[i].packets, tc.writes[i].packets);
      written.insert(written.end(), q.writes[i].packets.begin(), q.writes[i].packets.end());
    }
    // Also catches a packet that was registered but never written, for instance if a turn stopped
    // by pacing returned before sending its batch.
    EXPECT_EQ(p.registered, written) << "each packet registered once, and written in that order";
  }
}

}  // namespace
}  // namespace quic
