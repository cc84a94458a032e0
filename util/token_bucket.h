// TokenBucket: a byte-rate limiter. It fills at `rate` tokens (bytes) per second up to
// `burst` tokens and starts full. A packet of n bytes passes when n tokens are there;
// callers that must wait ask how long until then (TimeUntil) and arm a timer, so no
// thread ever sleeps on a bucket.
//
// Time is passed in by the caller (from its injectable clock), so a bucket is plain
// state: one owner, no lock. A rate of 0 or less is clamped to 1 byte/s, never "no
// limit": callers that mean a default apply it before making the bucket.
#pragma once

#include <cstdint>

#include "util/clock.h"

namespace vantle::util {

class TokenBucket {
 public:
  TokenBucket(int64_t rate_bytes_per_sec, int64_t burst_bytes, MonoTime now);

  int64_t Rate() const { return rate_; }
  int64_t Burst() const { return burst_; }

  // Takes n tokens if they are there now. A packet larger than the burst never passes.
  bool TryTake(int64_t n, MonoTime now);

  // How long from `now` until n tokens are there: zero when they are; Duration::max()
  // when n exceeds the burst (the packet can never pass).
  Duration TimeUntil(int64_t n, MonoTime now);

  // Tokens there now (refilled to `now`).
  int64_t Available(MonoTime now);

 private:
  void Refill(MonoTime now);

  int64_t rate_;
  int64_t burst_;
  // Tokens in nano-bytes (bytes × 1e9), so refills over short intervals lose nothing.
  __int128 tokens_nb_;
  MonoTime last_;
};

}  // namespace vantle::util
