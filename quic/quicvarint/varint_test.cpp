/*
 * Checks the integer encoding against fixed byte sequences, in memory and through the stream
 * adaptors. The in-memory tests run Append, AppendWithLen, Len and Parse on table cases, and the
 * death tests cover arguments that abort. ChunkReader and VecWriter are plain streams, so
 * NewReader and NewWriter have to wrap them in the byte adaptors.
 */
#include "quic/quicvarint/varint.h"

#include <gtest/gtest.h>

#include <deque>

#include "quic/quicvarint/io.h"

namespace quic::quicvarint {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 9000 Appendix A.1 samples, and the boundaries of every length.
TEST(Varint, EncodesAndDecodesSamplesAndBoundaries) {
  struct Case {
    uint64_t value;
    Bytes wire;
  };
  const Case cases[] = {
      {151288809941952652u, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {15293, {0x7b, 0xbd}},
      {37, {0x25}},
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {Max, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Bytes b = {0xaa};  // appends after existing content
    Append(b, c.value);
    EXPECT_EQ(Bytes(b.begin() + 1, b.end()), c.wire) << c.value;
    EXPECT_EQ(Len(c.value), static_cast<int>(c.wire.size())) << c.value;
    Bytes withTail = c.wire;
    // The extra byte must not change the value or the reported length, as Parse consumes one value
    // and leaves the rest.
    withTail.push_back(0xff);
    auto p = Parse(withTail);
    ASSERT_TRUE(p.ok()) << c.value;
    EXPECT_EQ(p->value, c.value);
    EXPECT_EQ(p->len, static_cast<int>(c.wire.size()));
  }
}

TEST(Varint, ParsesNonMinimalFormsAndReportsShortInput) {
  // The same value 37 in 2, 4 and 8 bytes: the bits after the length prefix are zero up to the
  // last byte, 0x25.
  for (const Bytes& b : {Bytes{0x40, 0x25}, Bytes{0x80, 0x00, 0x00, 0x25},
                         Bytes{0xc0, 0, 0, 0, 0, 0, 0, 0x25}}) {
    auto p = Parse(b);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->value, 37u);
    EXPECT_EQ(p->len, static_cast<int>(b.size()));
  }
  auto empty = Parse({});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error() == ErrEOF);
  EXPECT_EQ(empty.error().Message(), "EOF");
  // 0x40 announces two bytes but only one is there, so Decode returns -1, unlike the 0 it gives
  // for empty input.
  auto cut = Parse(Bytes{0x40});
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error() == ErrUnexpectedEOF);
  EXPECT_EQ(cut.error().Message(), "unexpected EOF");
  auto oneByte = Parse(Bytes{0x25, 0xff});
  ASSERT_TRUE(oneByte.ok());
  EXPECT_EQ(oneByte->len, 1);
}

TEST(Varint, AppendWithLenWritesNonMinimalForms) {
  struct Case {
    uint64_t v;
    int len;
    Bytes wire;
  };
  // The first three cases need padding. In the last two the requested length is already the
  // minimal one, so AppendWithLen hands them to Append.
  const Case cases[] = {
      {5, 2, {0x40, 0x05}},
      {300, 4, {0x80, 0x00, 0x01, 0x2c}},
      {37, 8, {0xc0, 0, 0, 0, 0, 0, 0, 0x25}},
      {16383, 2, {0x7f, 0xff}},
      {7, 1, {0x07}},
  };
  for (const auto& c : cases) {
    Bytes b;
    AppendWithLen(b, c.v, c.len);
    EXPECT_EQ(b, c.wire) << c.v;
    auto p = Parse(b);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->value, c.v);
  }
}

TEST(VarintDeathTest, OutOfRangeValuesAbort) {
  // This style runs each death test in a freshly started process, which does not depend on the
  // state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes b;
  // Max + 1 is 2^62, the smallest value that does not fit. Append prints it in hex from its own
  // check, while Len reports it in decimal through ValueTooLarge.
  EXPECT_DEATH(Append(b, Max + 1), "0x4000000000000000 doesn't fit into 62 bits");
  EXPECT_DEATH((void)Len(Max + 1), "value doesn't fit into 62 bits: 4611686018427387904");
  // 16384 is one above the two-byte limit of 16383, so its minimal length of 4 exceeds the 2 asked
  // for.
  EXPECT_DEATH(AppendWithLen(b, 16384, 2), "cannot encode 16384 in 2 bytes");
  EXPECT_DEATH(AppendWithLen(b, 7, 3), "invalid varint length");
}

// A stream that hands out its bytes one Read call at a time, the last one together
// with the end of stream.
class ChunkReader final : public PlainReader {
 public:
  explicit ChunkReader(Bytes data) : data_(data.begin(), data.end()) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    // Once drained, every further call gives no data and ErrEOF, so the end can be seen
    // repeatedly.
    if (data_.empty()) return {0, ErrEOF};
    size_t n = 0;
    while (n < buf.size() && !data_.empty()) {
      buf[n++] = data_.front();
      data_.pop_front();
    }
    // The error is set in the same result as the last byte, the case ByteReader must treat as a
    // successful read.
    return {n, data_.empty() ? ErrEOF : vantle::util::Error()};
  }

 private:
  std::deque<uint8_t> data_;
};

TEST(VarintReader, ReadsFromPlainStreamsAndPassesStreamErrors) {
  ChunkReader whole({0x7b, 0xbd, 0x25});
  auto r = NewReader(whole);
  // Takes 0x7b and 0xbd in two one-byte reads and leaves 0x25 in the stream for the next value.
  auto v = Read(*r);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 15293u);
  v = Read(*r);  // delivered with the end of stream: still a value
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 37u);
  v = Read(*r);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error() == ErrEOF);

  ChunkReader cut({0x40});  // a 2-byte value that ends after its first byte
  auto rc = NewReader(cut);
  v = Read(*rc);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error() == ErrEOF);  // the stream's error, not "unexpected EOF"
}

class VecWriter final : public PlainWriter {
 public:
  vantle::util::Result<size_t> Write(std::span<const uint8_t> buf) override {
    out.insert(out.end(), buf.begin(), buf.end());
    return buf.size();
  }
  Bytes out;
};

TEST(VarintWriter, WritesThroughAdaptor) {
  VecWriter w;
  // VecWriter has no WriteByte of its own, so this is a ByteWriter and both calls below end up in
  // VecWriter::Write, in order.
  auto bw = NewWriter(w);
  ASSERT_TRUE(Write(*bw, 494878333).ok());
  ASSERT_TRUE(bw->WriteByte(0x01).ok());
  EXPECT_EQ(w.out, (Bytes{0x9d, 0x7f, 0x3e, 0x7d, 0x01}));
}

}  // namespace
}  // namespace quic::quicvarint
