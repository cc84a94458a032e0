/*
 * Checks the QUIC frame records and the parser against exact wire bytes, error texts and seeded
 * random round trips. Gen drives RandomAck and RandomFrame, which keep their values inside what
 * writer and parser accept; a frame is then appended, parsed back and compared by SameFrame. An
 * ACK sits in a Frame as a pointer: the written one refers to storage in the test, the parsed one
 * to a record the parser refills, so the comparison must come before the next ACK is parsed. The
 * remaining tests use hand-computed bytes and sizes for splitting, limits and the stream frame
 * pool.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/frame_parser.h"

namespace quic::wire {
namespace {

using namespace std::chrono_literals;
using protocol::EncryptionLevel;
using protocol::Version1;
using Bytes = std::vector<uint8_t>;

// Values spread over every varint length.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Picks one of four upper bounds first, then a value from 0 up to it. A single uniform draw
  // below 2^62 would nearly always need eight bytes and leave the shorter encodings untested.
  uint64_t Varint(uint64_t max = quicvarint::Max) {
    static constexpr uint64_t kTops[] = {63, 16383, 1073741823, quicvarint::Max};
    uint64_t top = kTops[rng_() % 4];
    // Clamping keeps a caller's limit: with max 5, all four bounds become 5. The result can equal
    // max.
    if (top > max) top = max;
    return std::uniform_int_distribution<uint64_t>(0, top)(rng_);
  }
  // Both length bounds are inclusive and minLen must not exceed maxLen; Data(16, 16) gives exactly
  // 16 bytes.
  Bytes Data(size_t maxLen, size_t minLen = 0) {
    Bytes b(std::uniform_int_distribution<size_t>(minLen, maxLen)(rng_));
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  bool Bool() { return rng_() & 1; }
  template <class T>
  T Pick(T a, T b) {
    return Bool() ? a : b;
  }
  // Direct draws advance the same engine as the other methods, so adding or removing one changes
  // all values generated after it.
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Builds ranges from the highest packet number downwards, the order in which an ACK frame carries
// them.
AckFrame RandomAck(Gen& g) {
  AckFrame a;
  // Adding 1000 leaves room below the first range. One round lowers top by at most 49 + 2 + 299 =
  // 350, so the first three rounds cannot run out of packet numbers; later ones may, which ends
  // the loop early.
  int64_t top = static_cast<int64_t>(g.Varint(1u << 30)) + 1000;
  const int n = 1 + static_cast<int>(g.rng()() % 8);
  for (int i = 0; i < n && top >= 0; ++i) {
    int64_t len = static_cast<int64_t>(g.rng()() % 50);
    int64_t smallest = std::max<int64_t>(0, top - len);
    a.AckRanges.push_back({smallest, top});
    // Subtracting at least 2 leaves one or more unacknowledged packets between ranges. With
    // smallest 100 and a draw of 0 the next range ends at 98, packet 99 is missing and the wire
    // gap is 0; adjacent ranges would have no valid gap.
    top = smallest - 2 - static_cast<int64_t>(g.rng()() % 300);
  }
  // The wire carries the delay divided by 2^3, so a value that is not a multiple of 8 µs would
  // come back rounded and fail the comparison.
  a.DelayTime = std::chrono::microseconds(8 * (g.rng()() % 100000));  // whole 8 µs units
  if (g.Bool()) {
    a.ECT0 = g.Varint();
    a.ECT1 = g.Varint();
    a.ECNCE = g.Varint();
  }
  return a;
}

// One random record of the frame type with variant index `kind`.
Frame RandomFrame(size_t kind, Gen& g, AckFrame& ackStorage) {
  using protocol::StreamType;
  switch (kind) {
    case 1: return PingFrame{};
    // The returned frame points into ackStorage, which therefore has to outlive it.
    case 2: ackStorage = RandomAck(g); return &ackStorage;
    // The casts to signed lose nothing, since Varint stays below 2^62.
    case 3: return ResetStreamFrame{static_cast<int64_t>(g.Varint()), g.Varint(), static_cast<int64_t>(g.Varint())};
    case 4: return StopSendingFrame{static_cast<int64_t>(g.Varint()), g.Varint()};
    case 5: {
      CryptoFrame c;
      c.Offset = static_cast<int64_t>(g.Varint());
      c.Data = g.Data(1200);
      return c;
    }
    // At least one byte, because the parser rejects an empty token.
    case 6: return NewTokenFrame{g.Data(300, 1)};
    case 7: {
      StreamFramePtr s = NewStreamFrame();
      s->StreamID = static_cast<int64_t>(g.Varint());
      s->Data = g.Data(1400);
      // Offset plus data length may not pass the varint maximum, or the parser reports an overflow
      // of the maximum offset.
      s->Offset = static_cast<int64_t>(g.Varint(quicvarint::Max - s->Data.size()));
      // An empty frame must carry FIN; Append refuses it otherwise.
      s->Fin = s->Data.empty() || g.Bool();
      // Without a length field the data runs to the end of the input, which works here because the
      // frame is the last thing in the buffer.
      s->DataLenPresent = g.Bool();
      return s;
    }
    case 8: return MaxDataFrame{static_cast<int64_t>(g.Varint())};
    case 9: return MaxStreamDataFrame{static_cast<int64_t>(g.Varint()), static_cast<int64_t>(g.Varint())};
    case 10:
      // The count is capped because the parser refuses more than 2^60 streams, while writing does
      // not check it.
      return MaxStreamsFrame{g.Pick(StreamType::Uni, StreamType::Bidi),
                             static_cast<int64_t>(g.Varint(protocol::kMaxStreamCount))};
    case 11: return DataBlockedFrame{static_cast<int64_t>(g.Varint())};
    case 12: return StreamDataBlockedFrame{static_cast<int64_t>(g.Varint()), static_cast<int64_t>(g.Varint())};
    case 13:
      return StreamsBlockedFrame{g.Pick(StreamType::Uni, StreamType::Bidi),
                                 static_cast<int64_t>(g.Varint(protocol::kMaxStreamCount))};
    case 14: {
      NewConnectionIDFrame f;
      f.SequenceNumber = g.Varint();
      // Bounded by the sequence number, since the parser rejects a larger Retire Prior To.
      f.RetirePriorTo = g.Varint(f.SequenceNumber);
      // 1 to 20 bytes is the range the parser accepts; lengths 0 and 21 are error cases below.
      f.ConnectionID = protocol::ParseConnectionID(g.Data(20, 1));
      auto tok = g.Data(16, 16);
      std::copy(tok.begin(), tok.end(), f.StatelessResetToken.begin());
      return f;
    }
    case 15: return RetireConnectionIDFrame{g.Varint()};
    case 16: {
      PathChallengeFrame f;
      auto d = g.Data(8, 8);
      std::copy(d.begin(), d.end(), f.Data.begin());
      return f;
    }
    case 17: {
      PathResponseFrame f;
      auto d = g.Data(8, 8);
      std::copy(d.begin(), d.end(), f.Data.begin());
      return f;
    }
    case 18: {
      ConnectionCloseFrame f;
      f.IsApplicationError = g.Bool();
      f.ErrorCode = g.Varint();
      // The application form does not write FrameType, so a nonzero value would be lost and the
      // parsed frame would differ.
      f.FrameType = f.IsApplicationError ? 0 : g.Varint();
      Bytes phrase = g.Data(100);
      f.ReasonPhrase.assign(phrase.begin(), phrase.end());
      return f;
    }
    case 19: return HandshakeDoneFrame{};
    case 20: return DatagramFrame::Of(g.Bool(), g.Data(1300));
  }
  // Reached when the Frame variant gains an alternative without a case here; the round trip loops
  // over the variant's size and so fails until a generator is added.
  ADD_FAILURE() << "no generator for kind " << kind;
  return std::monostate{};
}

// Compares ACK and STREAM frames by the records they point to. Comparing the variants directly
// would compare pointers, which differ between a written and a parsed frame.
bool SameFrame(const Frame& a, const Frame& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<AckFrame*>(&a)) return **x == *std::get<AckFrame*>(b);
  if (auto* x = std::get_if<StreamFramePtr>(&a)) return **x == *std::get<StreamFramePtr>(b);
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The two pointer kinds have already returned above, but visit still instantiates the
        // lambda for them; this branch just gives those instantiations a result.
        if constexpr (std::is_same_v<T, AckFrame*> || std::is_same_v<T, StreamFramePtr>) {
          return false;
        } else {
          return x == std::get<T>(b);
        }
      },
      a);
}

// Every frame type: write, parse back, equal; Length equals the bytes written.
TEST(Frames, RoundTripEveryType) {
  // The fixed seed makes a failing iteration repeatable with the same standard library.
  Gen g(20240601);
  FrameParser parser(/*supportsDatagrams=*/true);
  // Must match the 8 µs units in RandomAck; another exponent would scale the parsed delay
  // differently.
  parser.SetAckDelayExponent(3);
  // Starts at 1 because index 0 is monostate, the state for no frame.
  for (size_t kind = 1; kind < std::variant_size_v<Frame>; ++kind) {
    for (int iter = 0; iter < 300; ++iter) {
      AckFrame ack;
      Frame f = RandomFrame(kind, g, ack);
      Bytes b = {0xee};  // frames append after what the buffer holds
      ASSERT_TRUE(AppendFrame(b, f, Version1).ok()) << FrameName(f);
      ASSERT_EQ(static_cast<ByteCount>(b.size() - 1), FrameLength(f, Version1)) << FrameName(f);
      Frame back;
      // Parsing skips the leading 0xee, so the consumed count is compared with the buffer size
      // less one.
      auto n = parser.ParseNext(std::span<const uint8_t>(b).subspan(1), EncryptionLevel::OneRTT, Version1, back);
      ASSERT_TRUE(n.ok()) << FrameName(f) << ": " << n.error().Message();
      EXPECT_EQ(*n, b.size() - 1) << FrameName(f);
      ASSERT_TRUE(SameFrame(f, back)) << FrameName(f) << " iteration " << iter;
    }
  }
}

