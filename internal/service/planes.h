// The real planes behind the toggle's Plane interface: the data plane's lifecycle and
// the control plane, with the tray's autostart writer, the control plane's wake-restart
// cancel and its link status. A library of its own, so the toggle's tests link no
// plane.
#pragma once

#include "internal/service/service.h"

namespace vantle::service {

PlanePtr RealDataPlane();
PlanePtr RealControlPlane();
// Every member filled with the daemon's real operation.
Environment RealEnvironment();

}  // namespace vantle::service
