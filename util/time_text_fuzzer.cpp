// Durations and calendar times arrive as text from files and peers (settings, stored
// rows, expiry dates, verification times). Parsing must never crash, and what is read
// must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/duration.h"
#include "util/time_parse.h"
#include "util/time_text.h"

namespace {

using vantle::util::TimeLayout;
using vantle::util::TimeZoneForm;

// The layouts the daemon reads, then one made from the input's first byte so the
// parser's other combinations are reached too.
constexpr TimeLayout kLayouts[] = {
    vantle::util::kRFC3339Layout,
    {" T", ".", false, TimeZoneForm::kOptionalOffset, true},  // stored rows
    {" ", ".,", true, TimeZoneForm::kOffsetAndName, false},   // peer expiry dates
};

TimeLayout FromByte(std::uint8_t b) {
  static constexpr std::string_view kSeps[] = {"T", " ", " T", "Tt"};
  static constexpr std::string_view kMarks[] = {".", ",", ".,", ""};
  static constexpr TimeZoneForm kZones[] = {TimeZoneForm::kZuluOrOffset, TimeZoneForm::kOptionalOffset,
                                            TimeZoneForm::kOffsetAndName};
  return TimeLayout{kSeps[b & 3], kMarks[(b >> 2) & 3], ((b >> 4) & 1) != 0, kZones[((b >> 5) & 3) % 3],
                    ((b >> 7) & 1) != 0};
}

void CheckTime(std::string_view text, const TimeLayout& layout) {
  const auto t = vantle::util::ParseTime(text, layout);
  if (!t) return;
  // Written back in RFC 3339 form, it names the same instant.
  const std::string again = vantle::util::FormatLocalTime(*t, 'T', true);
  const auto back = vantle::util::ParseTime(again, vantle::util::kRFC3339Layout);
  if (!back || *back != *t) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto d = vantle::util::ParseDuration(text); d.ok()) {
    const std::string written = vantle::util::FormatDuration(*d);
    auto back = vantle::util::ParseDuration(written);
    if (!back.ok() || *back != *d) std::abort();
  }

  for (const TimeLayout& l : kLayouts) CheckTime(text, l);
  if (size > 0) CheckTime(text.substr(1), FromByte(data[0]));
  return 0;
}
