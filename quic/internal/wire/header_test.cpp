/*
 * Checks the header readers and writers against hand-built bytes, and against each other by
 * writing a header and reading it back. LongHeaderStart builds the version-independent front of a
 * packet from raw values, including ones Append would refuse, while MakeHeader supplies a valid
 * record for Append. The tests add the type-specific bytes themselves, so expected sizes and
 * errors can be worked out from the literals. Errors are compared by message text or with the
 * exported sentinels.
 */
#include "quic/internal/wire/header.h"

#include <gtest/gtest.h>

#include "quic/internal/wire/version_negotiation.h"

namespace quic::wire {
namespace {

using protocol::PacketType;
using protocol::Version;
using protocol::Version1;
using protocol::Version2;
using Bytes = std::vector<uint8_t>;
using vantle::util::Status;

// The ID lengths are not checked against the 20-byte limit, so tests can build refused headers.
// They must stay within 255 to fit the length byte.
Bytes LongHeaderStart(uint8_t first, uint32_t version, Bytes dest, Bytes src) {
  Bytes b = {first, static_cast<uint8_t>(version >> 24), static_cast<uint8_t>(version >> 16),
             static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
  b.push_back(static_cast<uint8_t>(dest.size()));
  b.insert(b.end(), dest.begin(), dest.end());
  b.push_back(static_cast<uint8_t>(src.size()));
  b.insert(b.end(), src.begin(), src.end());
  return b;
}

// Only Initial and Retry get a token. Append would not write one for the other types, and the
// token comparison after parsing would then fail.
ExtendedHeader MakeHeader(PacketType t, Version v) {
  ExtendedHeader h;
  h.Type = t;
  h.Version = v;
  const uint8_t d[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t s[] = {9, 9, 9};
  h.DestConnectionID = protocol::ParseConnectionID(d);
  h.SrcConnectionID = protocol::ParseConnectionID(s);
  h.PacketNumberLen = 2;
  h.PacketNumber = 0x1337;
  h.Length = 100;
  if (t == PacketType::Initial || t == PacketType::Retry) h.Token = {0xaa, 0xbb};
  return h;
}

TEST(Header, WriteAndParseBackEveryTypeAndVersion) {
  for (Version v : {Version1, Version2}) {
    for (PacketType t : {PacketType::Initial, PacketType::Handshake, PacketType::ZeroRTT, PacketType::Retry}) {
      ExtendedHeader h = MakeHeader(t, v);
      Bytes b;
      ASSERT_TRUE(h.Append(b, v).ok());
      if (t == PacketType::Retry) {
        // Without these 16 bytes the parser would find only the 2 token bytes, fewer than a tag,
        // and return EOF.
        b.resize(b.size() + 16, 0x55);  // integrity tag
      } else {
        EXPECT_EQ(static_cast<protocol::ByteCount>(b.size()), h.GetLength(v));
        // Length counts the 2 packet number bytes that Append has already written, so 98 more
        // complete the 100.
        b.resize(b.size() + static_cast<size_t>(h.Length) - h.PacketNumberLen, 0);
      }
      Header hdr;
      std::span<const uint8_t> packet, rest;
      ASSERT_TRUE(ParsePacket(b, hdr, packet, rest).ok()) << protocol::String(t);
      EXPECT_EQ(hdr.Type, t);
      EXPECT_EQ(hdr.Version, v);
      EXPECT_EQ(hdr.DestConnectionID, h.DestConnectionID);
      EXPECT_EQ(hdr.SrcConnectionID, h.SrcConnectionID);
      EXPECT_EQ(hdr.Token, h.Token);
      EXPECT_EQ(packet.size(), b.size());
      EXPECT_TRUE(rest.empty());
      EXPECT_EQ(packet.data(), b.data());  // a view, not a copy
      if (t == PacketType::Retry) continue;
      ExtendedHeader ext;
      // b was never protected, so the same bytes serve as the packet with protection removed.
      ASSERT_TRUE(hdr.ParseExtended(b, ext).ok());
      EXPECT_EQ(ext.PacketNumber, 0x1337);
      EXPECT_EQ(ext.PacketNumberLen, 2);
      EXPECT_EQ(ext.Length, 100);
      // The parsed end of the header must match the size predicted before writing.
      EXPECT_EQ(ext.ParsedLen(), h.GetLength(v));
    }
  }
}

TEST(Header, TypeBitsByVersion) {
  struct Case {
    uint8_t first;
    Version v;
    PacketType want;
    // The low bits are 01 for the 2-byte packet number that MakeHeader sets. A Retry leaves them
    // at 0, hence 0xf0 and 0xc0.
    uint8_t written;  // first byte for a 2-byte packet number (Retry: none)
  };
  const Case cases[] = {
      {0xc1, Version1, PacketType::Initial, 0xc1},   {0xd1, Version2, PacketType::Initial, 0xd1},
      {0xd1, Version1, PacketType::ZeroRTT, 0xd1},   {0xe1, Version2, PacketType::ZeroRTT, 0xe1},
      {0xe1, Version1, PacketType::Handshake, 0xe1}, {0xf1, Version2, PacketType::Handshake, 0xf1},
      {0xf0, Version1, PacketType::Retry, 0xf0},     {0xc0, Version2, PacketType::Retry, 0xc0},
  };
  for (const auto& c : cases) {
    ExtendedHeader h = MakeHeader(c.want, c.v);
    Bytes b;
    ASSERT_TRUE(h.Append(b, c.v).ok());
    EXPECT_EQ(b[0], c.written) << protocol::String(c.want) << " " << c.v.String();
    Bytes in = LongHeaderStart(c.first, c.v.value, {1}, {2});
    // The zeros read as an empty token and a Length of 0. For a Retry they split into a 24-byte
    // token and the 16-byte tag.
    in.resize(in.size() + 40, 0);
    Header hdr;
    std::span<const uint8_t> p, r;
    (void)ParsePacket(in, hdr, p, r);
    EXPECT_EQ(hdr.Type, c.want) << std::hex << int(c.first) << " " << c.v.String();
  }
  // The same byte 0xe0 has type bits 10: ZeroRTT in version 2, Handshake in version 1.
  Bytes zeroRTTv2 = LongHeaderStart(0xe0, Version2.value, {}, {});
  EXPECT_TRUE(Is0RTTPacket(zeroRTTv2));
  EXPECT_FALSE(Is0RTTPacket(LongHeaderStart(0xe0, Version1.value, {}, {})));
  EXPECT_TRUE(Is0RTTPacket(LongHeaderStart(0xd0, Version1.value, {}, {})));
  // Type bits 01 alone are not enough; a version other than 1 or 2 is never reported as 0-RTT.
  EXPECT_FALSE(Is0RTTPacket(LongHeaderStart(0xd0, 0xff00001d, {}, {})));
}

TEST(Header, ParseErrors) {
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  };
  // One byte over the 20-byte limit.
  Bytes longDest = LongHeaderStart(0xc0, 1, Bytes(21, 1), {});
  // Exactly 16 bytes follow the IDs, so the tag uses them all and the token length comes out as 0.
  Bytes retry16 = LongHeaderStart(0xf0, 1, {1}, {2});
  retry16.resize(retry16.size() + 16);
  Bytes shortBy10 = LongHeaderStart(0xe0, 1, {1}, {2});
  // 0x40, 100 is the 2-byte varint for 100, but only 90 bytes are added after it.
  shortBy10.insert(shortBy10.end(), {0x40, 100});
  shortBy10.resize(shortBy10.size() + 90);
  const std::vector<Case> cases = {
      {"empty", {}, "not a long header packet"},
      {"short header", {0x40, 1, 2}, "not a long header packet"},
      {"no fixed bit", LongHeaderStart(0x80, 1, {1}, {2}), "not a QUIC packet"},
      {"dest 21", longDest, "invalid Connection ID length"},
      {"src 21", LongHeaderStart(0xc0, 1, {1}, Bytes(21, 1)), "invalid Connection ID length"},
      {"cut in version", {0xc0, 0, 0}, "EOF"},
      {"cut in dest", {0xc0, 0, 0, 0, 1, 5, 1}, "EOF"},
      {"retry without token", retry16, "EOF"},
      {"initial token cut", [] {
         Bytes b = LongHeaderStart(0xc0, 1, {1}, {2});
         // Announces a 5-byte token and supplies one byte.
         b.insert(b.end(), {0x05, 1});
         return b;
       }(), "EOF"},
      {"initial token length varint cut", [] {
         Bytes b = LongHeaderStart(0xc0, 1, {1}, {2});
         // 0x40 opens a 2-byte varint whose second byte is absent. That gives "unexpected EOF",
         // unlike a varint with no bytes at all, which gives "EOF".
         b.push_back(0x40);
         return b;
       }(), "unexpected EOF"},
      {"length missing", LongHeaderStart(0xe0, 1, {1}, {2}), "EOF"},
      {"shorter than Length", shortBy10,
       "packet length (90 bytes) is smaller than the expected length (100 bytes)"},
  };
  for (const auto& c : cases) {
    Header hdr;
    std::span<const uint8_t> p, r;
    Status st = ParsePacket(c.data, hdr, p, r);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

TEST(Header, VersionZeroSkipsFixedBitAndUnsupportedKeepsIDs) {
  // 0x80 has the fixed bit clear, which would be refused with any version but 0.
  Bytes vn = LongHeaderStart(0x80, 0, {1, 2}, {3});
  vn.insert(vn.end(), {0, 0, 0, 1});
  Header hdr;
  std::span<const uint8_t> p, r;
  ASSERT_TRUE(ParsePacket(vn, hdr, p, r).ok());
  EXPECT_EQ(hdr.Version.value, 0u);

  Bytes d29 = LongHeaderStart(0xc0, 0xff00001d, {1, 2, 3}, {4, 5});
  // Parsing stops at the version, so these 30 bytes are not interpreted as a token or Length.
  d29.resize(d29.size() + 30);
  Status st = ParsePacket(d29, hdr, p, r);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error() == ErrUnsupportedVersion);
  EXPECT_EQ(hdr.Version, protocol::VersionDraft29);
  // The IDs survive the error, as a Version Negotiation reply needs them.
  EXPECT_EQ(hdr.DestConnectionID.String(), "010203");
  EXPECT_EQ(hdr.SrcConnectionID.String(), "0405");
}

TEST(Header, RetryTokenAndCoalescedPackets) {
  Bytes retry = LongHeaderStart(0xf0, 1, {1}, {2});
  // 17 bytes split into a 1-byte token and the 16-byte tag, the shortest Retry that is accepted.
  retry.resize(retry.size() + 17, 7);
  Header hdr;
  std::span<const uint8_t> p, r;
  ASSERT_TRUE(ParsePacket(retry, hdr, p, r).ok());
  EXPECT_EQ(hdr.Token.size(), 1u);
  EXPECT_EQ(hdr.ParsedLen(), static_cast<protocol::ByteCount>(retry.size()));

  Bytes initial = LongHeaderStart(0xc0, 1, {1, 2, 3, 4}, {5});
  // An empty token (0x00), then a Length of 100 in two bytes. The header is 12 + 3 = 15 bytes, so
  // the first packet ends at 115.
  initial.insert(initial.end(), {0x00, 0x40, 100});
  const size_t initialHeader = initial.size();
  initial.resize(initialHeader + 100, 0x11);
  Bytes hs = LongHeaderStart(0xe0, 1, {1, 2, 3, 4}, {5});
  // The second packet only has to be present: ParsePacket handles one packet per call and returns
  // these 60 bytes unparsed in rest.
  hs.resize(60, 0x22);
  Bytes dgram = initial;
  dgram.insert(dgram.end(), hs.begin(), hs.end());
  ASSERT_TRUE(ParsePacket(dgram, hdr, p, r).ok());
  EXPECT_EQ(p.size(), initialHeader + 100);
  EXPECT_EQ(r.size(), 60u);
  EXPECT_EQ(r[0], 0xe0);
}

TEST(Header, ExtendedHeaderReservedBitsAndTruncation) {
  Bytes b = LongHeaderStart(0xe0, 1, {1}, {2});
  // A Length of 5 in two bytes, matched by the 5 bytes added next.
  b.insert(b.end(), {0x40, 0x05});
  b.resize(b.size() + 5, 0);
  Header hdr;
  std::span<const uint8_t> p, r;
  ASSERT_TRUE(ParsePacket(b, hdr, p, r).ok());
  Bytes unprotected = b;
  // hdr was parsed from the original bytes. Only the changed copy carries the real low bits, which
  // ParseExtended takes from its packet argument.
  unprotected[0] = 0xe0 | 0x08 | 0x01;  // reserved bit, 2-byte packet number
  ExtendedHeader ext;
  Status st = hdr.ParseExtended(unprotected, ext);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error() == ErrInvalidReservedBits);
  EXPECT_EQ(ext.PacketNumberLen, 2);  // the header still comes back complete
  EXPECT_EQ(ext.Type, PacketType::Handshake);
  // Ends exactly where the packet number would start, so even a 1-byte number is missing.
  Bytes cut(b.begin(), b.begin() + static_cast<ptrdiff_t>(hdr.ParsedLen()));
  EXPECT_EQ(hdr.ParseExtended(cut, ext).error().Message(), "EOF");
}

TEST(Header, ConnectionIDForRouting) {
  Bytes shortPkt = {0x40, 1, 2, 3, 4, 5};
  auto id = ParseConnectionID(shortPkt, 4);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->String(), "01020304");
  // An 8-byte ID needs 9 bytes and the packet has 6.
  EXPECT_EQ(ParseConnectionID(shortPkt, 8).error().Message(), "EOF");
  EXPECT_EQ(ParseConnectionID({}, 4).error().Message(), "EOF");
  Bytes longPkt = LongHeaderStart(0xc0, 1, {7, 8}, {});
  // The length argument 4 has no effect here, as a long header states its own ID length of 2.
  EXPECT_EQ(ParseConnectionID(longPkt, 4)->String(), "0708");
  Bytes longDest = LongHeaderStart(0xc0, 1, Bytes(21, 1), {});
  EXPECT_EQ(ParseConnectionID(longDest, 4).error().Message(), "invalid Connection ID length");

  // 255 is the largest length one byte can state. The total is 7 + 255 + 10 = 272 bytes, which
  // BytesParsed must equal.
  Bytes big = LongHeaderStart(0xc0, 1, Bytes(255, 3), Bytes(10, 4));
  auto ids = ParseArbitraryLenConnectionIDs(big);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->Dest.Len(), 255);
  EXPECT_EQ(ids->Src.Len(), 10);
  EXPECT_EQ(ids->BytesParsed, big.size());
  // The routing reader keeps the 20-byte limit that the arbitrary-length one does not have.
  EXPECT_FALSE(ParseConnectionID(big, 4).ok());
  EXPECT_EQ(ParseArbitraryLenConnectionIDs(Bytes{0xc0, 0, 0, 0, 1, 5, 1}).error().Message(), "EOF");

