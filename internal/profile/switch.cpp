#include "internal/profile/switch.h"

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/report/report.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/deviceAuth/store.h"

namespace vantle::profile {

SwitchSteps DaemonSwitchSteps() {
  SwitchSteps s;
  s.disablePlanes = [] {
    (void)dataplane::dataplane::SetStatus("disable", false);
    controlplane::Disable();
  };
  s.restoreDeviceAuth = [] {
    deviceauth::Reset();
    deviceauth::RestoreRequired(deviceauth::store::LoadRequired());
  };
  s.resetReportCache = [] { report::ResetCachedState(); };
  return s;
}

util::Status UsedProfile(const std::string& name) { return UsedProfile(name, DaemonSwitchSteps()); }

}  // namespace vantle::profile
