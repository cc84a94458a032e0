// The data plane's switchable workers: the DHT workers (bootstrap connections and
// Kademlia discovery), the mDNS worker, the relay connector and the hole-punch runtime,
// as the plane starts them. The switches themselves are DataPlane's (SetDHTEnabled,
// SetMDNSEnabled, SetRelayConfig, SetTunnelMode, in switches.cpp); the worker protocol
// they follow is internal/overlay's (switch_worker.h).
#pragma once

#include "internal/overlay/switch_worker.h"

namespace vantle::dataplane::forwarding {

class DataPlane;

using vantle::overlay::kWorkerStopWait;
using Worker = vantle::overlay::Worker;
using SwitchWorkers = vantle::overlay::SwitchWorkersOf<DataPlane>;

SwitchWorkers DefaultSwitchWorkers();

}  // namespace vantle::dataplane::forwarding
