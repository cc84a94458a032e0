/*
 * Turns QUIC packet headers into records and back. ParsePacket runs ParseLongHeader, which fills a
 * Header and notes how many bytes it used, then cuts the datagram Length bytes after that point.
 * Once header protection is gone, Header::ParseExtended reads the packet number that starts
 * exactly there. ExtendedHeader::Append and AppendShortHeader are the writing side, and both
 * header forms share one packet number encoding. ParseConnectionID and
 * ParseArbitraryLenConnectionIDs look only at fixed offsets, so they also work for versions that
 * ParsePacket refuses.
 */
#include "quic/internal/wire/header.h"

#include <fmt/format.h>

#include <cstring>

#include "quic/internal/wire/cursor.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::PacketType;
using protocol::Version;
using quicvarint::ErrEOF;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrUnsupportedVersion = Error::Sentinel("unsupported version");
const Error& ErrInvalidReservedBits = Error::Sentinel("invalid reserved bits");

namespace {

const Error& ErrInvalidConnIDLen() {
  static const Error& e = Error::Sentinel("invalid Connection ID length");
  return e;
}
const Error& ErrNotQUIC() {
  static const Error& e = Error::Sentinel("not a QUIC packet");
  return e;
}

// Reads four bytes, most significant first, without a bounds check: callers make sure they are
// there. The casts come before the shifts because a promoted int could not hold a top byte of 0x80
// or more shifted by 24.
uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Type bits (0..3) by packet type and version.
PacketType TypeFromBits(uint8_t bits, Version v) {
  // Version 2 moves every type up by one, with Retry wrapping round to 0. First byte 0xd1 has type
  // bits 01, which is ZeroRTT in version 1 but Initial in version 2.
  static constexpr PacketType kV1[] = {PacketType::Initial, PacketType::ZeroRTT, PacketType::Handshake,
                                       PacketType::Retry};
  static constexpr PacketType kV2[] = {PacketType::Retry, PacketType::Initial, PacketType::ZeroRTT,
                                       PacketType::Handshake};
  return v == protocol::Version2 ? kV2[bits & 3] : kV1[bits & 3];
}

// The inverse of TypeFromBits, so the two must change together. A value outside the four
// long-header types gives -1, which Append turns into an error.
int BitsFromType(PacketType t, Version v) {
  const bool v2 = v == protocol::Version2;
  switch (t) {
    case PacketType::Initial: return v2 ? 0b01 : 0b00;
    case PacketType::ZeroRTT: return v2 ? 0b10 : 0b01;
    case PacketType::Handshake: return v2 ? 0b11 : 0b10;
    case PacketType::Retry: return v2 ? 0b00 : 0b11;
  }
  return -1;
}

}  // namespace

