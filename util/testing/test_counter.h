// For tests: a count that other threads raise and a test waits on, with a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantle::util::testutil {

struct WaitableCount {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;

  void Add() {
    std::lock_guard l(mu);
    ++count;
    cv.notify_all();
  }
  uint64_t Now() {
    std::lock_guard l(mu);
    return count;
  }
  // Whether the count reached n within limit.
  bool WaitFor(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return count >= n; });
  }
};

}  // namespace vantle::util::testutil
