#include "util/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace vantle::util {
namespace {

TEST(ShortStringTest, CutsByBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"1234567", "1234567"},
      {"12345678", "1234...5678"},
      {"12D3KooWAbCdEfGhIjK", "12D3...hIjK"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortString(in), want) << in;
}

TEST(SplitFieldsTest, WhiteSpaceAndGivenSeparators) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(SplitFields("  a\tb  c \r"), (Fields{"a", "b", "c"}));
  EXPECT_EQ(SplitFields("a,b"), (Fields{"a,b"}));
  EXPECT_EQ(SplitFields(" 1.1.1.1,, 8.8.8.8 ,[fd00::53],", ","), (Fields{"1.1.1.1", "8.8.8.8", "[fd00::53]"}));
  EXPECT_TRUE(SplitFields(" ,\n, ", ",").empty());
}

}  // namespace
}  // namespace vantle::util
