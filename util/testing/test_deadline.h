// Test helper: a deadline far enough away that a wait which should end at once never
// reaches it on a loaded machine, yet bounds the test if it does not.
#pragma once

#include <chrono>

#include "util/clock.h"

namespace vantle::util::testutil {

inline MonoTime Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

}  // namespace vantle::util::testutil