// One malformed input with the error it must give. frameType is the decoded type value, or 0 when
// the type itself could not be read.
struct ErrorCase {
  const char* name;
  Bytes payload;
  uint64_t frameType;
  std::string message;
  EncryptionLevel level = EncryptionLevel::OneRTT;
};

// The parser's error texts: every failure is FRAME_ENCODING_ERROR with the type.
TEST(FrameParser, ErrorTexts) {
  const Bytes tokenStop = {0x18, 0x05, 0x04, 0x04, 1, 2, 3, 4, 0, 0, 0};  // token cut short
  // The top two bits of a varint's first byte give its width. 0xd0 followed by seven bytes ending
  // in 0x01 is thus 2^60 + 1, one over the stream limit. In the gap case, largest 10 and first
  // range 5 reach down to 5, and gap 4 puts the next range at 5 - 4 - 2 = -1. In the range case
  // the next range ends at 5 - 0 - 2 = 3 and its length 4 again gives -1.
  const std::vector<ErrorCase> cases = {
      {"type varint cut", {0x40}, 0, "unexpected EOF"},
      {"unknown type", {0x1f}, 0x1f, "unknown frame type"},
      {"0x108 is not STREAM", {0x41, 0x08, 0x00}, 0x108, "unknown frame type"},
      {"new token empty", {0x07, 0x00}, 0x07, "token must not be empty"},
      {"new token short", {0x07, 0x05, 1, 2}, 0x07, "EOF"},
      {"crypto length varint cut", {0x06, 0x00, 0x40}, 0x06, "EOF"},
      {"crypto data short", {0x06, 0x00, 0x05, 1, 2}, 0x06, "EOF"},
      {"reset stream short", {0x04, 0x01, 0x02}, 0x04, "EOF"},
      {"max streams over 2^60", {0x12, 0xd0, 0, 0, 0, 0, 0, 0, 0x01}, 0x12,
       "1152921504606846977 exceeds the maximum stream count"},
      {"streams blocked over 2^60", {0x17, 0xd0, 0, 0, 0, 0, 0, 0, 0x01}, 0x17,
       "1152921504606846977 exceeds the maximum stream count"},
      {"ncid retire > seq", {0x18, 0x04, 0x05}, 0x18, "Retire Prior To value (5) larger than Sequence Number (4)"},
      {"ncid no length byte", {0x18, 0x05, 0x04}, 0x18, "EOF"},
      {"ncid zero length", {0x18, 0x05, 0x04, 0x00}, 0x18, "invalid zero-length connection ID"},
      {"ncid length 21", {0x18, 0x05, 0x04, 21}, 0x18, "invalid Connection ID length"},
      {"ncid id short", {0x18, 0x05, 0x04, 0x08, 1, 2}, 0x18, "EOF"},
      {"ncid token short", tokenStop, 0x18, "EOF"},
      {"path challenge short", {0x1a, 1, 2, 3}, 0x1a, "EOF"},
      {"close phrase short", {0x1c, 0x01, 0x00, 0x05, 'a'}, 0x1c, "EOF"},
      {"datagram length over rest", {0x31, 0x05, 1}, 0x31, "EOF"},
      {"stream length over rest", {0x0a, 0x00, 0x05, 1}, 0x0a, "EOF"},
      {"stream over 1452 bytes", [] {
         Bytes b = {0x0a, 0x00, 0x45, 0xad};  // length 1453
         // All 1453 bytes are present, so the EOF comes from the size limit and not from short
         // input.
         b.resize(b.size() + 1453, 0);
         return b;
       }(), 0x0a, "EOF"},
      {"stream offset overflow", [] {
         Bytes b = {0x0e, 0x00};
         quicvarint::Append(b, quicvarint::Max - 9);  // 2^62 - 10
         // Offset 2^62 - 10 plus 10 bytes ends at 2^62, one more than a varint can hold.
         b.push_back(10);
         b.resize(b.size() + 10, 0);
         return b;
       }(), 0x0e, "stream data overflows maximum offset"},
      {"ack first range", {0x02, 10, 0, 0, 11}, 0x02, "invalid first ACK range"},
      {"ack gap below zero", {0x02, 10, 0, 1, 5, 4, 0}, 0x02, "AckFrame: ACK frame contains invalid ACK ranges"},
      {"ack range below zero", {0x02, 10, 0, 1, 5, 0, 4}, 0x02, "AckFrame: ACK frame contains invalid ACK ranges"},
      {"ack truncated", {0x02, 10, 0, 1, 0}, 0x02, "EOF"},
      {"ack ecn truncated", {0x03, 10, 0, 0, 0, 1, 1}, 0x03, "EOF"},
      {"stream at Initial", {0x08, 0x00, 'x'}, 0x08, "StreamFrame not allowed at encryption level Initial",
       EncryptionLevel::Initial},
      {"ack at 0-RTT", {0x02, 0, 0, 0, 0}, 0x02, "AckFrame not allowed at encryption level 0-RTT",
       EncryptionLevel::ZeroRTT},
      {"new token at Handshake", {0x07, 0x01, 'x'}, 0x07, "NewTokenFrame not allowed at encryption level Handshake",
       EncryptionLevel::Handshake},
      {"handshake done at Initial", {0x1e}, 0x1e, "HandshakeDoneFrame not allowed at encryption level Initial",
       EncryptionLevel::Initial},
      // A reading error wins over the level check.
      {"malformed stream at Initial", {0x0a, 0x00, 0x05}, 0x0a, "EOF", EncryptionLevel::Initial},
  };
  // One parser serves all the cases, so an error must not affect the calls after it.
  FrameParser p(true);
  FrameParser noDatagrams(false);
  for (const auto& c : cases) {
    // A new Frame starts as monostate; the last check in the loop requires that a failed parse
    // leaves no frame behind.
    Frame f;
    auto r = p.ParseNext(c.payload, c.level, Version1, f);
    ASSERT_FALSE(r.ok()) << c.name;
    const auto* te = r.error().As<qerr::TransportError>();
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::FrameEncodingError) << c.name;
    EXPECT_EQ(te->FrameType, c.frameType) << c.name;
    EXPECT_EQ(te->ErrorMessage, c.message) << c.name;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f)) << c.name;
  }
  Frame f;
  auto r = noDatagrams.ParseNext(Bytes{0x30, 1, 2}, EncryptionLevel::OneRTT, Version1, f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<qerr::TransportError>()->ErrorMessage, "unknown frame type");
  EXPECT_EQ(r.error().As<qerr::TransportError>()->FrameType, 0x30u);
}

