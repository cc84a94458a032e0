/*
 * Sends short runs of packets through the history and compares its list, written as text by
 * Layout, with the expected one after removals and losses. Pkt builds the records, and the tests
 * number them without gaps except where they expect the abort. The last tests turn to the record
 * pool, which must hand out cleared records, and to the generator that leaves out packet numbers,
 * driven first by fixed draws whose skips can be computed and then by its own random source.
 */
#include "quic/internal/ackhandler/sent_packet_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/internal/ackhandler/packet_number_generator.h"

namespace quic::ackhandler {
namespace {

using protocol::PacketNumber;

PacketPtr Pkt(PacketNumber pn, bool mtuProbe = false) {
  PacketPtr p = getPacket();
  p->PacketNumber = pn;
  p->IsPathMTUProbePacket = mtuProbe;
  p->Frames.push_back({wire::PingFrame{}, nullptr});
  return p;
}

// The list as text: numbers, "s" for skipped placeholders, "p" for probe
// placeholders, "_" for holes.
std::string Layout(sentPacketHistory& h) {
  std::string out;
  if (h.Len() == 0) return out;
  PacketNumber first = -1;
  // Returning false ends the walk at the first entry, which is enough to learn its number. The
  // loop below then uses Get, because Packets passes over holes and they have to show in the text.
  h.Packets([&](packet* p) {
    first = p->PacketNumber;
    return false;
  });
  for (PacketNumber pn = first; pn < first + static_cast<PacketNumber>(h.Len()); pn++) {
    const packet* p = h.Get(pn);
    if (!out.empty()) out += ' ';
    if (p == nullptr) {
      out += '_';
    } else {
      out += std::to_string(pn);
      if (p->skippedPacket) out += 's';
      if (p->isPathProbePacket) out += 'p';
    }
  }
  return out;
}

TEST(SentPacketHistory, NonAckElicitingPacketsKeepIndexesAligned) {
  sentPacketHistory h(true);
  h.SentNonAckElicitingPacket(0);
  h.SentNonAckElicitingPacket(1);
  EXPECT_EQ(h.Len(), 0u);
  h.SentAckElicitingPacket(Pkt(2));
  EXPECT_EQ(Layout(h), "2");
  h.SentNonAckElicitingPacket(3);
  EXPECT_EQ(Layout(h), "2 _");
  h.SentAckElicitingPacket(Pkt(4));
  EXPECT_EQ(h.Get(4)->PacketNumber, 4);
  EXPECT_EQ(h.Get(3), nullptr);
  EXPECT_DEATH(h.SentAckElicitingPacket(Pkt(6)), "non-sequential packet number use");
}

TEST(SentPacketHistory, RemoveClearsSkippedNumbersBelow) {
  struct Case {
    const char* name;
    std::vector<char> kinds;  // 'p' packet, 's' skipped, starting at 4
    PacketNumber remove;
    std::string after;
  } cases[] = {
      {"skipped below the first", {'s', 'p', 'p'}, 5, "6"},
      {"skipped below the last", {'p', 's', 'p'}, 6, "4 _ _"},
      {"first entry", {'p', 'p', 's', 'p'}, 4, "5 6s 7"},
      {"middle entry", {'p', 'p', 'p'}, 5, "4 _ 6"},
      {"only entry", {'p'}, 4, ""},
  };
  for (const auto& c : cases) {
    sentPacketHistory h(true);
    PacketNumber pn = 4;
    for (char k : c.kinds) {
      if (k == 's') {
        h.SkippedPacket(pn++);
      } else {
        h.SentAckElicitingPacket(Pkt(pn++));
      }
    }
    auto removed = h.Remove(c.remove);
    ASSERT_TRUE(removed.ok()) << c.name;
    EXPECT_EQ((*removed)->PacketNumber, c.remove) << c.name;
    EXPECT_EQ(Layout(h), c.after) << c.name;
  }
}

TEST(SentPacketHistory, RemoveOfAbsentNumbersFailsAndChangesNothing) {
  sentPacketHistory h(true);
  h.SentAckElicitingPacket(Pkt(4));
  h.SentAckElicitingPacket(Pkt(5));
  h.SentNonAckElicitingPacket(6);
  h.SentAckElicitingPacket(Pkt(7));
  // One number below the list, one hole inside it and one past its end: the three ways to be
  // absent.
  for (PacketNumber pn : {3, 6, 8}) {
    auto r = h.Remove(pn);
    ASSERT_FALSE(r.ok()) << pn;
    EXPECT_EQ(r.error().Message(), fmt::format("packet {} not found in sent packet history", pn));
  }
  ASSERT_TRUE(h.Remove(5).ok());
  // An entry already taken out is a hole now, not a packet.
  EXPECT_EQ(h.Remove(5).error().Message(), "packet 5 not found in sent packet history");
  EXPECT_EQ(Layout(h), "4 _ _ 7");
  EXPECT_EQ(h.NumOutstanding(), 2);
}

TEST(SentPacketHistory, DeclareLost) {
  sentPacketHistory h(false);
  h.SentAckElicitingPacket(Pkt(0));
  h.SentNonAckElicitingPacket(1);
  h.SentAckElicitingPacket(Pkt(2));
  h.SentAckElicitingPacket(Pkt(3));
  h.SentAckElicitingPacket(Pkt(4));
  EXPECT_EQ(h.DeclareLost(3)->PacketNumber, 3);
  EXPECT_EQ(Layout(h), "0 _ 2 _ 4");
  EXPECT_EQ(h.DeclareLost(3), nullptr);
  EXPECT_EQ(h.DeclareLost(0)->PacketNumber, 0);  // the front is trimmed to the next entry
  EXPECT_EQ(Layout(h), "2 _ 4");
  EXPECT_EQ(h.NumOutstanding(), 2);
  EXPECT_EQ(h.FirstOutstanding()->PacketNumber, 2);
}

TEST(SentPacketHistory, ProbesAreNotOutstanding) {
  sentPacketHistory h(true);
  h.SentAckElicitingPacket(Pkt(0, /*mtuProbe=*/true));
  PacketPtr probe = Pkt(1);
  probe->isPathProbePacket = true;
  h.SentPathProbePacket(std::move(probe));
  EXPECT_EQ(Layout(h), "0 1p");
  EXPECT_EQ(h.Len(), 2u);
  // Neither the MTU probe nor the path probe placeholder is counted, so FirstOutstanding returns
  // null without a scan.
  EXPECT_FALSE(h.HasOutstandingPackets());
  EXPECT_EQ(h.FirstOutstanding(), nullptr);
  EXPECT_TRUE(h.HasOutstandingPathProbes());
  EXPECT_EQ(h.FirstOutstandingPathProbe()->PacketNumber, 1);

  h.SentAckElicitingPacket(Pkt(2));
  EXPECT_EQ(h.FirstOutstanding()->PacketNumber, 2);
  PacketPtr got = h.RemovePathProbe(1);
  ASSERT_NE(got, nullptr);
  // The ping frame from Pkt shows that this is the record passed in, not the placeholder, which is
  // given no frames.
  EXPECT_FALSE(got->Frames.empty());
  EXPECT_EQ(h.RemovePathProbe(1), nullptr);
  EXPECT_EQ(Layout(h), "0 1p 2");  // the placeholder stays
}

TEST(SentPacketHistory, WalkSurvivesRemovalOfTheVisitedEntry) {
  sentPacketHistory h(true);
  // A hundred entries make the ring of 32 grow twice, to 64 and then to 128.
  for (PacketNumber pn = 0; pn < 100; pn++) {
    if (pn % 7 == 3) {
      h.SkippedPacket(pn);
    } else {
      h.SentAckElicitingPacket(Pkt(pn));
    }
  }
  std::vector<PacketNumber> seen;
  // Taking out 0, 1 and 2 trims the front during the walk. Number 3 is skipped and odd, so the
  // visitor leaves it; it stays first, and later removals open holes behind it. In both situations
  // each number must be visited exactly once.
  h.Packets([&](packet* p) {
    seen.push_back(p->PacketNumber);
    if (p->PacketNumber % 2 == 0) {
      PacketPtr gone = h.DeclareLost(p->PacketNumber);
    } else if (!p->skippedPacket) {
      EXPECT_TRUE(h.Remove(p->PacketNumber).ok());
    }
    return true;
  });
  ASSERT_EQ(seen.size(), 100u);
  for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], static_cast<PacketNumber>(i));
  EXPECT_EQ(h.NumOutstanding(), 0);
}

