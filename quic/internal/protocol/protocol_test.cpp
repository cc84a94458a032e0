/*
 * Checks the protocol helpers against fixed expected values: connection IDs, enum text forms, ECN
 * bits, stream and packet numbers, versions and TLS levels. Pure functions are tested with inputs
 * on both sides of a boundary. Functions that draw random values are called many times, and the
 * tests check the range and spread of the results instead of exact values. Calls that must abort
 * run in death tests, which match the text printed to stderr. The tests share no fixture, so each
 * one stands alone.
 */
#include "quic/internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/tls_level.h"
#include "quic/internal/protocol/version.h"

namespace quic::protocol {
namespace {

TEST(ConnectionID, TextFormAndValueSemantics) {
  EXPECT_EQ(ConnectionID().String(), "(empty)");
  const uint8_t raw[] = {0x01, 0xab};
  ConnectionID c = ParseConnectionID(raw);
  EXPECT_EQ(c.String(), "01ab");
  EXPECT_EQ(fmt::format("{}", c), "01ab");
  EXPECT_EQ(c.Len(), 2);
  EXPECT_EQ(c, ParseConnectionID(raw));
  // A one-byte prefix of the same data must compare unequal, so length counts as well as content.
  EXPECT_NE(c, ParseConnectionID(std::span<const uint8_t>(raw, 1)));
  // Equal IDs built separately must hash alike, or lookups in unordered containers would miss.
  EXPECT_EQ(std::hash<ConnectionID>()(c), std::hash<ConnectionID>()(ParseConnectionID(raw)));
  EXPECT_EQ(ArbitraryLenConnectionID().String(), "(empty)");
}

TEST(ConnectionIDDeathTest, MoreThan20BytesAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 21 bytes is one more than the longest accepted ID; the 20-byte case passes in
  // GeneratedLengths.
  const std::vector<uint8_t> b(21, 1);
  EXPECT_DEATH(ParseConnectionID(b), "invalid conn id length");
}

// Covers a caller-chosen length, including 0 and the maximum of 20, then the random length used
// for Initial packets, then a generator built with a fixed length.
TEST(ConnectionID, GeneratedLengths) {
  for (int n : {0, 4, 20}) {
    auto c = GenerateConnectionID(n);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Len(), n);
  }
  // Lengths 8 to 20 give 13 possible values. Seeing at least 6 of them in 300 draws rules out a
  // constant length without requiring every value to turn up.
  std::set<int> lens;
  for (int i = 0; i < 300; ++i) {
    auto c = GenerateConnectionIDForInitial();
    ASSERT_TRUE(c.ok());
    EXPECT_GE(c->Len(), 8);
    EXPECT_LE(c->Len(), 20);
    lens.insert(c->Len());
  }
  EXPECT_GT(lens.size(), 5u);  // the length is drawn, not fixed
  DefaultConnectionIDGenerator g(8);
  EXPECT_EQ(g.ConnectionIDLen(), 8);
  EXPECT_EQ(g.GenerateConnectionID()->Len(), 8);
}

TEST(Protocol, TextForms) {
  EXPECT_EQ(String(EncryptionLevel::Initial), "Initial");
  EXPECT_EQ(String(EncryptionLevel::ZeroRTT), "0-RTT");
  EXPECT_EQ(String(EncryptionLevel::OneRTT), "1-RTT");
  // Casting a number outside the enumerators checks the fallback text, which has to be produced
  // without aborting.
  EXPECT_EQ(String(static_cast<EncryptionLevel>(9)), "unknown");
  EXPECT_EQ(String(KeyPhaseBit::Zero), "0");
  EXPECT_EQ(String(KeyPhaseBit::Undefined), "undefined");
  EXPECT_EQ(String(static_cast<Perspective>(0)), "invalid perspective");
  EXPECT_EQ(String(PacketType::ZeroRTT), "0-RTT Protected");
  EXPECT_EQ(String(static_cast<PacketType>(7)), "unknown packet type: 7");
  EXPECT_EQ(String(ECN::ECT1), "ECT(1)");
  EXPECT_EQ(String(static_cast<ECN>(5)), "invalid ECN value: 5");
  EXPECT_EQ(fmt::format("{} {}", Perspective::Client, ECN::CE), "client CE");
  EXPECT_EQ(Bit(0), KeyPhaseBit::Zero);
  // Only the lowest bit of the argument decides the phase: 3 is odd, so it gives One just as 1
  // would.
  EXPECT_EQ(Bit(3), KeyPhaseBit::One);
  EXPECT_EQ(Opposite(Perspective::Server), Perspective::Client);
}

TEST(Protocol, ECNHeaderBitsRoundTrip) {
  for (ECN e : {ECN::NotECT, ECN::ECT1, ECN::ECT0, ECN::CE}) {
    EXPECT_EQ(ParseECNHeaderBits(ToHeaderBits(e)), e);
  }
  // The round trip alone would still pass if the ECT0 and ECT1 codes were swapped in both
  // directions, so one code is pinned to its actual header bits.
  EXPECT_EQ(ToHeaderBits(ECN::ECT0), 0b10);
}

// The low two bits of a stream ID hold the initiator (1 for server) and the type (2 for
// unidirectional); the rest counts streams from 1. The second server unidirectional stream is (2 -
// 1) * 4 + 2 + 1 = 7. Number 0 means no stream and maps to -1.
TEST(Protocol, StreamIDs) {
  EXPECT_EQ(StreamIDOf(1, StreamType::Bidi, Perspective::Client), 0);
  EXPECT_EQ(StreamIDOf(2, StreamType::Uni, Perspective::Server), 7);
  EXPECT_EQ(StreamIDOf(0, StreamType::Bidi, Perspective::Client), -1);
  EXPECT_EQ(InitiatedBy(7), Perspective::Server);
  EXPECT_EQ(StreamTypeOf(7), StreamType::Uni);
  EXPECT_EQ(StreamNumOf(7), 2);
  EXPECT_EQ(StreamTypeOf(4), StreamType::Bidi);
  EXPECT_EQ(InitiatedBy(4), Perspective::Client);
}

// The length depends on the distance from the second argument, where -1 stands for nothing
// acknowledged yet. 32766 - (-1) = 32767 still fits 2 bytes, while one more needs 3. A distance of
// 10 also gives 2, so a single byte is not chosen even for small gaps.
TEST(Protocol, PacketNumberLength) {
  EXPECT_EQ(PacketNumberLengthForHeader(32767, -1), 3);  // u = 32768
  EXPECT_EQ(PacketNumberLengthForHeader(32766, -1), 2);
  EXPECT_EQ(PacketNumberLengthForHeader(100, 90), 2);
  EXPECT_EQ(PacketNumberLengthForHeader((1 << 23) - 1, 0), 3);
  EXPECT_EQ(PacketNumberLengthForHeader(1 << 23, -1), 4);
}

// Each case can be traced from expected = largest + 1. For 0xfe with largest 0x101, expected is
// 0x102 and the first candidate 0x1fe. That is more than half a window (0x80) above, so one window
// of 0x100 is subtracted, giving 0xfe.
TEST(Protocol, DecodePacketNumber) {
  struct Case {
    PacketNumber truncated;
    PacketNumberLen len;
    PacketNumber largest;
    PacketNumber want;
  };
  const Case cases[] = {
      {0x9b32, 2, 0xa82f30ea, 0xa82f9b32},  // RFC 9000 Appendix A.3
      {0, 1, -1, 0},
      {0xff, 1, 0x100, 0xff},   // just below expected
      {0x01, 1, 0xff, 0x101},   // wraps up a window
      {0xfe, 1, 0x101, 0xfe},   // within half a window below
      {0xff, 1, 0x10, 0xff},    // candidate far above, but < window: stays
      {0x00, 2, 0x7fff, 0x10000},  // exactly half a window below: moves up
      {0xffff, 2, 0x10000, 0xffff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePacketNumber(c.truncated, c.len, c.largest), c.want)
        << std::hex << c.truncated << " len " << int(c.len) << " largest " << c.largest;
  }
  // Near the top of the space the candidate does not move up past 2^62.
  const PacketNumber top = (PacketNumber{1} << 62) - 1;
  // Expected ends in 0xf0 and the candidate in 0x00, more than half a window below. Moving up by
  // 0x100 would reach 2^62, outside the packet number space, so the candidate stays.
  EXPECT_EQ(DecodePacketNumber(0x00, 1, top - 0x10), (top - 0x10 + 1) & ~PacketNumber{0xff});
}

TEST(Version, TextForms) {
  EXPECT_EQ(Version1.String(), "v1");
  EXPECT_EQ(Version2.String(), "v2");
  EXPECT_EQ(VersionDraft29.String(), "draft-29");
  EXPECT_EQ(VersionUnknown.String(), "unknown");
  // The bytes are ASCII "Q039": a 'Q' followed by decimal digits. Leading zeros are dropped, so
  // "Q001" below prints as 1.
  EXPECT_EQ(Version(0x51303339).String(), "gQUIC 39");
  EXPECT_EQ(Version(0x51303031).String(), "gQUIC 1");
  EXPECT_EQ(Version(0x51303439).String(), "gQUIC 49");
  EXPECT_EQ(Version(0x1234).String(), "0x1234");
  EXPECT_EQ(fmt::format("{}", Version2), "v2");
}

TEST(Version, SupportAndChoice) {
  EXPECT_FALSE(IsSupportedVersion(SupportedVersions(), VersionDraft29));
  EXPECT_FALSE(IsValidVersion(VersionDraft29));
  EXPECT_TRUE(IsValidVersion(Version2));
  const Version ours[] = {Version2, Version1};
  const Version theirs[] = {Version1, Version2};
  // Both lists hold both versions in opposite orders, so the result shows that our preference
  // wins.
  EXPECT_EQ(ChooseSupportedVersion(ours, theirs), Version2);
  const Version none[] = {VersionDraft29};
  EXPECT_FALSE(ChooseSupportedVersion(ours, none).has_value());
}

TEST(Version, GreasingInsertsOneReservedVersion) {
  const Version list[] = {Version1, Version2};
  std::set<size_t> positions;
  for (int i = 0; i < 100; ++i) {
    auto g = GetGreasedVersions(list);
    ASSERT_EQ(g.size(), 3u);
    // 3 is past the last index and means no reserved version was found; the ASSERT_LT below
    // catches that.
    size_t at = 3;
    std::vector<Version> rest;
    for (size_t j = 0; j < g.size(); ++j) {
      if ((g[j].value & 0x0f0f0f0f) == 0x0a0a0a0a) {
        at = j;
      } else {
        rest.push_back(g[j]);
      }
    }
    ASSERT_LT(at, 3u);
    // Removing the reserved entry must leave the original versions in their original order.
    EXPECT_EQ(rest, (std::vector<Version>{Version1, Version2}));
    positions.insert(at);
  }
  EXPECT_EQ(positions.size(), 3u);  // before, between and after
}

TEST(TLSLevel, RoundTrip) {
  for (auto l : {EncryptionLevel::Initial, EncryptionLevel::Handshake, EncryptionLevel::ZeroRTT,
                 EncryptionLevel::OneRTT}) {
    EXPECT_EQ(FromTLSEncryptionLevel(ToTLSEncryptionLevel(l)), l);
  }
  // Pins one level to its GnuTLS constant, since a mapping that is consistently wrong both ways
  // would survive the round trip.
  EXPECT_EQ(ToTLSEncryptionLevel(EncryptionLevel::ZeroRTT), GNUTLS_ENCRYPTION_LEVEL_EARLY);
}

TEST(ProtocolDeathTest, ProgrammerErrorsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)ToHeaderBits(ECN::Unsupported), "ECN unsupported");
  EXPECT_DEATH((void)ToTLSEncryptionLevel(static_cast<EncryptionLevel>(9)),
               "unexpected encryption level: unknown");
}

}  // namespace
}  // namespace quic::protocol
