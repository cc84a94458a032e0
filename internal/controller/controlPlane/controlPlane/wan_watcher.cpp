// The control plane's WAN watcher: one tick every 10 s for the life of the process.
#include "internal/controller/controlPlane/controlPlane/wan_watcher.h"

#include <mutex>

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/p2p/relay.h"

namespace vantle::controlplane {

namespace {

class Lifecycle final : public network::WatchedPlane {
 public:
  bool Enabled() override {
    auto cp = CurrentControlPlane();
    // The pointer is fetched once, so the test and the Status read concern the same plane; having
    // no current plane counts as disabled.
    return cp && cp->Status;
  }
  util::Status SetStatus(std::string_view status) override {
    // The qualifier is needed: a bare SetStatus would find this method first and call itself
    // without end.
    controlplane::SetStatus(status);
    return {};
  }
};

}  // namespace

std::shared_ptr<network::WatchedPlane> LifecyclePlane() { return std::make_shared<Lifecycle>(); }

std::shared_ptr<network::WanWatcher> NewWanWatcher(network::WanWatchEnv env) {
  // The name is set whatever the caller passed, while the next two fields are filled only when
  // empty, so a test can supply its own.
  env.plane = "controlplane";
  if (!env.control) env.control = LifecyclePlane();
  if (!env.takeRelayRestart) env.takeRelayRestart = [] { return overlay::RelayPlane().TakeRestartRequest(); };
  return std::make_shared<network::WanWatcher>(std::move(env));
}

void CheckHighestPriorityWANChange(std::function<void()> afterTick) {
  static std::once_flag once;
  // Only the first call's afterTick is used. Capturing it by reference is sound because call_once
  // runs the lambda before returning.
  std::call_once(once, [&afterTick] {
    network::RunWanWatcher([w = NewWanWatcher({})] { w->Tick(); }, std::move(afterTick));
  });
}

}  // namespace vantle::controlplane
