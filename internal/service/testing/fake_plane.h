// Test support: a plane that records what it was told, may take its time or fail its
// enables, and counts calls that overlapped on it (the toggle must serialise them).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/service.h"

namespace vantle::service::testing {

class FakePlane final : public Plane {
 public:
  util::Status SetStatus(std::string_view status, bool init) override {
    Enter();
    std::this_thread::sleep_for(delay.load());
    const bool enable = status == kEnable;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(status) + (init ? "/init" : ""));
      if (!(enable && failEnable.load())) enabled_ = enable;
    }
    Leave();
    if (enable && failEnable.load()) return util::Error::New("enable failed: no device");
    return {};
  }
  void Disable() override { (void)SetStatus(kDisable, false); }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string Last() const {
    std::lock_guard lock(mu_);
    return calls_.empty() ? "" : calls_.back();
  }
  bool Enabled() const {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  // Calls made on this plane while another call on it ran.
  int Overlaps() const { return overlaps_.load(); }
  // True while a call runs.
  bool Busy() const { return inside_.load() > 0; }

  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
  std::atomic<bool> failEnable{false};

 private:
  void Enter() {
    if (inside_.fetch_add(1) > 0) overlaps_.fetch_add(1);
  }
  void Leave() { inside_.fetch_sub(1); }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  bool enabled_ = false;
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
};

}  // namespace vantle::service::testing
