// Test helper: a deadline far enough away that a wait which should end at once never
// reaches it on a loaded machine, yet bounds the test if it does not.
#pragma once

#include <chrono>
#include <thread>

#include "util/clock.h"

namespace vantle::util::testutil {

// How far away Soon() is, for waits that take a duration.
inline constexpr std::chrono::seconds kSoonAfter{10};

inline MonoTime Soon() { return std::chrono::steady_clock::now() + kSoonAfter; }

// Polls `pred` every `every` until it holds or `limit` has passed, and says whether it
// held: for waits whose bound is a known period of the code under test.
template <class Pred>
bool EventuallyWithin(std::chrono::milliseconds limit, Pred&& pred,
                      std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Polls `pred` every `every` until it holds or Soon() has passed, and says whether it
// held: for state that other threads change without an event a test could wait on.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  return EventuallyWithin(kSoonAfter, pred, every);
}

}  // namespace vantle::util::testutil
