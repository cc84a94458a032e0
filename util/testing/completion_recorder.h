// Test helper: records what completion-form calls (util/completion.h) delivered, in
// order, and how many. The record is shared with every callback handed out, so a
// callback still finishing on an executor thread never outlives it, even after the
// test has read the value and moved on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "util/chan.h"
#include "util/result.h"
#include "util/testing/test_deadline.h"

namespace vantle::util::testutil {

template <class T>
class CompletionRecorder {
 public:
  std::function<void(Result<T>)> Done() const {
    return [s = s_](Result<T> r) {
      s->calls.fetch_add(1);
      (void)s->got.TrySend(std::move(r));
    };
  }
  // The next delivery, or ErrTimeout once Soon() passed without one.
  Result<T> Next() {
    auto r = s_->got.Recv(Soon());
    if (!r) return r.error();
    return std::move(*r);
  }
  // True when nothing more is delivered within `wait` (a check for absence only).
  bool Quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(50)) {
    return !s_->got.Recv(std::chrono::steady_clock::now() + wait).ok();
  }
  int Calls() const { return s_->calls.load(); }

 private:
  struct State {
    Chan<Result<T>> got{1024};
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace vantle::util::testutil
