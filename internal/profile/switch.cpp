#include "internal/profile/switch.h"

#include "internal/controller/report/report.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/deviceAuth/store.h"
#include "internal/service/service.h"

namespace vantle::profile {

SwitchSteps DaemonSwitchSteps() {
  SwitchSteps s;
  // The planes the toggle switches, so the switch and the toggle meet the same ones.
  s.disablePlanes = [] {
    const service::Environment env = service::CurrentEnvironment();
    if (env.dataPlane) (void)env.dataPlane->SetStatus(service::kDisable, false);
    if (env.controlPlane) env.controlPlane->Disable();
  };
  s.restoreDeviceAuth = [] {
    deviceauth::Reset();
    deviceauth::RestoreRequired(deviceauth::store::LoadRequired());
  };
  s.resetReportCache = [] { report::ResetCachedState(); };
  // Back on from the new database: a stored boot toggle (or none readable) as the
  // start-up does it, else as a user toggle that keeps the tray's autostart off.
  s.applyToggle = [] {
    const service::StoredToggle stored = service::GetToggle();
    const bool boot = !stored.error.ok() || stored.output.EnableOnBoot;
    (void)service::SetToggle(true, boot, boot);
  };
  return s;
}

util::Status UsedProfile(const std::string& name) { return UsedProfile(name, DaemonSwitchSteps()); }

}  // namespace vantle::profile
