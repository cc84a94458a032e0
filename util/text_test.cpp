/*
 * Table and example tests for shortening identifiers, validating UTF-8 and splitting fields.
 */
#include "util/text.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <utility>

namespace vantle::util {
namespace {

// Seven and eight bytes sit on either side of the cut, and the eight-byte result is longer than
// its input. The last case is four characters but eight bytes, so it is cut too.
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

TEST(IsValidUTF8Test, RefusesEveryMalformedForm) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},  // up to U+10FFFF
      {"\xFF", false},
      {"\xC3", false},              // cut short
      {"\xE2\x82", false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation
      {"a\xC3(", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << c.text;
}

TEST(SplitFieldsTest, WhiteSpaceAndGivenSeparators) {
  using Fields = std::vector<std::string_view>;
  // The carriage return counts as white space, so a CRLF line end leaves no extra field.
  EXPECT_EQ(SplitFields("  a\tb  c \r"), (Fields{"a", "b", "c"}));
  // Without a second argument a comma is ordinary text.
  EXPECT_EQ(SplitFields("a,b"), (Fields{"a,b"}));
  // Runs mixing commas and spaces act as one separator, so ",, " yields no empty field.
  EXPECT_EQ(SplitFields(" 1.1.1.1,, 8.8.8.8 ,[fd00::53],", ","), (Fields{"1.1.1.1", "8.8.8.8", "[fd00::53]"}));
  EXPECT_TRUE(SplitFields(" ,\n, ", ",").empty());
}

}  // namespace
}  // namespace vantle::util
