#include "util/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace vantle::util {
namespace {

TEST(RandomTest, FillsLongBuffersCompletely) {
  // Past getrandom's 256-byte unit and its 32 MiB cap on one call, so short reads occur.
  std::vector<std::uint8_t> big(33u << 20, 0);
  ASSERT_TRUE(RandomBytes(big).ok());
  std::size_t zeros = 0;
  for (std::size_t i = big.size() - 4096; i < big.size(); ++i) zeros += big[i] == 0;
  EXPECT_LT(zeros, 64u);  // the tail was written too (about 16 zeros expected)
  EXPECT_TRUE(RandomBytes({}).ok());
}

TEST(RandomTest, UUIDv4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = NewUUIDv4();
    ASSERT_TRUE(u.ok());
    const std::string& s = *u;
    ASSERT_EQ(s.size(), 36u) << s;
    for (std::size_t j = 0; j < s.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(s[j], '-') << s;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(s[j]), std::string_view::npos) << s;
      }
    }
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vantle::util
