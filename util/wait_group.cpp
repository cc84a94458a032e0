#include "util/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace vantle::util {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fprintf(stderr, "BUG: util.WaitGroup: negative counter\n");
    std::abort();
  }
  // Notified under the lock: a waiter cannot return and destroy the group before this
  // call is done with it.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::Wait(MonoTime deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

}  // namespace vantle::util
