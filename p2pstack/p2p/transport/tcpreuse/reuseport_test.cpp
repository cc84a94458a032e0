/*
 * Runs a table of values through ReuseportSwitchFor directly, so neither the process environment
 * nor the answer cached by ReuseportIsAvailable plays a part.
 */
#include "p2pstack/p2p/transport/tcpreuse/reuseport.h"

#include <gtest/gtest.h>

namespace p2p::tcpreuse {
namespace {

TEST(ReuseportSwitch, OnlyFalseFAndZeroTurnItOff) {
  struct Row {
    std::optional<std::string_view> value;
    bool on;
  } rows[] = {
      {"FALSE", false}, {"false", false}, {"F", false}, {"f", false}, {"0", false},
      {"no", true},     {"off", true},    {"false ", true}, {"", true},  {"1", true},
      {std::nullopt, true},
  };
  for (const auto& r : rows) {
    // The quotes make a trailing space or an empty value visible on failure.
    EXPECT_EQ(ReuseportSwitchFor(r.value), r.on) << (r.value ? "\"" + std::string(*r.value) + "\"" : "unset");
  }
}

}  // namespace
}  // namespace p2p::tcpreuse