TEST(FrameParser, PaddingPingAndLevels) {
  FrameParser p(true);
  Frame f;
  // Padding yields no frame: the call succeeds, consumes all ten bytes and leaves f as monostate.
  auto r = p.ParseNext(Bytes(10, 0), EncryptionLevel::OneRTT, Version1, f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 10u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f));

  // Leading padding counts as consumed with the frame after it: three zeros and one PING make 4.
  // The second PING is left for the next call.
  r = p.ParseNext(Bytes{0, 0, 0, 0x01, 0x01}, EncryptionLevel::Initial, Version1, f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4u);
  EXPECT_TRUE(std::holds_alternative<PingFrame>(f));

  r = p.ParseNext(Bytes{0x40, 0x01}, EncryptionLevel::OneRTT, Version1, f);  // two-byte PING type
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2u);
  EXPECT_TRUE(std::holds_alternative<PingFrame>(f));

  // The level check accepts HANDSHAKE_DONE at 0-RTT and the application close at Initial, though
  // ErrorTexts shows HANDSHAKE_DONE refused at Initial.
  EXPECT_TRUE(p.ParseNext(Bytes{0x1e}, EncryptionLevel::ZeroRTT, Version1, f).ok());
  EXPECT_TRUE(p.ParseNext(Bytes{0x1d, 0x00, 0x00}, EncryptionLevel::Initial, Version1, f).ok());
  EXPECT_TRUE(std::get<ConnectionCloseFrame>(f).IsApplicationError);

  r = p.ParseNext(Bytes{0x30, 1, 2, 3}, EncryptionLevel::OneRTT, Version1, f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(Bytes(std::get<DatagramFrame>(f).Payload().begin(), std::get<DatagramFrame>(f).Payload().end()), (Bytes{1, 2, 3}));
}

