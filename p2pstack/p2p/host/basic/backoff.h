// ExpBackoff: paces an operation that is tried again and again (the host's look-ups of
// its local addresses). After n consecutive failures the operation runs again only once
// Delay * 2^(n-1) has passed since its last run, capped at MaxDelay; a success resets
// the count. Zero Delay and MaxDelay read as 100 ms and 60 s at every use, so a
// zero-valued back-off is ready to use.
//
// No lock: one instance is used by one thread at a time.
#pragma once

#include <functional>

#include "util/clock.h"
#include "util/result.h"

namespace p2p::basichost {

inline constexpr vantle::util::Duration kDefaultBackoffDelay = std::chrono::milliseconds(100);
inline constexpr vantle::util::Duration kDefaultBackoffMaxDelay = std::chrono::seconds(60);

struct ExpBackoff {
  vantle::util::Duration Delay{};
  vantle::util::Duration MaxDelay{};

  struct Outcome {
    vantle::util::Status Err;  // the operation's result; empty when it did not run
    bool Ran = false;
  };
  // Runs `op` unless it is still inside its back-off delay.
  Outcome Run(const std::function<vantle::util::Status()>& op,
              const vantle::util::Clock& clock = vantle::util::SystemClock());

  // The wait that now stands between two runs (zero after a success).
  vantle::util::Duration Wait() const;
  int Failures() const { return failures_; }

 private:
  int failures_ = 0;
  vantle::util::MonoTime lastRun_{};
};

}  // namespace p2p::basichost
