// For the switch tests of both planes: stand-in workers that record what they were
// started with and end when their context does (or, when told to, only once the test
// lets them).
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/overlay/switch_worker.h"
#include "util/clock.h"
#include "util/testing/test_deadline.h"

namespace vantle::overlay::testing {

// What the stand-ins saw.
template <class Plane>
class FakeWorkers {
 public:
  SwitchWorkersOf<Plane> Make(const SwitchWorkersOf<Plane>& real) {
    SwitchWorkersOf<Plane> w;
    w.bootstrap = Blocking("bootstrap");
    w.dht = Blocking("dht");
    w.mdns = Blocking("mdns");
    w.relay = [this](const util::ContextPtr& ctx, Plane&, util::WaitGroup& wg, std::vector<std::string> own) {
      Record("relay", own);
      Block(ctx);
      wg.Done();
    };
    w.holePunch = [this](const util::ContextPtr& ctx, Plane&, util::WaitGroup& wg, std::vector<std::string> relays,
                         std::vector<std::string> ident) {
      Record("punch", relays);
      Record("punch-ident", ident);
      Block(ctx);
      wg.Done();
    };
    w.closeBootstrapPeers = [this](Plane&) { Record("close-bootstrap", {}); };
    w.closeDHTResidualPeers = [this](Plane&) { Record("close-residual", {}); };
    w.closePeer = real.closePeer;
    w.defaultRelayAddrs = [] { return std::vector<std::string>{kDefaultRelay}; };
    w.newSessionReporter = [this, real = real.newSessionReporter](Plane& p, const std::vector<std::string>& r) {
      Record("reporter", r);
      return real(p, r);
    };
    return w;
  }

  int Started(const std::string& kind) const {
    std::lock_guard lk(mu_);
    auto it = lists_.find(kind);
    return it == lists_.end() ? 0 : static_cast<int>(it->second.size());
  }
  int Running() const {
    std::lock_guard lk(mu_);
    return running_;
  }
  std::vector<std::string> Last(const std::string& kind) const {
    std::lock_guard lk(mu_);
    auto it = lists_.find(kind);
    return it == lists_.end() || it->second.empty() ? std::vector<std::string>{} : it->second.back();
  }
  // From now on a cancelled worker ends only once Release is called.
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }

  static constexpr const char* kDefaultRelay = "/ip4/192.0.2.99/udp/4001/quic-v1";

 private:
  typename SwitchWorkersOf<Plane>::Start Blocking(std::string kind) {
    return [this, kind](const util::ContextPtr& ctx, Plane&, util::WaitGroup& wg) {
      Record(kind, {});
      Block(ctx);
      wg.Done();
    };
  }
  void Record(const std::string& kind, std::vector<std::string> list) {
    std::lock_guard lk(mu_);
    lists_[kind].push_back(std::move(list));
  }
  void Block(const util::ContextPtr& ctx) {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    ctx->Wait();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    --running_;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::vector<std::string>>> lists_;
  int running_ = 0;
  bool held_ = false;
};

// The DHT and mDNS switches of a plane, as its tests go through both.
template <class Plane>
struct SwitchKind {
  const char* name;
  void (Plane::*set)(bool);
  std::vector<std::string> workers;
  const char* timeoutLine;
};
template <class Plane>
std::vector<SwitchKind<Plane>> SwitchKinds() {
  return {{"DHT", &Plane::SetDHTEnabled, {"bootstrap", "dht"},
           "Timeout waiting for DHT workers to stop, cleaning residual peers anyway"},
          {"mDNS", &Plane::SetMDNSEnabled, {"mdns"}, "Timeout waiting for mDNS worker to stop"}};
}

// Runs a switch-off on a thread of its own; once it waits on `timers`, moves `clock` by
// `step`. True when the switch-off then returned.
inline bool OffWithClock(util::TimerService& timers, util::ManualClock& clock, const std::function<void()>& off,
                         util::Duration step) {
  auto fut = std::async(std::launch::async, off);
  if (!util::testutil::Eventually([&] { return timers.ArmedCount() > 0; })) return false;
  clock.Advance(step);
  return fut.wait_until(util::testutil::Soon()) == std::future_status::ready;
}

}  // namespace vantle::overlay::testing