TEST(FrameParser, AckDelayExponentByLevelAndRecordReuse) {
  FrameParser p(false);
  p.SetAckDelayExponent(10);
  const Bytes ack = {0x02, 0x05, 0x01, 0x00, 0x00};  // largest 5, delay 1
  Frame f;
  ASSERT_TRUE(p.ParseNext(ack, EncryptionLevel::Handshake, Version1, f).ok());
  // The record belongs to the parser, and the next ACK overwrites it through this same pointer.
  AckFrame* first = std::get<AckFrame*>(f);
  EXPECT_EQ(first->DelayTime, 8us);  // exponent 3 outside 1-RTT
  ASSERT_TRUE(p.ParseNext(ack, EncryptionLevel::OneRTT, Version1, f).ok());
  EXPECT_EQ(std::get<AckFrame*>(f), first);  // the same record, refilled
  // Delay 1 times 2^10, as the configured exponent applies at 1-RTT.
  EXPECT_EQ(first->DelayTime, 1024us);
  EXPECT_FALSE(first->HasMissingRanges());
}

TEST(AckFrame, WireFormAndQueries) {
  AckFrame a;
  a.AckRanges = {{20, 30}, {10, 18}};
  Bytes b;
  a.Append(b, Version1);
  // After the type come largest 30, delay 0, one further range, first length 30 - 20 = 10, gap 20
  // - 18 - 2 = 0 and length 18 - 10 = 8.
  EXPECT_EQ(b, (Bytes{0x02, 30, 0, 1, 10, 0, 8}));
  EXPECT_EQ(a.Length(Version1), 7);
  // Probes both edges of each range, the hole at 19 and the numbers just outside.
  for (auto [pn, want] : std::vector<std::pair<int64_t, bool>>{
           {19, false}, {18, true}, {31, false}, {9, false}, {10, true}, {20, true}, {30, true}}) {
    EXPECT_EQ(a.AcksPacket(pn), want) << pn;
  }
  EXPECT_EQ(a.LowestAcked(), 10);
  EXPECT_TRUE(a.HasMissingRanges());

  a.DelayTime = 25ms;
  b.clear();
  a.Append(b, Version1);
  // Skips the type and the one-byte largest packet number; 25000 µs / 8 = 3125.
  auto d = quicvarint::Parse(std::span<const uint8_t>(b).subspan(2));
  EXPECT_EQ(d->value, 3125u);

  // A nonzero ECN counter switches the type to 0x03 and adds the counters, which Length must count
  // too.
  a.ECT1 = 1;
  b.clear();
  a.Append(b, Version1);
  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(static_cast<ByteCount>(b.size()), a.Length(Version1));
}

