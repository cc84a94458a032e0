// The daemon's profile switch: profile::UsedProfile with the steps that reach the
// planes, the device authorisation, the inventory report and the service toggle.
//
// Thread safety: as profile.h; the switch blocks its caller until the toggle of the
// new profile has been applied.
#pragma once

#include <string>

#include "internal/profile/profile.h"

namespace vantle::profile {

// The steps of the running daemon.
SwitchSteps DaemonSwitchSteps();

// UsedProfile(name, DaemonSwitchSteps()).
util::Status UsedProfile(const std::string& name);

}  // namespace vantle::profile