// Reads the long header at the start of b into hdr (steps of the long-header reader).
Status ParseLongHeader(std::span<const uint8_t> b, Header& hdr) {
  detail::Cursor c(b);
  hdr = Header();
  if (!c.Byte(hdr.typeByte_)) return ErrEOF;
  // Records how far the cursor got on failure as well as success, so parsedLen_ is also meaningful
  // for an unsupported version, where it ends after the source connection ID.
  auto done = [&](Error e) -> Status {
    hdr.parsedLen_ = static_cast<ByteCount>(c.pos);
    return e;
  };
  // Four version bytes plus the destination ID length. This one check keeps both the direct
  // ReadU32 and the unchecked c.Byte(dlen) below in bounds.
  if (c.Remaining() < 5) return done(ErrEOF);
  hdr.Version = Version(ReadU32(c.b.data() + c.pos));
  c.pos += 4;
  // Version 0 marks Version Negotiation, which is exempt from the fixed-bit rule.
  if (hdr.Version.value != 0 && (hdr.typeByte_ & 0x40) == 0) return done(ErrNotQUIC());
  uint8_t dlen = 0, slen = 0;
  c.Byte(dlen);
  // The limit is tested before the bytes are taken, so an ID length of 21 reports a bad length
  // even when the packet is also cut short.
  if (dlen > protocol::kMaxConnIDLen) return done(ErrInvalidConnIDLen());
  std::span<const uint8_t> dest, src;
  if (!c.Take(dlen, dest) || !c.Byte(slen)) return done(ErrEOF);
  if (slen > protocol::kMaxConnIDLen) return done(ErrInvalidConnIDLen());
  if (!c.Take(slen, src)) return done(ErrEOF);
  // Both IDs are stored before the version is judged, because a reply to an unsupported version
  // needs them.
  hdr.DestConnectionID = protocol::ParseConnectionID(dest);
  hdr.SrcConnectionID = protocol::ParseConnectionID(src);
  if (hdr.Version.value == 0) return done(Error());  // Version Negotiation
  if (!protocol::IsSupportedVersion(protocol::SupportedVersions(), hdr.Version)) {
    return done(ErrUnsupportedVersion);
  }
  // The type bits mean different things in each version, so they are decoded only after the
  // version is known to be supported.
  hdr.Type = TypeFromBits((hdr.typeByte_ >> 4) & 0x3, hdr.Version);

  if (hdr.Type == PacketType::Retry) {
    // A Retry has no token length: the token is what remains before the 16-byte integrity tag. The
    // arithmetic is signed so that fewer than 16 bytes gives a negative number rather than a huge
    // one. With 17 bytes left the token is 1 byte; with 16 it would be empty, which is refused.
    const ptrdiff_t tokenLen = static_cast<ptrdiff_t>(c.Remaining()) - 16;
    if (tokenLen <= 0) return done(ErrEOF);
    std::span<const uint8_t> tok;
    c.Take(static_cast<size_t>(tokenLen), tok);
    hdr.Token.assign(tok.begin(), tok.end());
    c.pos = b.size();  // the whole packet
    return done(Error());
  }
  uint64_t v = 0;
  if (hdr.Type == PacketType::Initial) {
    const int n = c.VarintStatus(v);
    // Zero means there was no byte to read, a negative status that the varint itself was cut off.
    if (n <= 0) return done(n == 0 ? ErrEOF : quicvarint::ErrUnexpectedEOF);
    std::span<const uint8_t> tok;
    // Compares in 64 bits before narrowing to size_t, so a huge token length cannot shrink into a
    // plausible one.
    if (v > c.Remaining() || !c.Take(static_cast<size_t>(v), tok)) return done(ErrEOF);
    hdr.Token.assign(tok.begin(), tok.end());
  }
  const int n = c.VarintStatus(v);
  if (n <= 0) return done(n == 0 ? ErrEOF : quicvarint::ErrUnexpectedEOF);
  // Length is stored as read; ParsePacket compares it with the bytes that are present.
  hdr.Length = static_cast<ByteCount>(v);
  return done(Error());
}

Status ParsePacket(std::span<const uint8_t> data, Header& hdr, std::span<const uint8_t>& packet,
                   std::span<const uint8_t>& rest) {
  static const Error& kNotLong = Error::Sentinel("not a long header packet");
  if (data.empty() || !IsLongHeaderPacket(data[0])) return kNotLong;
  Status st = ParseLongHeader(data, hdr);
  if (!st.ok()) {
    // An unsupported version keeps its header for the caller's reply; other failures leave an
    // empty one.
    if (!(st.error() == ErrUnsupportedVersion)) hdr = Header();
    return st;
  }
  // Neither kind carries a Length field, so nothing can follow it in the datagram and it takes all
  // the bytes.
  if (hdr.Type == PacketType::Retry || hdr.Version.value == 0) {
    packet = data;
    rest = {};
    return {};
  }
  const auto after = static_cast<uint64_t>(data.size()) - static_cast<uint64_t>(hdr.parsedLen_);
  // Must come before the split, since first(end) and subspan(end) require end to lie within data.
  // With 90 bytes after the header and a Length of 100, packet and rest stay untouched.
  if (after < static_cast<uint64_t>(hdr.Length)) {
    return Errorf("packet length ({} bytes) is smaller than the expected length ({} bytes)", after, hdr.Length);
  }
  const size_t end = static_cast<size_t>(hdr.parsedLen_ + hdr.Length);
  packet = data.first(end);
  rest = data.subspan(end);
  return {};
}

Status Header::ParseExtended(std::span<const uint8_t> packet, ExtendedHeader& out) const {
  // out is reset before *this is copied into it, so the two must be different objects.
  out = ExtendedHeader();
  static_cast<Header&>(out) = *this;
  if (packet.empty()) return ErrEOF;
  out.extTypeByte_ = packet[0];
  // The low two bits hold the length minus one: 01 means a 2-byte packet number.
  out.PacketNumberLen = static_cast<protocol::PacketNumberLen>((packet[0] & 0x03) + 1);
  if (static_cast<ByteCount>(packet.size()) < parsedLen_ + out.PacketNumberLen) {
    out = ExtendedHeader();
    return ErrEOF;
  }
  // The size check above and a length of 1 to 4 by construction mean this read succeeds, so the
  // result is used directly.
  auto pn = readPacketNumber(packet.subspan(static_cast<size_t>(parsedLen_)), out.PacketNumberLen);
  out.PacketNumber = *pn;
  out.extParsedLen_ = parsedLen_ + out.PacketNumberLen;
  // Tested last so that out is already complete when this error is returned.
  if (packet[0] & 0x0c) return ErrInvalidReservedBits;
  return {};
}