TEST(AckFrame, DelayExponentEdges) {
  struct Case {
    uint64_t delay;
    uint8_t exp;
    std::chrono::nanoseconds want;
  };
  // The delay is the wire value times 2^exp in µs: 3125 * 8 = 25 ms. An exponent of 64 must give
  // zero, and a product too large for nanoseconds must saturate at the maximum instead of wrapping
  // negative.
  const Case cases[] = {
      {3125, 3, 25ms},
      {3125, 0, 3125us},
      {3125, 64, 0ns},
      {quicvarint::Max, 3, std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    // parseAckFrame takes the bytes after the type, which is passed separately: largest 5, the
    // delay, no further ranges, first length 0.
    Bytes b = {5};
    quicvarint::Append(b, c.delay);
    b.insert(b.end(), {0, 0});
    AckFrame a;
    ASSERT_TRUE(parseAckFrame(a, b, 0x02, c.exp, Version1).ok());
    EXPECT_EQ(a.DelayTime, c.want) << c.delay << " exp " << int(c.exp);
  }
}

TEST(AckFrame, ManyRangesStayNear1000Bytes) {
  AckFrame a;
  // Single packets three apart: each further range takes one byte of gap (3 - 2 = 1) and one of
  // length, so 1000 ranges would need about 2000 bytes.
  for (int64_t i = 0; i < 1000; ++i) a.AckRanges.push_back({100000 - 3 * i, 100000 - 3 * i});
  Bytes b;
  a.Append(b, Version1);
  EXPECT_EQ(static_cast<ByteCount>(b.size()), a.Length(Version1));
  EXPECT_LE(b.size(), 1005u);
  AckFrame back;
  auto n = parseAckFrame(back, std::span<const uint8_t>(b).subspan(1), 0x02, 3, Version1);
  ASSERT_TRUE(n.ok());
  EXPECT_LT(back.AckRanges.size(), a.AckRanges.size());
  EXPECT_EQ(back.AckRanges.front(), a.AckRanges.front());  // the lowest ranges were dropped
}

TEST(StreamFrame, PoolThresholdsAndTypeBits) {
  FrameParser p(false);
  Frame f;
  // 127 needs a two-byte length, 0x40 0x7f. It is the largest size kept out of the pool; 128 bytes
  // below is the smallest that takes a pooled buffer.
  Bytes small = {0x0a, 0x04, 0x40, 127};
  small.resize(small.size() + 127, 7);
  ASSERT_TRUE(p.ParseNext(small, EncryptionLevel::OneRTT, Version1, f).ok());
  EXPECT_FALSE(std::get<StreamFramePtr>(f)->FromPool());
  Bytes big = {0x0a, 0x04, 0x40, 128};
  big.resize(big.size() + 128, 7);
  ASSERT_TRUE(p.ParseNext(big, EncryptionLevel::OneRTT, Version1, f).ok());
  EXPECT_TRUE(std::get<StreamFramePtr>(f)->FromPool());
  EXPECT_EQ(std::get<StreamFramePtr>(f)->Data.capacity(), 1452u);

  // 0x0f with an explicit zero offset is written back as 0x0b.
  ASSERT_TRUE(p.ParseNext(Bytes{0x0f, 0x00, 0x00, 0x01, 'x'}, EncryptionLevel::OneRTT, Version1, f).ok());
  // The offset bit 0x04 is written for a nonzero offset, so it drops out here while length (0x02)
  // and FIN (0x01) stay.
  Bytes out;
  ASSERT_TRUE(AppendFrame(out, f, Version1).ok());
  EXPECT_EQ(out, (Bytes{0x0b, 0x00, 0x01, 'x'}));

  StreamFrame empty;
  Bytes w;
  EXPECT_EQ(empty.Append(w, Version1).error().Message(), "StreamFrame: attempting to write empty frame without FIN");
  empty.Fin = true;
  ASSERT_TRUE(empty.Append(w, Version1).ok());
  EXPECT_EQ(w, (Bytes{0x09, 0x00}));
}

TEST(StreamFrame, MaxDataLenAndSplit) {
  StreamFrame s;
  // Type and stream ID take 2 of the 10 bytes. A length field costs one more, and in the 100-byte
  // case two, since the 97 bytes otherwise left exceed 63: 100 - 2 - 2 = 96.
  EXPECT_EQ(s.MaxDataLen(10, Version1), 8);
  s.DataLenPresent = true;
  EXPECT_EQ(s.MaxDataLen(10, Version1), 7);
  EXPECT_EQ(s.MaxDataLen(100, Version1), 96);

  StreamFramePtr f = GetStreamFrame();
  f->StreamID = 4;
  f->Offset = 0;
  f->DataLenPresent = true;
  f->Fin = true;
  f->Data.resize(200);
  for (size_t i = 0; i < 200; ++i) f->Data[i] = static_cast<uint8_t>(i);
  // The header is type, stream ID and a one-byte length, as offset 0 is not written; 50 - 3 = 47
  // bytes go first. FIN stays with the remainder, because the stream ends there.
  auto [first, split] = f->MaybeSplitOffFrame(50, Version1);
  ASSERT_TRUE(split);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Offset, 0);
  EXPECT_EQ(first->DataLen(), 47);
  EXPECT_FALSE(first->Fin);
  EXPECT_TRUE(first->DataLenPresent);
  EXPECT_EQ(first->Length(Version1), 50);
  EXPECT_EQ(f->Offset, 47);
  EXPECT_EQ(f->DataLen(), 153);
  EXPECT_TRUE(f->Fin);
  EXPECT_EQ(f->Data[0], 47);
  EXPECT_EQ(first->Data[46], 46);
  // Two different empty results: (none, false) means the frame fits as it is, (none, true) that it
  // is too long but no data fits beside the header, so nothing can be sent at this size.
  auto [none, needed] = f->MaybeSplitOffFrame(f->Length(Version1), Version1);
  EXPECT_FALSE(none);
  EXPECT_FALSE(needed);
  auto [none2, needed2] = f->MaybeSplitOffFrame(2, Version1);
  EXPECT_FALSE(none2);
  EXPECT_TRUE(needed2);
}

