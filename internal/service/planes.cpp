/*
 * Adapts the process-wide functions of the two planes to the Plane interface and bundles them with
 * the autostart, wake-restart and link-status operations into one Environment. The adapters hold
 * no state of their own, so separate instances switch the same planes. The callbacks capture
 * nothing and look up the control plane when called, so the Environment can be built before a
 * plane is up.
 */
#include "internal/service/planes.h"

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/controlPlane/controlPlane/link_status.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/system/autostart/autostart.h"

namespace vantle::service {
namespace {

class DataPlaneOfLifecycle final : public Plane {
 public:
  util::Status SetStatus(std::string_view status, bool init) override {
    return dataplane::dataplane::SetStatus(status, init);
  }
  void Disable() override { (void)dataplane::dataplane::SetStatus(kDisable, false); }
};

class ControlPlaneOfProcess final : public Plane {
 public:
  // `init` makes no difference here, and the empty Status returned means success.
  util::Status SetStatus(std::string_view status, bool) override {
    controlplane::SetStatus(status);
    return {};
  }
  void Disable() override { controlplane::SetStatus(kDisable); }
};

}  // namespace

PlanePtr RealDataPlane() { return std::make_shared<DataPlaneOfLifecycle>(); }
PlanePtr RealControlPlane() { return std::make_shared<ControlPlaneOfProcess>(); }

Environment RealEnvironment() {
  Environment env;
  env.controlPlane = RealControlPlane();
  env.dataPlane = RealDataPlane();
  env.setGUIAutoStart = [](bool enable) { return system::SetGUIAutoStart(enable); };
  env.cancelWakeRestart = [] { controlplane::CancelScheduledWakeRestart(); };
  // The links' texts as the control plane's status lists them (none without a plane
  // that is up), read without building the whole status record (no database read).
  env.controlPlaneLinkTexts = [] {
    std::vector<std::string> texts;
    const auto cp = controlplane::CurrentControlPlane();
    // An empty list reads as "offline" in the status hub.
    if (!cp || !cp->Status) return texts;
    cp->LinkStatus.Range([&](const std::string&, const model::controller::LinkStatus& l) {
      texts.push_back(l.Status);
      // True asks Range to go on to the next link.
      return true;
    });
    return texts;
  };
  return env;
}

}  // namespace vantle::service
