// The billing record as the relay receives it, the relay's answer as it is read, the
// session identifier's layout and the pair key.
#include "internal/billing/session_record.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

namespace vantle::billing {
namespace {

using namespace std::chrono_literals;

TEST(SessionRecord, CompactInFieldOrderWithTheEscapes) {
  // The last host name holds U+2028 and a lone 0xFF byte, which is not UTF-8. "relay" must not
  // turn up in the output.
  sessionRequest r{"id", "A", "B", "a<b>&c", "x\xe2\x80\xa8y\xff", "2026-12-17T12:00:05Z", "relay"};
  EXPECT_EQ(MarshalSessionRequest(r),
            "{\"session_id\":\"id\",\"peerId_a\":\"A\",\"peerId_b\":\"B\",\"hostname_a\":\"a\\u003cb\\u003e\\u0026c\","
            "\"hostname_b\":\"x\\u2028y\\ufffd\",\"timestamp\":\"2026-12-17T12:00:05Z\"}");
}

TEST(SessionRecord, TimestampIsUTCWholeSecondsInAnyZone) {
  // 2026-12-17 12:00:05.9 UTC.
  const auto t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 12h + 5s + 900ms;
  // Copied into `saved` below, since setenv may invalidate the pointer getenv returned.
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  // Offsets with odd minutes and one of +14 h show up any use of local time: Kiritimati would
  // print 02:00:05 on the 18th.
  for (const char* tz : {"UTC", "Asia/Kathmandu", "America/St_Johns", "Pacific/Kiritimati"}) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; changing the variable alone need not take effect.
    tzset();
    EXPECT_EQ(FormatTimestamp(std::chrono::time_point_cast<util::WallTime::duration>(t)), "2026-12-17T12:00:05Z")
        << tz;
  }
  // An unset TZ and an empty one are different settings, so the absent case is restored by
  // removing the variable. The expectations in the loop do not end the test, so this is reached
  // after a mismatch too.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(SessionRecord, IdentifierIsAVersion4UUID) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::string last;
  for (int i = 0; i < 64; ++i) {
    auto id = generateUUID();
    ASSERT_TRUE(id.ok()) << id.error().Message();
    ASSERT_TRUE(std::regex_match(*id, form)) << *id;
    // Byte 6's high nibble is the version; byte 8's high two bits the variant (10).
    EXPECT_EQ((*id)[14], '4') << *id;
    // Offset 19 follows three groups and their hyphens, 8+1+4+1+4+1. Its two digits are byte 8:
    // "a3" is 163, and 163 >> 6 is 2, binary 10.
    const int byte8 = std::stoi(id->substr(19, 2), nullptr, 16);
    EXPECT_EQ(byte8 >> 6, 0b10) << *id;
    // Compares neighbours, not all 64; the first is held against the empty string.
    EXPECT_NE(*id, last);
    last = *id;
  }
}

TEST(SessionRecord, BothOrdersOfAPairShareOneKey) {
  EXPECT_EQ(dedupKey("12D3KooWB", "12D3KooWA"), "12D3KooWA|12D3KooWB");
  EXPECT_EQ(dedupKey("12D3KooWA", "12D3KooWB"), dedupKey("12D3KooWB", "12D3KooWA"));
  // The separator keeps these apart: "a|bc" and "ab|c" would both be "abc" without it.
  EXPECT_NE(dedupKey("a", "bc"), dedupKey("ab", "c"));
}

// Separates answers that can be read, whether they accept or reject, from text that is an error.
// The last two rows show that the whole text must be one complete JSON value.
TEST(SessionResponse, Reads) {
  struct Case {
    const char* text;
    bool ok;
    bool status;
  } cases[] = {
      {"{\"status\":true}", true, true},
      {"{\"status\":false}", true, false},
      {"{\"status\":true,\"note\":[1,{}]}", true, true},  // other keys ignored
      {"{}", true, false},                                // missing reads as a rejection
      {"{\"status\":null}", true, false},
      {"", false, false},  // the relay closed without answering
      {"{\"status\":\"true\"}", false, false},
      {"{\"status\":1}", false, false},
      {"[true]", false, false},
      {"true", false, false},
      {"{\"status\":true", false, false},
      {"{\"status\":true} x", false, false},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalSessionResponse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // A failed result has no value to look at, so the status column of the failing rows is never
    // compared.
    if (r.ok()) {
      EXPECT_EQ(r->Status, c.status) << c.text;
    }
  }
}

}  // namespace
}  // namespace vantle::billing