// A frame built outside the pool with more than 1452 bytes splits without writing past
// the pool buffer: the remainder gets its own buffer.
TEST(StreamFrame, SplitOfLargeFrameNeverOverrunsPoolBuffer) {
  StreamFramePtr f = NewStreamFrame();
  f->StreamID = 8;
  f->Data.assign(5000, 0xab);
  // Without a length field 998 bytes go first, leaving 4002, far more than the 1452 bytes of a
  // pooled buffer.
  auto [first, split] = f->MaybeSplitOffFrame(1000, Version1);
  ASSERT_TRUE(split);
  EXPECT_EQ(first->Length(Version1), 1000);
  EXPECT_EQ(static_cast<size_t>(f->DataLen() + first->DataLen()), 5000u);
  EXPECT_FALSE(f->FromPool());
  EXPECT_FALSE(first->FromPool());
  // PutBack has to accept frames that did not come from the pool.
  PutBack(std::move(first));
  PutBack(std::move(f));  // neither aborts
}

// A pooled frame released on a thread whose own cache of records is already gone: by
// a thread-local object destroyed after it, as a connection destroyed from an exit
// handler (the main thread's thread-locals end first in exit()) releases its frames.
TEST(StreamFrame, ReleasedAfterTheThreadCacheIsGone) {
  struct releasesAtThreadExit {
    std::vector<StreamFramePtr> frames;
  };
  std::thread([] {
    // Made before the thread's cache of records, so destroyed after it.
    thread_local releasesAtThreadExit late;
    for (int i = 0; i < 3; ++i) late.frames.push_back(GetStreamFrame());
    PutBack(GetStreamFrame());  // the thread's cache exists from here on
  }).join();
  // join returns after the thread's thread-local destructors have run, so the late releases are
  // finished by now.
  StreamFramePtr again = GetStreamFrame();  // the pool is still sound
  EXPECT_TRUE(again->FromPool());
  EXPECT_EQ(again->Data.capacity(), 1452u);
}

