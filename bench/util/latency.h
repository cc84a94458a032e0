// Median and 99th percentile of a run's samples, in microseconds, for the benches that
// print round trips of one kind against another.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace vantle::bench {

struct Figures {
  double p50us = 0, p99us = 0;
  std::size_t n = 0;
};

template <class Duration>
Figures LatencyFigures(std::vector<Duration> v) {
  Figures f;
  f.n = v.size();
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  auto us = [](Duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  f.p50us = us(v[v.size() / 2]);
  f.p99us = us(v[std::min(v.size() - 1, v.size() * 99 / 100)]);
  return f;
}

}  // namespace vantle::bench
