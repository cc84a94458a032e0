/*
 * Checks both directions of the duration text conversion with tables. Each row of the format table
 * is also parsed back, so it proves the round trip. The other two tables cover accepted spellings
 * that the formatter does not produce, and rejected input with its exact error text.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantle::util {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, FormatTable) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5µs"},
      {microseconds(1), "1µs"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(26), "26ms"},
      {nanoseconds(3125000), "3.125ms"},
      {seconds(1), "1s"},
      {milliseconds(3300), "3.3s"},
      {seconds(30), "30s"},
      {milliseconds(90500), "1m30.5s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(2), "2h0m0s"},
      {-hours(2), "-2h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The raw count or the text is streamed into each failure message, since the loop would
  // otherwise not show which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

// The last two rows sit on the ends of the int64 range; the negative one has a magnitude of 2^63,
// one more than a positive value may have.
TEST(Duration, ParseForms) {
  const struct {
    const char* text;
    Duration d;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"+5s", seconds(5)},
      {"-0", nanoseconds(0)},
      {"1h15m", hours(1) + minutes(15)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"300us", microseconds(300)},
      {"300\xCE\xBCs", microseconds(300)},  // Greek mu
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) +
                              microseconds(1) + nanoseconds(1)},
      {"0.1234567891s", nanoseconds(123456789)},  // digits beyond ns are dropped
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.d) << c.text;
  }
}

// The overflow rows reach different checks. "3000000h" fails when multiplied by its unit, as the
// limit is about 2562047 hours. "9223372036854775807ns1ns" adds up to exactly 2^63 and fails only
// the final test for positive values. The doubled 2^63 fails the check on the running sum, which
// would otherwise wrap to 0 and pass as a zero duration.
TEST(Duration, ParseRejects) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1.5.5s", "time: missing unit in duration \"1.5.5s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    // Must stop the test on failure, because the next line reads the error of a result that has to
    // hold one.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace vantle::util
