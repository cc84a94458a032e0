// RttSamples: the last round-trip samples of one link, for its latency and jitter
// figures. Samples are milliseconds rounded half away from zero to 2 decimals; at
// most kMax are kept (the oldest goes first); the jitter is the mean absolute
// difference of consecutive samples rounded to 3 decimals, 0 with fewer than 2.
//
// Not synchronised: one owner (a link's sampler) uses it.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "util/clock.h"

namespace vantle::util {

class RttSamples {
 public:
  static constexpr std::size_t kMax = 10;

  // Rounds `v` half away from zero to the given decimal scale (100: two decimals).
  static double RoundTo(double v, double scale) { return std::round(v * scale) / scale; }

  // Adds the round trip `rtt`; returns the sample as kept (milliseconds).
  double Add(Duration rtt) {
    const double ms = RoundTo(static_cast<double>(rtt.count()) / 1e6, 100);
    if (samples_.size() >= kMax) samples_.erase(samples_.begin());
    samples_.push_back(ms);
    return ms;
  }

  double Jitter() const {
    if (samples_.size() < 2) return 0;
    double sum = 0;
    for (std::size_t i = 1; i < samples_.size(); ++i) sum += std::fabs(samples_[i] - samples_[i - 1]);
    return RoundTo(sum / static_cast<double>(samples_.size() - 1), 1000);
  }

  const std::vector<double>& samples() const { return samples_; }

 private:
  std::vector<double> samples_;  // oldest first
};

}  // namespace vantle::util
