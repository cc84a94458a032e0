// WaitGroup: waits for a set of tasks to finish (the model of Go's sync.WaitGroup).
// Add before starting a task, Done when it ends, Wait until the count is zero. All
// methods are safe from any thread. The group may be destroyed as soon as Wait has
// returned, even while the last Done call is still returning. A count driven below
// zero is a programming error and aborts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/clock.h"

namespace vantle::util {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached zero before the steady clock passed `deadline`.
  bool Wait(MonoTime deadline);
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace vantle::util