  EXPECT_EQ(ParseVersion(longPkt)->value, 1u);
  EXPECT_EQ(ParseVersion(Bytes{0xc0, 0, 0}).error().Message(), "EOF");
  EXPECT_TRUE(IsVersionNegotiationPacket(LongHeaderStart(0x80, 0, {}, {})));
  EXPECT_FALSE(IsVersionNegotiationPacket(longPkt));
  EXPECT_TRUE(IsPotentialQUICPacket(0x40));
  EXPECT_FALSE(IsPotentialQUICPacket(0x80));
}

TEST(ShortHeader, ParseAndWrite) {
  // 0x4c is the fixed bit, reserved bit 0x08 and key phase 0x04, with low bits 00 for a 1-byte
  // packet number.
  Bytes b = {0x4c, 1, 2, 3, 4, 0x99};
  ParsedShortHeader h;
  Status st = ParseShortHeader(b, 4, h);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error() == ErrInvalidReservedBits);
  EXPECT_EQ(h.KeyPhase, protocol::KeyPhaseBit::One);
  EXPECT_EQ(h.PacketNumberLen, 1);
  EXPECT_EQ(h.PacketNumber, 0x99);
  // 1 first byte + 4 ID bytes + 1 packet number byte, filled in despite the reserved-bit error.
  EXPECT_EQ(h.Len, 6u);
  EXPECT_EQ(ParseShortHeader(Bytes{0xc0}, 4, h).error().Message(), "not a short header packet");
  EXPECT_EQ(ParseShortHeader(Bytes{0x00}, 4, h).error().Message(), "not a QUIC packet");
  // The low bits 01 ask for a 2-byte packet number, so 7 bytes are needed and 6 are given.
  EXPECT_EQ(ParseShortHeader(Bytes{0x41, 1, 2, 3, 4, 5}, 4, h).error().Message(), "EOF");