ByteCount ExtendedHeader::GetLength(protocol::Version) const {
  // An Initial with 8- and 3-byte IDs, a 2-byte packet number and a 2-byte token takes
  // 1+4+1+8+1+3+2+2 = 22 bytes, plus 1+2 for the token: 25.
  ByteCount l = 1 + 4 + 1 + DestConnectionID.Len() + 1 + SrcConnectionID.Len() + PacketNumberLen + 2;
  if (Type == PacketType::Initial) {
    l += quicvarint::Len(Token.size()) + static_cast<ByteCount>(Token.size());
  }
  return l;
}

// Every check runs before the first byte is pushed, so a refused header leaves b as it was.
Status ExtendedHeader::Append(std::vector<uint8_t>& b, protocol::Version v) const {
  if (DestConnectionID.Len() > protocol::kMaxConnIDLen) {
    return Errorf("invalid connection ID length: {} bytes", DestConnectionID.Len());
  }
  if (SrcConnectionID.Len() > protocol::kMaxConnIDLen) {
    return Errorf("invalid connection ID length: {} bytes", SrcConnectionID.Len());
  }
  const int bits = BitsFromType(Type, v);
  if (bits < 0) return Errorf("invalid packet type: {}", static_cast<int>(Type));
  const bool retry = Type == PacketType::Retry;
  if (!retry) {
    if (PacketNumberLen < 1 || PacketNumberLen > 4) {
      return Errorf("invalid packet number length: {}", PacketNumberLen);
    }
    // Two varint bytes carry 14 bits, hence the limit.
    if (Length < 0 || static_cast<uint64_t>(Length) > quicvarint::kMax2Bytes) {
      return Errorf("invalid length: {} (at most 16383)", Length);
    }
  }
  // 0xc0 sets the long-header and fixed bits. A version 2 Handshake with a 2-byte packet number
  // gives 0xc0 | 0x30 | 0x01 = 0xf1.
  uint8_t first = static_cast<uint8_t>(0xc0 | (bits << 4));
  if (!retry) first |= static_cast<uint8_t>(PacketNumberLen - 1);
  b.push_back(first);
  // The version field comes from the Version member while the type bits follow v, so the two must
  // agree for the packet to read back as the same type.
  const uint32_t ver = Version.value;
  const uint8_t vb[4] = {static_cast<uint8_t>(ver >> 24), static_cast<uint8_t>(ver >> 16),
                         static_cast<uint8_t>(ver >> 8), static_cast<uint8_t>(ver)};
  b.insert(b.end(), vb, vb + 4);
  b.push_back(static_cast<uint8_t>(DestConnectionID.Len()));
  b.insert(b.end(), DestConnectionID.Bytes().begin(), DestConnectionID.Bytes().end());
  b.push_back(static_cast<uint8_t>(SrcConnectionID.Len()));
  b.insert(b.end(), SrcConnectionID.Bytes().begin(), SrcConnectionID.Bytes().end());
  if (retry) {
    b.insert(b.end(), Token.begin(), Token.end());
    return {};
  }
  if (Type == PacketType::Initial) {
    quicvarint::Append(b, Token.size());
    b.insert(b.end(), Token.begin(), Token.end());
  }
  // The width is fixed at 2 even for small values, which GetLength counts on: 100 is written as
  // 0x40 0x64.
  quicvarint::AppendWithLen(b, static_cast<uint64_t>(Length), 2);
  return appendPacketNumber(b, PacketNumber, PacketNumberLen);
}

bool IsLongHeaderPacket(uint8_t firstByte) { return firstByte & 0x80; }
bool IsPotentialQUICPacket(uint8_t firstByte) { return firstByte & 0x40; }

bool IsVersionNegotiationPacket(std::span<const uint8_t> b) {
  return b.size() >= 5 && IsLongHeaderPacket(b[0]) && ReadU32(b.data() + 1) == 0;
}

bool Is0RTTPacket(std::span<const uint8_t> b) {
  if (b.size() < 5 || !IsLongHeaderPacket(b[0])) return false;
  const Version v(ReadU32(b.data() + 1));
  const uint8_t bits = (b[0] >> 4) & 0x3;
  if (v == protocol::Version1) return bits == 0b01;
  if (v == protocol::Version2) return bits == 0b10;
  return false;
}

Result<Version> ParseVersion(std::span<const uint8_t> b) {
  if (b.size() < 5) return ErrEOF;
  return Version(ReadU32(b.data() + 1));
}

