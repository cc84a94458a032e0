/*
 * Compares both overloads with fixed results for inputs of 0, 8 and 15 bytes.
 */
#include "util/siphash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::util {
namespace {

TEST(SipHash24, MatchesThePublishedVectors) {
  // The reference vectors of the SipHash paper: key 00..0f, input 00..(n-1).
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<uint8_t> in(15);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(SipHash24(std::span<const uint8_t>{}, k0, k1), 0x726fdb47dd0e0e31ULL);
  // One full block plus seven left-over bytes, the most the final word can hold.
  EXPECT_EQ(SipHash24(in, k0, k1), 0xa129ca6149be45e5ULL);
  // Ends on a block boundary, so the final word carries only the length.
  EXPECT_EQ(SipHash24(std::span(in).first(8), k0, k1), 0x93f5f5799a932462ULL);
  EXPECT_EQ(SipHash24(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), k0, k1),
            0xa129ca6149be45e5ULL);
}

}  // namespace
}  // namespace vantle::util