TEST(SentPacketHistory, RecordsComeBackReset) {
  PacketPtr p = getPacket();
  packet* raw = p.get();
  p->PacketNumber = 9;
  p->skippedPacket = true;
  p->Frames.push_back({wire::PingFrame{}, nullptr});
  p.reset();
  // The pool hands out reset records, whichever it was.
  for (int i = 0; i < 4; i++) {
    PacketPtr q = getPacket();
    EXPECT_EQ(q->PacketNumber, 0);
    EXPECT_FALSE(q->skippedPacket);
    EXPECT_TRUE(q->Frames.empty());
    if (q.get() == raw) break;
  }
}

TEST(PacketNumberGenerator, SkipsAreSpacedAndDoubling) {
  // The random draw at its maximum puts each skip as far out as allowed.
  skippingPacketNumberGenerator far(0, 256, 131072, [](int32_t n) { return n - 1; });
  std::vector<PacketNumber> skipped;
  for (int i = 0; i < 5000; i++) {
    const PacketNumber peek = far.Peek();
    const auto [skip, pn] = far.Pop();
    EXPECT_EQ(pn, peek);
    // A skip is reported together with the number that follows it, so the one left out is pn - 1.
    if (skip) skipped.push_back(pn - 1);
  }
  // 3 + 511 numbers out, then 3 + 1023 past the number after the skip, then 3 + 2047.
  ASSERT_GE(skipped.size(), 3u);
  EXPECT_EQ(skipped[0], 514);
  // The 2 covers the skipped number and the one handed out with the skip. Starting from 514 this
  // gives 1542 and then 3594, which 5000 pops are enough to reach.
  EXPECT_EQ(skipped[1], skipped[0] + 2 + 3 + 1023);
  EXPECT_EQ(skipped[2], skipped[1] + 2 + 3 + 2047);

  // A draw of 0 gives the earliest skip: 0, 1 and 2 go out and 3 is left out.
  skippingPacketNumberGenerator near(0, 256, 131072, [](int32_t) { return 0; });
  EXPECT_EQ(near.Peek(), 0);
  EXPECT_EQ(near.Pop(), std::make_pair(false, PacketNumber{0}));
  EXPECT_EQ(near.Pop(), std::make_pair(false, PacketNumber{1}));
  EXPECT_EQ(near.Pop(), std::make_pair(false, PacketNumber{2}));
  EXPECT_EQ(near.Peek(), 4);  // 3 is skipped
  EXPECT_EQ(near.Pop(), std::make_pair(true, PacketNumber{4}));
  EXPECT_EQ(near.Peek(), 5);

  // With the secure source: never 0, 1 or 2, and skips at least 5 apart.
  skippingPacketNumberGenerator real(0, 256, 131072);
  // Low enough for the first skip to pass the spacing check, as even 3 lies 13 above it.
  PacketNumber last = -10;
  for (int i = 0; i < 20000; i++) {
    const auto [skip, pn] = real.Pop();
    if (!skip) continue;
    EXPECT_GE(pn - 1, 3);
    EXPECT_GE(pn - 1 - last, 5);
    last = pn - 1;
  }
}

}  // namespace
}  // namespace quic::ackhandler
