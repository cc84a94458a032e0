/*
 * Answers queries on ACK frames and converts them to and from their wire form. Ranges are held
 * from the highest packet numbers down, with at least one missing packet between neighbours, and
 * the queries and gap arithmetic rely on that order. Append sizes its output with Length, and both
 * take the number of ranges from EncodableRanges, so they agree on what is written. Parsing
 * rebuilds the ranges downwards from the largest number and rejects any that would fall below
 * zero.
 */
#include "quic/internal/wire/ack_frame.h"

#include <algorithm>
#include <limits>

#include "quic/internal/protocol/params.h"
#include "quic/internal/utils/invariant.h"
#include "quic/internal/wire/cursor.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::PacketNumber;
using quicvarint::ErrEOF;
using quicvarint::Len;

namespace {
const vantle::util::Error& ErrInvalidAckRanges() {
  static const vantle::util::Error& e =
      vantle::util::Error::Sentinel("AckFrame: ACK frame contains invalid ACK ranges");
  return e;
}

// The wire gap is one less than the number of missing packets. Between 10-12 and 3-6 the packets
// 7, 8 and 9 are missing, and 10 - 6 - 2 gives 2. Needs i >= 1 and ranges that do not touch, since
// a negative result would wrap to a huge value.
inline uint64_t Gap(const std::vector<AckRange>& r, size_t i) {
  return static_cast<uint64_t>(r[i - 1].Smallest - r[i].Largest - 2);
}
inline uint64_t RangeLen(const std::vector<AckRange>& r, size_t i) {
  return static_cast<uint64_t>(r[i].Largest - r[i].Smallest);
}
}  // namespace

PacketNumber AckFrame::LargestAcked() const {
  if (AckRanges.empty()) Fatal("AckFrame", "query on an ACK frame without ranges");
  return AckRanges.front().Largest;
}

PacketNumber AckFrame::LowestAcked() const {
  if (AckRanges.empty()) Fatal("AckFrame", "query on an ACK frame without ranges");
  return AckRanges.back().Smallest;
}

bool AckFrame::AcksPacket(PacketNumber p) const {
  // Besides being a shortcut, this guarantees that the search below finds a range, so it can be
  // dereferenced. An empty frame aborts in LowestAcked.
  if (p < LowestAcked() || p > LargestAcked()) return false;
  // Ranges descend: find the first whose Smallest <= p.
  auto it = std::partition_point(AckRanges.begin(), AckRanges.end(),
                                 [p](const AckRange& r) { return r.Smallest > p; });
  // With ranges 10-12 and 3-6, p = 8 finds 3-6 and fails here, because 8 lies in the gap above it.
  return p <= it->Largest;
}

void AckFrame::Reset() {
  DelayTime = std::chrono::nanoseconds::zero();
  ECT0 = ECT1 = ECNCE = 0;
  AckRanges.clear();
}

uint64_t AckFrame::EncodedDelay() const {
  const int64_t ns = DelayTime.count();
  // Division truncates: 25 ms is 25000000 ns and gives 3125, while anything under 8000 ns gives 0.
  return ns <= 0 ? 0 : static_cast<uint64_t>(ns / 8000);  // units of 8 µs (exponent 3)
}

// Counts from the front, so a frame over the size limit loses its lowest packet numbers and keeps
// the most recent ones. Aborts on a frame without ranges, through LargestAcked.
size_t AckFrame::EncodableRanges() const {
  ByteCount l = 1 + Len(static_cast<uint64_t>(LargestAcked())) + Len(EncodedDelay()) + 2;
  for (size_t i = 1; i < AckRanges.size(); ++i) {
    l += Len(Gap(AckRanges, i)) + Len(RangeLen(AckRanges, i));
    if (l > protocol::kMaxAckFrameSize) return i - 1;
  }
  return AckRanges.size();
}

ByteCount AckFrame::Length(protocol::Version) const {
  const size_t n = EncodableRanges();
  // The count on the wire leaves out the first range, which has no gap before it, hence n - 1.
  ByteCount l = 1 + Len(static_cast<uint64_t>(LargestAcked())) + Len(EncodedDelay()) + Len(n - 1) +
                Len(RangeLen(AckRanges, 0));
  for (size_t i = 1; i < n; ++i) l += Len(Gap(AckRanges, i)) + Len(RangeLen(AckRanges, i));
  if (ECT0 || ECT1 || ECNCE) l += Len(ECT0) + Len(ECT1) + Len(ECNCE);
  return l;
}

