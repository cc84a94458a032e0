// Test helper: a deadline far enough away that a wait which should end at once never
// reaches it on a loaded machine, yet bounds the test if it does not.
#pragma once

#include <chrono>

#include "util/clock.h"

namespace vantle::util::testutil {

// How far away Soon() is, for waits that take a duration.
inline constexpr std::chrono::seconds kSoonAfter{10};

inline MonoTime Soon() { return std::chrono::steady_clock::now() + kSoonAfter; }

}  // namespace vantle::util::testutil
