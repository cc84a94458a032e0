/*
 * Checks a parser that splits a byte stream into packets, where a two-byte little-endian length
 * precedes the bytes of a packet. Helpers build encoded frames and feed them to a fresh parser in
 * pieces of a chosen size, so the same expected packets can be compared across different read
 * boundaries. The cases cover byte order, skipping an oversize frame, resumption in mid-frame, and
 * the interface that hands out space to read into.
 */
#include "internal/controller/controlPlane/controlPlane/frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantle::controlplane {
namespace {

using Bytes = std::vector<uint8_t>;

// One parser serves the whole input, so a half-read frame carries over from piece to piece. The
// piece size must not be 0, or the offset would never advance.
std::vector<Bytes> parseAll(const Bytes& in, std::size_t piece) {
  FrameParser p;
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < in.size(); off += piece) {
    const std::size_t n = std::min(piece, in.size() - off);
    p.Feed(std::span<const uint8_t>(in).subspan(off, n),
           [&](std::span<const uint8_t> pkt) { out.emplace_back(pkt.begin(), pkt.end()); });
  }
  return out;
}

Bytes frame(std::size_t n, uint8_t fill) {
  const auto len = EncodeFrameLength(n);
  Bytes out(len.begin(), len.end());
  out.insert(out.end(), n, fill);
  return out;
}

TEST(FramesTest, LengthIsLittleEndian) {
  EXPECT_EQ(EncodeFrameLength(60), (std::array<uint8_t, 2>{0x3C, 0x00}));
  EXPECT_EQ(EncodeFrameLength(1280), (std::array<uint8_t, 2>{0x00, 0x05}));
  // "05 00" announces 5 bytes, "00 05" 1280.
  Bytes five{0x05, 0x00, 1, 2, 3, 4, 5};
  EXPECT_EQ(parseAll(five, 64), (std::vector<Bytes>{{1, 2, 3, 4, 5}}));
  Bytes big = frame(1280, 7);
  ASSERT_EQ(big[0], 0x00);
  ASSERT_EQ(big[1], 0x05);
  auto got = parseAll(big, 4096);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 1280u);
}

TEST(FramesTest, OversizeFrameSkippedNextDelivered) {
  // "14 05" = 1300 bytes: skipped whole, the stream goes on.
  Bytes in{0x14, 0x05};
  in.insert(in.end(), 1300, 0xEE);
  auto next = frame(3, 9);
  in.insert(in.end(), next.begin(), next.end());
  for (std::size_t piece : {1u, 2u, 7u, 1000u, 5000u}) {
    FrameParser p;
    std::vector<Bytes> out;
    p.Feed(in, [&](std::span<const uint8_t> pkt) { out.emplace_back(pkt.begin(), pkt.end()); });
    EXPECT_EQ(out, (std::vector<Bytes>{{9, 9, 9}})) << piece;
    EXPECT_EQ(p.Skipped(), 1u);
    EXPECT_EQ(parseAll(in, piece), (std::vector<Bytes>{{9, 9, 9}})) << piece;
  }
}

TEST(FramesTest, ResumesAcrossReadsAndRoundTrips) {
  // A stream of frames of many sizes (0 included), read in pieces of every small size:
  // a length split over two reads is still one length.
  Bytes in;
  std::vector<Bytes> want;
  for (std::size_t n : {0u, 1u, 2u, 60u, 255u, 256u, 1279u, 1280u}) {
    // The cast keeps the low byte, so sizes 255 and 1279 fill with 0xFF, 256 and 1280 with 0. Size
    // 0 must still yield an empty packet.
    auto f = frame(n, static_cast<uint8_t>(n));
    in.insert(in.end(), f.begin(), f.end());
    want.emplace_back(n, static_cast<uint8_t>(n));
  }
  for (std::size_t piece = 1; piece <= 5; ++piece) EXPECT_EQ(parseAll(in, piece), want) << piece;
  EXPECT_EQ(parseAll(in, in.size()), want);
}

TEST(FramesTest, NextIsWhereTheStreamReadGoes) {
  // Next asks for what is still needed: 2 length bytes, then 1, then 3 payload bytes, then 1.
  // Advance yields the packet with the last byte.
  FrameParser p;
  auto d = p.Next();
  ASSERT_EQ(d.size(), 2u);
  d[0] = 0x03;
  EXPECT_FALSE(p.Advance(1));
  d = p.Next();
  ASSERT_EQ(d.size(), 1u);
  d[0] = 0x00;
  EXPECT_FALSE(p.Advance(1));
  d = p.Next();
  ASSERT_EQ(d.size(), 3u);
  d[0] = 'a';
  d[1] = 'b';
  EXPECT_FALSE(p.Advance(2));
  d = p.Next();
  ASSERT_EQ(d.size(), 1u);
  d[0] = 'c';
  auto pkt = p.Advance(1);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(std::string(pkt->begin(), pkt->end()), "abc");
}

}  // namespace
}  // namespace vantle::controlplane
