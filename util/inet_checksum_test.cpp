#include "util/inet_checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantle::util {
namespace {

// The plain RFC 1071 definition: 16-bit network-order words, end-around carry.
uint16_t Reference(const std::vector<uint8_t>& b) {
  uint32_t s = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    s += uint32_t{b[i]} << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    s = (s & 0xffff) + (s >> 16);
  }
  return static_cast<uint16_t>(s);
}

TEST(InetChecksum, MatchesTheWordByWordSumForEveryLengthAndCarry) {
  // RFC 1071's example sums to 0xddf2; all-0xff words exercise every carry.
  EXPECT_EQ(ChecksumValue(ChecksumFold(ChecksumSum(std::vector<uint8_t>{0x00, 0x01, 0xf2, 0x03,
                                                                        0xf4, 0xf5, 0xf6, 0xf7}))),
            0xddf2);
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xff}, uint8_t{0x5a}}) {
    for (std::size_t n = 0; n <= 41; ++n) {
      std::vector<uint8_t> b(n, fill);
      for (std::size_t i = 0; i < n && fill == 0x5a; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
      SCOPED_TRACE(testing::Message() << "fill " << int(fill) << " length " << n);
      EXPECT_EQ(ChecksumValue(ChecksumFold(ChecksumSum(b))), Reference(b));
      // Two pieces, the first even, give the sum of the whole.
      std::size_t cut = n / 2 & ~std::size_t{1};
      uint64_t acc = ChecksumSum(std::span(b).first(cut));
      EXPECT_EQ(ChecksumValue(ChecksumFold(ChecksumSum(std::span(b).subspan(cut), acc))),
                Reference(b));
    }
  }
}

}  // namespace
}  // namespace vantle::util
