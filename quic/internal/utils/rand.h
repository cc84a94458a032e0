// Uniform random integers from the system's secure random source. One owner at a
// time (the scratch buffer is not shared).
#pragma once

#include <cstdint>

namespace quic::utils {

class Rand {
 public:
  // 0 to 2^31 - 1. A failure of the random source is not reported.
  int32_t Int31();
  // Uniform in [0, n), n > 0; rejection sampling for n that are not powers of two.
  int32_t Int31n(int32_t n);

 private:
  uint8_t buf_[4] = {};
};

}  // namespace quic::utils
