// For the watcher and wake tests: a stand-in lifecycle that records the calls made of
// it ("disable", "enable", "apply enable"), follows them in its running state and can
// be told to fail enables. Calls are recorded under a lock; the plain fields are set by
// the test while no task uses them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dataPlane/dataPlane/wan_watcher.h"

namespace vantle::dataplane::dataplane::testing {

class FakeControl final : public PlaneControl {
 public:
  FakeControl() = default;
  FakeControl& operator=(FakeControl&& o) noexcept {
    std::lock_guard lk(mu_);
    running = o.running.load();
    wanted = o.wanted;
    recovery = o.recovery;
    due = o.due;
    enableFailures = o.enableFailures;
    plane = o.plane;
    onSetStatus = o.onSetStatus;
    calls = o.calls;
    generation = o.generation.load();
    return *this;
  }

  DataPlanePtr Current() override { return plane; }
  DataPlanePtr CurrentRunning() override { return running ? (plane ? plane : placeholder_) : nullptr; }
  bool Wanted() override { return wanted; }
  EnableRecovery EnableRecoveryStatus() override { return recovery; }
  void clearEnableRecovery() override { recovery = {}; }
  bool enableRecoveryDue(util::WallTime) override { return recovery.Pending && due; }
  util::Status SetStatus(std::string_view s, bool) override {
    Record(std::string(s));
    if (onSetStatus) onSetStatus(s);
    if (s == "disable") {
      running = false;
      if (plane) plane->NodeStatus = false;
      return {};
    }
    if (enableFailures > 0) {
      --enableFailures;
      return util::Error::New("enable failed");
    }
    running = true;
    if (plane) plane->NodeStatus = true;
    return {};
  }
  util::Status applyStatus(std::string_view s, bool) override {
    Record("apply " + std::string(s));
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls;
  }

  std::atomic<bool> running{true};
  bool wanted = true;
  EnableRecovery recovery;
  bool due = false;
  int enableFailures = 0;
  DataPlanePtr plane;  // what Current gives; null: none
  std::function<void(std::string_view)> onSetStatus;
  std::vector<std::string> calls;  // guarded by mu_ while tasks run
  std::atomic<uint64_t> generation{0};

 private:
  void Record(std::string c) {
    std::lock_guard lk(mu_);
    calls.push_back(std::move(c));
  }
  std::mutex mu_;
  // CurrentRunning's answer while running without a plane of the test's.
  DataPlanePtr placeholder_ = std::make_shared<DataPlane>(1280, forwarding::BuildOptions{});
};

}  // namespace vantle::dataplane::dataplane::testing
