// QUIC packet headers: the invariant long header (RFC 8999), the packet types of
// versions 1 and 2 (RFC 9000 17.2, RFC 9369), the splitting of a datagram into
// coalesced packets, the destination connection ID for routing, the header after
// header protection was removed, the short header (RFC 9000 17.3), and truncated
// packet numbers.
//
// Parsing works in place on the datagram: ParsePacket returns views of this packet's
// bytes and of the rest; only tokens are copied. Nothing reads beyond the input and
// connection IDs above 20 bytes are refused before any copy. All functions are
// stateless and safe from any thread; records are plain values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic::utils {
class Logger;
}

namespace quic::wire {

// "unsupported version": returned by ParsePacket together with the header.
extern const vantle::util::Error& ErrUnsupportedVersion;
// "invalid reserved bits": returned together with a complete header.
extern const vantle::util::Error& ErrInvalidReservedBits;

class ExtendedHeader;

// The part of a long header readable before header protection is removed.
class Header {
 public:
  protocol::PacketType Type{};  // not set (0) for Version Negotiation and unsupported versions
  protocol::Version Version;
  protocol::ConnectionID SrcConnectionID;
  protocol::ConnectionID DestConnectionID;
  // The Length field: the bytes after it (packet number and protected payload).
  protocol::ByteCount Length = 0;
  // Token of an Initial, or the Retry token of a Retry packet (a copy).
  std::vector<uint8_t> Token;

  // Bytes from the first byte through the Length field; a Retry's whole packet.
  protocol::ByteCount ParsedLen() const { return parsedLen_; }
  // The text name of Type.
  std::string PacketType() const { return protocol::String(Type); }
  // The first byte as received (still protected).
  uint8_t TypeByte() const { return typeByte_; }

  // Completes the header from the packet with header protection removed: packet
  // number length and packet number. With a reserved bit set, out is complete and
  // ErrInvalidReservedBits is returned (the caller reports it after decrypting).
  vantle::util::Status ParseExtended(std::span<const uint8_t> packet, ExtendedHeader& out) const;

 private:
  friend vantle::util::Status ParsePacket(std::span<const uint8_t>, Header&, std::span<const uint8_t>&,
                                          std::span<const uint8_t>&);
  friend vantle::util::Status ParseLongHeader(std::span<const uint8_t>, Header&);
  uint8_t typeByte_ = 0;
  protocol::ByteCount parsedLen_ = 0;
};

// A long header with header protection removed.
class ExtendedHeader : public Header {
 public:
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseBit::Undefined;
  protocol::PacketNumberLen PacketNumberLen = 0;
  // The truncated packet number as read, or the full one to write.
  protocol::PacketNumber PacketNumber = 0;

  // The header's ParsedLen plus the packet number.
  protocol::ByteCount ParsedLen() const { return extParsedLen_; }
  uint8_t TypeByte() const { return extTypeByte_; }

  // The bytes Append writes: 1 + 4 + 1 + dest + 1 + src + pn length + 2 (Length is
  // always written in 2 bytes), plus the token and its length for an Initial.
  protocol::ByteCount GetLength(protocol::Version v) const;
  // Writes the long header (Length must already hold packet number + payload + AEAD
  // tag). Type bits follow v (version 2 has its own). A Retry ends after its token.
  // Errors: "invalid connection ID length: %d bytes", a Length above 16383, an
  // invalid packet-number length or packet type.
  vantle::util::Status Append(std::vector<uint8_t>& b, protocol::Version v) const;
  // One debug line describing the header (the caller checks the level first).
  void Log(const utils::Logger& logger) const;

 private:
  friend class Header;
  uint8_t extTypeByte_ = 0;
  protocol::ByteCount extParsedLen_ = 0;
};

bool IsLongHeaderPacket(uint8_t firstByte);
// Fixed bit set. A datagram is QUIC when this or IsLongHeaderPacket holds.
bool IsPotentialQUICPacket(uint8_t firstByte);
bool IsVersionNegotiationPacket(std::span<const uint8_t> b);
// Version 1 with type bits 01, or version 2 with type bits 10.
bool Is0RTTPacket(std::span<const uint8_t> b);
// Bytes 1..4; "EOF" with fewer than 5 bytes.
vantle::util::Result<protocol::Version> ParseVersion(std::span<const uint8_t> b);
// The destination connection ID, for routing before decryption; shortHeaderConnIDLen is
// the ID length of short headers.
vantle::util::Result<protocol::ConnectionID> ParseConnectionID(std::span<const uint8_t> b, int shortHeaderConnIDLen);

struct ArbitraryLenConnectionIDs {
  size_t BytesParsed = 0;
  protocol::ArbitraryLenConnectionID Dest;
  protocol::ArbitraryLenConnectionID Src;
};
// Both IDs of a long header of any version, by the invariant layout alone (up to 255
// bytes each).
vantle::util::Result<ArbitraryLenConnectionIDs> ParseArbitraryLenConnectionIDs(std::span<const uint8_t> b);

// Reads the long header at the start of data. On success hdr is set and packet/rest
// view this packet and the remaining coalesced packets. On ErrUnsupportedVersion hdr
// holds the version and both IDs (to answer with Version Negotiation).
vantle::util::Status ParsePacket(std::span<const uint8_t> data, Header& hdr, std::span<const uint8_t>& packet,
                                 std::span<const uint8_t>& rest);

struct ParsedShortHeader {
  size_t Len = 0;  // 1 + ID length + packet-number length
  protocol::PacketNumber PacketNumber = 0;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseBit::Undefined;
};
// A short header with header protection removed. With a reserved bit set, out is
// complete and ErrInvalidReservedBits is returned.
vantle::util::Status ParseShortHeader(std::span<const uint8_t> b, int connIDLen, ParsedShortHeader& out);
vantle::util::Status AppendShortHeader(std::vector<uint8_t>& b, const protocol::ConnectionID& dest,
                                       protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
                                       protocol::KeyPhaseBit kp);
inline protocol::ByteCount ShortHeaderLen(const protocol::ConnectionID& dest, protocol::PacketNumberLen pnLen) {
  return 1 + dest.Len() + pnLen;
}
// One debug line for a short header.
void LogShortHeader(const utils::Logger& logger, const protocol::ConnectionID& dest, protocol::PacketNumber pn,
                    protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp);

// The low pnLen (1..4) bytes of pn, most significant first; "invalid packet number
// length: %d" otherwise.
vantle::util::Status appendPacketNumber(std::vector<uint8_t>& b, protocol::PacketNumber pn,
                                        protocol::PacketNumberLen pnLen);
vantle::util::Result<protocol::PacketNumber> readPacketNumber(std::span<const uint8_t> b,
                                                              protocol::PacketNumberLen pnLen);

}  // namespace quic::wire
