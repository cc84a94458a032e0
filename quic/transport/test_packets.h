// Test helpers: client datagrams built by hand (Initials protected with the real
// Initial keys, 0-RTT and short-header packets with junk payloads), and the reading of
// a server's protected Initial reply.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/header.h"
#include "quic/packing/packet_unpacker.h"

namespace quic::testing {

inline protocol::ConnectionID CID(std::initializer_list<uint8_t> b) {
  return protocol::ParseConnectionID(std::vector<uint8_t>(b));
}

struct initialSpec {
  protocol::Version version = protocol::Version1;
  protocol::ConnectionID dest = CID({1, 2, 3, 4, 5, 6, 7, 8});
  protocol::ConnectionID src = CID({9, 9, 9, 9});
  std::vector<uint8_t> token;
  protocol::PacketNumber pn = 0;
  size_t datagramSize = 1200;  // padded to this many bytes
};

// A client Initial holding a PING and PADDING, sealed with the client's Initial keys.
inline std::vector<uint8_t> ClientInitial(const initialSpec& s) {
  auto aead = handshake::NewInitialAEAD(s.dest, protocol::Perspective::Client, s.version);
  wire::ExtendedHeader h;
  h.Type = protocol::PacketType::Initial;
  h.Version = s.version;
  h.DestConnectionID = s.dest;
  h.SrcConnectionID = s.src;
  h.Token = s.token;
  h.PacketNumber = s.pn;
  h.PacketNumberLen = 4;
  const size_t hdrLen = static_cast<size_t>(h.GetLength(s.version));
  const size_t overhead = aead.Sealer->Overhead();
  const size_t payloadLen = s.datagramSize > hdrLen + overhead + 1 ? s.datagramSize - hdrLen - overhead : 1;
  h.Length = static_cast<protocol::ByteCount>(4 + payloadLen + overhead);
  std::vector<uint8_t> b;
  EXPECT_TRUE(h.Append(b, s.version).ok());
  const size_t start = b.size();
  b.push_back(0x01);  // PING, then PADDING
  b.resize(start + payloadLen + overhead, 0);
  std::span<uint8_t> all(b);
  aead.Sealer->Seal(all.subspan(start), all.subspan(start, payloadLen), s.pn, all.first(start));
  aead.Sealer->EncryptHeader(all.subspan(start, 16), &b[0], all.subspan(start - 4, 4));
  return b;
}

// A long-header datagram of the given version and first byte with junk after the IDs.
inline std::vector<uint8_t> LongHeaderDatagram(uint8_t first, uint32_t version, const protocol::ConnectionID& dest,
                                               const protocol::ConnectionID& src, size_t size) {
  std::vector<uint8_t> b = {first, static_cast<uint8_t>(version >> 24), static_cast<uint8_t>(version >> 16),
                            static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
  b.push_back(static_cast<uint8_t>(dest.Len()));
  b.insert(b.end(), dest.Bytes().begin(), dest.Bytes().end());
  b.push_back(static_cast<uint8_t>(src.Len()));
  b.insert(b.end(), src.Bytes().begin(), src.Bytes().end());
  b.resize(std::max(size, b.size()), 0x5a);
  return b;
}

// A 0-RTT packet (version 1 type bits 01) for dest with a Length covering the rest.
inline std::vector<uint8_t> ZeroRTTDatagram(const protocol::ConnectionID& dest, const protocol::ConnectionID& src,
                                            uint8_t marker, size_t size = 100) {
  auto b = LongHeaderDatagram(0xd3, protocol::Version1.value, dest, src, 0);
  const size_t rest = size - b.size() - 2;
  b.push_back(static_cast<uint8_t>(0x40 | (rest >> 8)));
  b.push_back(static_cast<uint8_t>(rest));
  b.resize(size, marker);
  return b;
}

// A short-header datagram with the fixed bit, dest and junk.
inline std::vector<uint8_t> ShortHeaderDatagram(const protocol::ConnectionID& dest, size_t size, uint8_t fill = 0x33) {
  std::vector<uint8_t> b = {0x40};
  b.insert(b.end(), dest.Bytes().begin(), dest.Bytes().end());
  b.resize(std::max(size, b.size()), fill);
  return b;
}

// The CONNECTION_CLOSE inside a server's Initial reply to a client whose first
// destination ID was origDest; nullopt when it does not open or holds something else.
inline std::optional<wire::ConnectionCloseFrame> ReadInitialClose(std::span<const uint8_t> datagram,
                                                                  const protocol::ConnectionID& origDest) {
  wire::Header hdr;
  std::span<const uint8_t> packet, rest;
  if (!wire::ParsePacket(datagram, hdr, packet, rest).ok() || hdr.Type != protocol::PacketType::Initial) {
    return std::nullopt;
  }
  auto aead = handshake::NewInitialAEAD(origDest, protocol::Perspective::Client, hdr.Version);
  std::vector<uint8_t> b(packet.begin(), packet.end());
  wire::ExtendedHeader ext;
  if (!unpackLongHeader(*aead.Opener, hdr, b, ext).ok()) return std::nullopt;
  std::span<uint8_t> all(b);
  auto ct = all.subspan(static_cast<size_t>(ext.ParsedLen()));
  auto pt = aead.Opener->Open(ct, ct, ext.PacketNumber, all.first(static_cast<size_t>(ext.ParsedLen())));
  if (!pt.ok()) return std::nullopt;
  wire::FrameParser parser(false);
  wire::Frame f;
  auto n = parser.ParseNext(*pt, protocol::EncryptionLevel::Initial, hdr.Version, f);
  if (!n.ok()) return std::nullopt;
  if (auto* cc = std::get_if<wire::ConnectionCloseFrame>(&f)) return *cc;
  return std::nullopt;
}

}  // namespace quic::testing
