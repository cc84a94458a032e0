// Test hook of the database gateway: the clock behind the open back-off and the
// failure-log throttle. Not for production code.
#pragma once

#include <chrono>
#include <functional>

namespace vantle::database::testing {

// nullptr restores the steady clock.
void SetClock(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace vantle::database::testing
