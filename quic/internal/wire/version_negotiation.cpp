/*
 * Covers both directions of one layout. The parser takes the two connection IDs off the front
 * through the header code, then reads the rest as big-endian 32-bit versions. The composer writes
 * that layout from the first byte on. Malformed input comes back as an error, not as a partly
 * filled packet.
 */
#include "quic/internal/wire/version_negotiation.h"

#include "quic/internal/wire/header.h"
#include "util/random.h"

namespace quic::wire {

vantle::util::Result<VersionNegotiationPacket> ParseVersionNegotiationPacket(std::span<const uint8_t> b) {
  auto ids = ParseArbitraryLenConnectionIDs(b);
  if (!ids) return ids.error();
  std::span<const uint8_t> list = b.subspan(ids->BytesParsed);
  if (list.empty()) return vantle::util::Error::New("Version Negotiation packet has empty version list");
  // Each version takes four bytes. A 10-byte list would pass the loop condition at i = 8 and read
  // list[11], past the end.
  if (list.size() % 4 != 0) {
    return vantle::util::Error::New("Version Negotiation packet has a version list with an invalid length");
  }
  VersionNegotiationPacket p;
  p.Dest = std::move(ids->Dest);
  p.Src = std::move(ids->Src);
  p.Versions.reserve(list.size() / 4);
  for (size_t i = 0; i < list.size(); i += 4) {
    // Widening to uint32_t comes before the shift because a plain byte promotes to int, where 0x80
    // << 24 does not fit.
    p.Versions.emplace_back((uint32_t{list[i]} << 24) | (uint32_t{list[i + 1]} << 16) |
                            (uint32_t{list[i + 2]} << 8) | list[i + 3]);
  }
  return p;
}

std::vector<uint8_t> ComposeVersionNegotiation(const protocol::ArbitraryLenConnectionID& dest,
                                               const protocol::ArbitraryLenConnectionID& src,
                                               std::span<const protocol::Version> versions) {
  const std::vector<protocol::Version> greased = protocol::GetGreasedVersions(versions);
  std::vector<uint8_t> b;
  // Exact final size: two 8-byte IDs and three versions after greasing give 1 + 4 + 1 + 8 + 1 + 8
  // + 12 = 35.
  b.reserve(1 + 4 + 1 + dest.Len() + 1 + src.Len() + 4 * greased.size());
  uint8_t first = 0;
  (void)vantle::util::RandomBytes(std::span<uint8_t>(&first, 1));  // a failure leaves 0
  b.push_back(first | 0xc0);
  b.insert(b.end(), 4, uint8_t{0});
  b.push_back(static_cast<uint8_t>(dest.Len()));
  b.insert(b.end(), dest.Bytes().begin(), dest.Bytes().end());
  b.push_back(static_cast<uint8_t>(src.Len()));
  b.insert(b.end(), src.Bytes().begin(), src.Bytes().end());
  for (protocol::Version v : greased) {
    const uint32_t x = v.value;
    b.push_back(static_cast<uint8_t>(x >> 24));
    b.push_back(static_cast<uint8_t>(x >> 16));
    b.push_back(static_cast<uint8_t>(x >> 8));
    b.push_back(static_cast<uint8_t>(x));
  }
  return b;
}

}  // namespace quic::wire