void AckFrame::Append(std::vector<uint8_t>& b, protocol::Version v) const {
  const size_t n = EncodableRanges();
  const size_t old = b.size();
  // The writes below go through a raw pointer with no bounds check, so Length must count exactly
  // the fields written here; change the two together. The pointer is taken after the resize
  // because growing may move the storage.
  b.resize(old + static_cast<size_t>(Length(v)));
  uint8_t* p = b.data() + old;
  const bool ecn = ECT0 || ECT1 || ECNCE;
  *p++ = ecn ? 0x03 : 0x02;
  p += quicvarint::Put(p, static_cast<uint64_t>(LargestAcked()));
  p += quicvarint::Put(p, EncodedDelay());
  p += quicvarint::Put(p, n - 1);
  p += quicvarint::Put(p, RangeLen(AckRanges, 0));
  for (size_t i = 1; i < n; ++i) {
    p += quicvarint::Put(p, Gap(AckRanges, i));
    p += quicvarint::Put(p, RangeLen(AckRanges, i));
  }
  if (ecn) {
    p += quicvarint::Put(p, ECT0);
    p += quicvarint::Put(p, ECT1);
    quicvarint::Put(p, ECNCE);
  }
}

// Expects b to start just after the frame type and returns the number of bytes read. On an error
// the frame may already be partly filled.
vantle::util::Result<size_t> parseAckFrame(AckFrame& frame, std::span<const uint8_t> b, uint64_t type,
                                           uint8_t ackDelayExponent, protocol::Version) {
  detail::Cursor c(b);
  const bool ecn = type == 0x03;
  uint64_t largest, delay, count, first;
  if (!c.Varint(largest) || !c.Varint(delay)) return ErrEOF;

  // The delay shifted by the exponent is in microseconds; any overflow of the
  // nanosecond duration gives the largest duration.
  constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
  if (ackDelayExponent >= 64) {
    frame.DelayTime = std::chrono::nanoseconds(0);
  } else {
    // A varint holds at most 62 bits and the shift is at most 63, so 128 bits cannot overflow. A
    // delay of 3125 with exponent 3 gives 25000 µs, or 25 ms.
    const unsigned __int128 us = static_cast<unsigned __int128>(delay) << ackDelayExponent;
    frame.DelayTime = us > static_cast<unsigned __int128>(kMaxNs / 1000)
                          ? std::chrono::nanoseconds(kMaxNs)
                          : std::chrono::nanoseconds(static_cast<int64_t>(us) * 1000);
  }

  if (!c.Varint(count) || !c.Varint(first)) return ErrEOF;
  if (first > largest) return vantle::util::Error::New("invalid first ACK range");
  const auto l0 = static_cast<PacketNumber>(largest);
  // Ranges are appended, so a reused frame must be Reset first; otherwise old ranges would stay in
  // front.
  frame.AckRanges.push_back(AckRange{l0 - static_cast<PacketNumber>(first), l0});
  PacketNumber s = frame.AckRanges.back().Smallest;

  // The peer chooses count, so nothing is reserved from it. Each turn consumes input, and a count
  // too large for the data ends in ErrEOF.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t g, r;
    if (!c.Varint(g)) return ErrEOF;
    // Keeps l from going below zero; g + 2 cannot wrap, as g has at most 62 bits. With s = 10 and
    // g = 2, l is 6, and r = 3 then gives the range 3-6.
    if (static_cast<uint64_t>(s) < g + 2) return ErrInvalidAckRanges();
    const PacketNumber l = s - static_cast<PacketNumber>(g) - 2;
    if (!c.Varint(r)) return ErrEOF;
    if (r > static_cast<uint64_t>(l)) return ErrInvalidAckRanges();
    s = l - static_cast<PacketNumber>(r);
    frame.AckRanges.push_back(AckRange{s, l});
  }

  // The reading rules above already keep every range ordered and apart; check the
  // invariants anyway since every query relies on them.
  for (size_t i = 0; i < frame.AckRanges.size(); ++i) {
    const AckRange& r = frame.AckRanges[i];
    if (r.Smallest > r.Largest) return ErrInvalidAckRanges();
    if (i > 0) {
      const AckRange& prev = frame.AckRanges[i - 1];
      if (prev.Smallest <= r.Smallest || prev.Smallest <= r.Largest + 1) return ErrInvalidAckRanges();
    }
  }

  if (ecn) {
    if (!c.Varint(frame.ECT0) || !c.Varint(frame.ECT1) || !c.Varint(frame.ECNCE)) return ErrEOF;
  }
  return c.pos;
}

}  // namespace quic::wire