TEST(CryptoFrame, MaxDataLenAndSplit) {
  CryptoFrame c;
  // With offset 0 the header takes 3 bytes, so 66 leaves 63. At 67, 64 bytes would need a two-byte
  // length and no longer fit, so the answer stays 63 and one byte goes unused.
  EXPECT_EQ(c.MaxDataLen(66), 63);
  EXPECT_EQ(c.MaxDataLen(67), 63);
  EXPECT_EQ(c.MaxDataLen(2), 0);
  c.Offset = 1000;
  c.Data.resize(100);
  for (size_t i = 0; i < 100; ++i) c.Data[i] = static_cast<uint8_t>(i);
  // Offset 1000 and length 100 take two bytes each: 1 + 2 + 2 + 100 = 105, an exact fit.
  auto [none, needed] = c.MaybeSplitOffFrame(105, Version1);
  EXPECT_FALSE(none);
  EXPECT_FALSE(needed);
  // Type, two-byte offset and one-byte length fill all 4 bytes, leaving no room for data.
  auto [none4, needed4] = c.MaybeSplitOffFrame(4, Version1);
  EXPECT_FALSE(none4);
  EXPECT_TRUE(needed4);
  // 50 - 4 = 46 bytes go first; this frame keeps the other 54 from offset 1046.
  auto [first, split] = c.MaybeSplitOffFrame(50, Version1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Offset, 1000);
  EXPECT_EQ(first->Data.size(), 46u);
  EXPECT_EQ(first->Length(Version1), 50);
  EXPECT_EQ(c.Offset, 1046);
  EXPECT_EQ(c.Data.size(), 54u);
  EXPECT_EQ(c.Data[0], 46);

  DatagramFrame d{true, {}};
  // Type and length use up both bytes. At 66 the same two-byte length step applies as for CRYPTO,
  // giving 63.
  EXPECT_EQ(d.MaxDataLen(2, Version1), 0);
  EXPECT_EQ(d.MaxDataLen(66, Version1), 63);
  DatagramFrame nolen{false, {}};
  EXPECT_EQ(nolen.MaxDataLen(1, Version1), 0);
}

TEST(Frames, ConnectionCloseWireForms) {
  ConnectionCloseFrame app{true, 0x17, 0, "abc"};
  Bytes b;
  app.Append(b, Version1);
  EXPECT_EQ(b, (Bytes{0x1d, 0x17, 0x03, 'a', 'b', 'c'}));
  // The transport form puts the frame type 0x06 between error code and phrase length, one byte
  // more than the application form.
  ConnectionCloseFrame tr{false, 0x7, 0x06, "abc"};
  b.clear();
  tr.Append(b, Version1);
  EXPECT_EQ(b, (Bytes{0x1c, 0x07, 0x06, 0x03, 'a', 'b', 'c'}));
  EXPECT_EQ(tr.Length(Version1), 7);
  EXPECT_TRUE(IsProbingFrame(PathChallengeFrame{}));
  EXPECT_TRUE(IsProbingFrame(NewConnectionIDFrame{}));
  EXPECT_FALSE(IsProbingFrame(PingFrame{}));
}

}  // namespace
}  // namespace quic::wire
