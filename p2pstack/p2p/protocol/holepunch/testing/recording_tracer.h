// Test support: an event tracer that keeps every event, and lets a test wait for one.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/testing/test_deadline.h"
#include "p2pstack/p2p/protocol/holepunch/tracer.h"

namespace p2p::holepunch::testing {

class RecordingTracer final : public EventTracer {
 public:
  void Trace(Event evt) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(evt));
    cv_.notify_all();
  }
  std::vector<Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The types in order.
  std::vector<std::string> Types() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Type);
    return out;
  }
  std::vector<Event> OfType(std::string_view type) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  // The Attempt numbers traced for `remote`, in order.
  std::vector<int> Attempts(const peer::ID& remote) const {
    std::vector<int> out;
    for (const auto& e : OfType(HolePunchAttemptEvtT)) {
      if (e.Remote == remote) out.push_back(std::get<HolePunchAttemptEvt>(e.Evt).Attempt);
    }
    return out;
  }
  // Waits until `pred` holds for the events (the shared test deadline).
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, vantle::util::testutil::Soon(), [&] { return pred(events_); });
  }
  bool WaitForCount(std::string_view type, size_t n) const {
    return WaitFor([&](const std::vector<Event>& evs) {
      size_t k = 0;
      for (const auto& e : evs) k += e.Type == type;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace p2p::holepunch::testing
