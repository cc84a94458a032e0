// Run: the tasks of a running plane, started in a fixed order. Each is counted in WG
// and ends when Ctx is cancelled. The datagram handlers of the joined peers come
// first; the capability warm-up runs inline before the packet path's tasks, which come
// last, so no packet is read before the plane can send it: the TUN reader, the fair
// scheduler and the flow clean-up; each joined peer's sender was started by its join.
#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/forwarding/capabilities.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/receive_datagram.h"
#include "internal/dataPlane/forwarding/routes.h"
#include "internal/dataPlane/p2p/holepunch_hub.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/dataPlane/tun/tun.h"
#include "util/go.h"

namespace vantle::dataplane::forwarding {

void Run(DataPlane& plane) {
  DataPlanePtr self = plane.shared_from_this();
  // Read now, so that the peers' first flows are not refused while a read is pending;
  // a failure keeps the last good rules and is logged by the whitelist.
  (void)service::DefaultWhitelist().RefreshOwnRules();

  // The route upkeep starts first; the switchable workers and the datagram handlers
  // before the link-status tasks; the capability warm-up and the packet path last.
  StartRouteManager(self);

  // The agent-to-agent view was filled by DataPlaneInit, before the plane was published.
  util::Go(plane.Ctx, plane.WG,
           util::TaskExit("Exiting agent to agent module", util::LogLevel::Debug, "dataplane",
                          {{"module", "dataplane"}, {"fn", "run"}}),
           [self](const util::ContextPtr& ctx) { agenttoagent::RunAgentToAgent(ctx, self->A2A, self->WG); });

  // The hub marks its own group done; the task's count is the plane's.
  util::Go(plane.Ctx, plane.WG, util::TaskExit(""), [](const util::ContextPtr& ctx) {
    util::WaitGroup own;
    own.Add(1);
    overlay::HolePunchWebSocket().Run(ctx, own);
  });

  plane.startSwitchableWorkers();
  syncDatagramHandlersForTunnelMode(plane);
  StartLinkStatusTasks(self);

  // No packet is read before the peers had their chance to tell what they read.
  warmTransportCapabilities(plane);
  StartOutboundPath(self);
}

}  // namespace vantle::dataplane::forwarding