Result<protocol::ConnectionID> ParseConnectionID(std::span<const uint8_t> b, int shortHeaderConnIDLen) {
  if (b.empty()) return ErrEOF;
  if (!IsLongHeaderPacket(b[0])) {
    // A short header does not carry its ID length, so the caller has to supply it. The range test
    // comes first, which keeps 1 + shortHeaderConnIDLen positive for the cast.
    if (shortHeaderConnIDLen < 0 || shortHeaderConnIDLen > protocol::kMaxConnIDLen ||
        b.size() < static_cast<size_t>(1 + shortHeaderConnIDLen)) {
      return ErrEOF;
    }
    return protocol::ParseConnectionID(b.subspan(1, static_cast<size_t>(shortHeaderConnIDLen)));
  }
  if (b.size() < 6) return ErrEOF;
  const uint8_t l = b[5];
  if (l > protocol::kMaxConnIDLen) return ErrInvalidConnIDLen();
  if (b.size() < 6u + l) return ErrEOF;
  return protocol::ParseConnectionID(b.subspan(6, l));
}

Result<ArbitraryLenConnectionIDs> ParseArbitraryLenConnectionIDs(std::span<const uint8_t> b) {
  if (b.size() < 6) return ErrEOF;
  const size_t dlen = b[5];
  // Each length byte is proved present before it is read: offset 5 for the destination, then 6 +
  // dlen for the source.
  if (b.size() < 6 + dlen + 1) return ErrEOF;
  const size_t slen = b[6 + dlen];
  if (b.size() < 7 + dlen + slen) return ErrEOF;
  ArbitraryLenConnectionIDs out;
  out.BytesParsed = 7 + dlen + slen;
  out.Dest = protocol::ArbitraryLenConnectionID(b.subspan(6, dlen));
  out.Src = protocol::ArbitraryLenConnectionID(b.subspan(7 + dlen, slen));
  return out;
}

Status ParseShortHeader(std::span<const uint8_t> b, int connIDLen, ParsedShortHeader& out) {
  static const Error& kNotShort = Error::Sentinel("not a short header packet");
  out = ParsedShortHeader();
  if (b.empty()) return ErrEOF;
  if (b[0] & 0x80) return kNotShort;
  if (!(b[0] & 0x40)) return ErrNotQUIC();
  const auto pnLen = static_cast<protocol::PacketNumberLen>((b[0] & 0x03) + 1);
  // The negative test must precede the cast, which would turn -1 into a huge size.
  if (connIDLen < 0 || b.size() < 1 + static_cast<size_t>(connIDLen) + pnLen) return ErrEOF;
  out.PacketNumberLen = pnLen;
  out.PacketNumber = *readPacketNumber(b.subspan(1 + static_cast<size_t>(connIDLen)), pnLen);
  out.KeyPhase = (b[0] & 0x04) ? protocol::KeyPhaseBit::One : protocol::KeyPhaseBit::Zero;
  out.Len = 1 + static_cast<size_t>(connIDLen) + pnLen;
  if (b[0] & 0x18) return ErrInvalidReservedBits;
  return {};
}

Status AppendShortHeader(std::vector<uint8_t>& b, const protocol::ConnectionID& dest, protocol::PacketNumber pn,
                         protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp) {
  // Checked here as well as in appendPacketNumber, so that a bad length fails before the first
  // byte and ID are written.
  if (pnLen < 1 || pnLen > 4) return Errorf("invalid packet number length: {}", pnLen);
  uint8_t first = static_cast<uint8_t>(0x40 | (pnLen - 1));
  if (kp == protocol::KeyPhaseBit::One) first |= 0x04;
  b.push_back(first);
  b.insert(b.end(), dest.Bytes().begin(), dest.Bytes().end());
  return appendPacketNumber(b, pn, pnLen);
}

Status appendPacketNumber(std::vector<uint8_t>& b, protocol::PacketNumber pn, protocol::PacketNumberLen pnLen) {
  if (pnLen < 1 || pnLen > 4) return Errorf("invalid packet number length: {}", pnLen);
  // Higher bytes are dropped: 0x1234 with length 1 writes only 0x34.
  for (int i = pnLen - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(pn) >> (8 * i)));
  return {};
}

// Returns the truncated number as sent, between 0 and 2^32 - 1; the missing high bits are not
// restored here.
Result<protocol::PacketNumber> readPacketNumber(std::span<const uint8_t> b, protocol::PacketNumberLen pnLen) {
  if (pnLen < 1 || pnLen > 4) return Errorf("invalid packet number length: {}", pnLen);
  if (b.size() < pnLen) return ErrEOF;
  protocol::PacketNumber pn = 0;
  for (int i = 0; i < pnLen; ++i) pn = (pn << 8) | b[static_cast<size_t>(i)];
  return pn;
}

}  // namespace quic::wire
