/*
 * Table test of how GetDuration turns a report mode and a round-trip time into a reporting
 * interval, with an absent mode and unknown names giving 30s.
 */
#include <gtest/gtest.h>

#include "model/controller.h"

namespace vantle::model::controller {
namespace {

using namespace std::chrono_literals;

TEST(GetDurationTest, ModesAndRoundTrips) {
  struct Case {
    const char* mode;  // nullptr: no mode
    std::chrono::nanoseconds rtt;
    std::chrono::nanoseconds want;
  };
  // The auto rows sit on both sides of each step: 99ms gives 5s, 100ms and 299ms give 30s, 300ms
  // gives 60s.
  const Case cases[] = {
      {nullptr, 1ms, 30s},          {"auto", 99ms, 5s},        {"auto", 100ms, 30s},
      {"auto", 299ms, 30s},         {"auto", 300ms, 60s},      {"auto", 0ms, 5s},
      {"Auto", 1ms, 30s},           {"normal", 1ms, 30s},      {"immediate", 900ms, 5s},
      {"asynchronous", 1ms, 60s},   {"", 1ms, 30s},            {"fast", 1ms, 30s},
  };
  for (const auto& c : cases) {
    std::optional<ReportMode> mode;
    // An empty string and no mode are different inputs, so the optional is filled only for a
    // non-null name and GetDuration otherwise gets nullptr.
    if (c.mode) mode = c.mode;
    EXPECT_EQ(GetDuration(mode ? &*mode : nullptr, c.rtt), c.want)
        << (c.mode ? c.mode : "<none>") << " " << c.rtt.count();
  }
}

}  // namespace
}  // namespace vantle::model::controller