  const uint8_t d[] = {0xde, 0xad};
  auto dest = protocol::ParseConnectionID(d);
  Bytes out;
  ASSERT_TRUE(AppendShortHeader(out, dest, 0x1234, 2, protocol::KeyPhaseBit::One).ok());
  // 0x45 is the fixed bit 0x40, key phase 0x04 and 01 for two packet number bytes.
  EXPECT_EQ(out, (Bytes{0x45, 0xde, 0xad, 0x12, 0x34}));
  EXPECT_EQ(ShortHeaderLen(dest, 2), 5);
  ASSERT_TRUE(ParseShortHeader(out, 2, h).ok());
  EXPECT_EQ(h.PacketNumber, 0x1234);

  Bytes pn;
  ASSERT_TRUE(appendPacketNumber(pn, 0xabcdef, 3).ok());
  EXPECT_EQ(pn, (Bytes{0xab, 0xcd, 0xef}));
  EXPECT_EQ(appendPacketNumber(pn, 1, 5).error().Message(), "invalid packet number length: 5");
  EXPECT_EQ(readPacketNumber(pn, 0).error().Message(), "invalid packet number length: 0");
}

TEST(VersionNegotiation, ParseErrorsAndList) {
  // Builds a version 0 packet with two short IDs, so that only the version list differs between
  // cases.
  auto vn = [](Bytes versions) {
    Bytes b = LongHeaderStart(0x80, 0, {1, 2}, {3});
    b.insert(b.end(), versions.begin(), versions.end());
    return b;
  };
  // Ends after the version field, before either ID length.
  EXPECT_EQ(ParseVersionNegotiationPacket(Bytes{0x80, 0, 0, 0, 0}).error().Message(), "EOF");
  EXPECT_EQ(ParseVersionNegotiationPacket(vn({})).error().Message(),
            "Version Negotiation packet has empty version list");
  // Six bytes are one version and a half; the list must be a multiple of 4.
  EXPECT_EQ(ParseVersionNegotiationPacket(vn({0, 0, 0, 1, 0, 0})).error().Message(),
            "Version Negotiation packet has a version list with an invalid length");
  auto p = ParseVersionNegotiationPacket(vn({0, 0, 0, 1, 0x0a, 0x0a, 0x0a, 0x0a}));
  ASSERT_TRUE(p.ok());
  // The reserved-pattern version 0x0a0a0a0a stays in the parsed list, in its original order.
  EXPECT_EQ(p->Versions, (std::vector<Version>{Version1, Version(0x0a0a0a0a)}));
}

