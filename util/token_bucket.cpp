/*
 * Keeps the balance in billionths of a byte, so elapsed nanoseconds times the rate adds to it
 * without division. Calls refill to the caller's time before reading the balance.
 */
#include "util/token_bucket.h"

#include <algorithm>

namespace vantle::util {

namespace {
constexpr __int128 kNanoPerSec = 1'000'000'000;
}

// Members initialise in declaration order, so burst_ must stay declared before tokens_nb_.
TokenBucket::TokenBucket(int64_t rate_bytes_per_sec, int64_t burst_bytes, MonoTime now)
    : rate_(std::max<int64_t>(rate_bytes_per_sec, 1)),
      burst_(std::max<int64_t>(burst_bytes, 0)),
      tokens_nb_(static_cast<__int128>(burst_) * kNanoPerSec),
      last_(now) {}

void TokenBucket::Refill(MonoTime now) {
  if (now <= last_) return;  // a clock read before the last one adds nothing
  const __int128 elapsed = std::chrono::duration_cast<Duration>(now - last_).count();
  last_ = now;
  const __int128 cap = static_cast<__int128>(burst_) * kNanoPerSec;
  // The product needs 128 bits: an hour at 125,000,000 bytes/s gives 4.5e20, beyond int64_t.
  tokens_nb_ = std::min(cap, tokens_nb_ + elapsed * rate_);
}

int64_t TokenBucket::Available(MonoTime now) {
  Refill(now);
  return static_cast<int64_t>(tokens_nb_ / kNanoPerSec);
}

bool TokenBucket::TryTake(int64_t n, MonoTime now) {
  if (n < 0 || n > burst_) return false;
  Refill(now);
  const __int128 need = static_cast<__int128>(n) * kNanoPerSec;
  if (tokens_nb_ < need) return false;
  tokens_nb_ -= need;
  return true;
}

Duration TokenBucket::TimeUntil(int64_t n, MonoTime now) {
  if (n < 0 || n > burst_) return Duration::max();
  Refill(now);
  const __int128 need = static_cast<__int128>(n) * kNanoPerSec;
  if (tokens_nb_ >= need) return Duration::zero();
  // Round up so that a timer armed for this long finds the tokens there.
  const __int128 ns = (need - tokens_nb_ + rate_ - 1) / rate_;
  // With an empty bucket at 3 bytes/s, one byte takes 333,333,334 ns; one nanosecond less leaves
  // the balance one unit short.
  return Duration(static_cast<Duration::rep>(ns));
}

}  // namespace vantle::util
