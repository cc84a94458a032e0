// Internal to the report: the sections of one InventoryReport, each built from the
// services the environment names. None fails: a service that fails leaves its
// section's empty or default values.
#pragma once

#include "internal/controller/report/report.h"
#include "model/controller.h"

namespace vantle::report {

model::controller::Dashboard generateDashboard(const Environment& env);
model::controller::HardwareInfo generateHardware(const Environment& env);
model::controller::Network generateWANInfo(const Environment& env);
model::controller::APIService generateAPIService();
// The data plane's node at the top level, its neighbours (always a list) and its
// secure options; all empty when GetNode fails.
model::controller::DataPlane generateDataPlaneNodeInfo(const DataPlaneAccess& dp);
model::controller::DataPlaneTraffic generateDataPlaneTraffic(const DataPlaneAccess& dp);

}  // namespace vantle::report