TEST(VersionNegotiation, ComposeAndParseBack) {
  const Bytes d = {1, 2, 3, 4, 5, 6, 7, 8};
  protocol::ArbitraryLenConnectionID dest(d), src;
  const Version list[] = {Version1};
  Bytes b = ComposeVersionNegotiation(dest, src, list);
  // 1 + 4 + 1 + 8 + 1 + 0 = 15 header bytes leave 8 for the list: two versions, although one was
  // passed in.
  ASSERT_EQ(b.size(), 23u);
  EXPECT_GE(b[0], 0xc0);
  EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 5), Bytes(4, 0));
  EXPECT_EQ(b[5], 8);
  // The source ID length sits at 6 + 8 = 14 and is 0, since src is empty.
  EXPECT_EQ(b[14], 0);
  EXPECT_TRUE(IsVersionNegotiationPacket(b));
  auto p = ParseVersionNegotiationPacket(b);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Dest, dest);
  EXPECT_EQ(p->Src, src);
  ASSERT_EQ(p->Versions.size(), 2u);
  // Counts instead of comparing positions, so the test does not depend on where the extra version
  // is placed.
  int reserved = 0, v1 = 0;
  for (Version v : p->Versions) {
    if (v == Version1) ++v1;
    // A reserved version has the low half of each byte equal to a, whatever the high halves are:
    // 0x1a2a3a4a matches.
    if ((v.value & 0x0f0f0f0f) == 0x0a0a0a0a) ++reserved;
  }
  EXPECT_EQ(v1, 1);
  EXPECT_EQ(reserved, 1);
}

}  // namespace
}  // namespace quic::wire
