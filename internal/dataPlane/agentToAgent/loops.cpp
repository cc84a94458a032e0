// The long-lived work of the protocol: the announcement passes, the replay of pending
// tasks and the task that starts them.
#include <set>

#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/agentToAgent/handler.h"
#include "internal/dataPlane/agentToAgent/messages.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/logger/logger.h"
#include "model/json.h"
#include "p2pstack/core/host/host.h"
#include "util/go.h"

namespace vantle::dataplane::agenttoagent {
namespace {

// The period runs on its own: a pass started by the trigger does not postpone the next tick.
constexpr auto kAnnounceInterval = std::chrono::seconds(10);
constexpr auto kReplayInterval = std::chrono::seconds(10);
constexpr auto kAddressPoll = std::chrono::seconds(1);

logger::Entry LoopLog(std::string_view fn) { return logger::With({{"module", "dataplane"}, {"fn", fn}}); }

// Ticks of a period on the plane's timers into a one-slot queue; a tick not yet taken
// absorbs the next. The queue is shared with the timer's callback, which may still be
// running on the timer thread while the Ticker goes.
class Ticker {
 public:
  // The callback holds its own copy of the shared pointer, so a late TrySend still finds a live
  // queue after the Ticker is gone. Its result is dropped because a full slot already stands for a
  // waiting tick.
  Ticker(util::TimerService& timers, util::Duration period)
      : ticks_(std::make_shared<util::Chan<bool>>(1)), timer_(timers, [t = ticks_] { (void)t->TrySend(true); }) {
    // The first tick comes one full period after construction, so a caller that wants work done at
    // once must do it before it starts waiting.
    timer_.ResetPeriodic(timers.clock().Now() + period, period);
  }
  ~Ticker() { timer_.Stop(); }
  // The reference is to a queue the Ticker shares in, so the Ticker must stay alive as long as a
  // select waits on it.
  util::Chan<bool>& ticks() { return *ticks_; }

 private:
  // Must stay declared before timer_: members are built in this order, and the timer's callback
  // copies this pointer while timer_ is being built.
  std::shared_ptr<util::Chan<bool>> ticks_;
  util::Timer timer_;
};

// Both tickers of a plane go through here, so a plane that brings its own timer service has all
// its periods run on that service's clock.
util::TimerService& TimersOf(Plane& plane) { return plane.timers ? *plane.timers : util::DefaultTimerService(); }

// One replay step: the request sent and a reply of the right type. A refusal (an
// `error` text) still counts as reached: the neighbour's next announcement brings its
// own value back.
bool Replay(Plane& plane, const std::string& peer, std::string_view type, const std::string& payload,
            std::string_view what) {
  auto log = LoopLog("pending_task_handler");
  // An exchange that fails returns false, which keeps the task stored for a later round.
  auto reply = SendCtlMsgWithResponse(plane.host, type, payload, peer);
  if (!reply) {
    log.Debugf("Failed to process pending task for {} to peer {}: {}", what, peer, reply.error().Message());
    return false;
  }
  auto msg = ParseCtlMsg(*reply);
  // The reply must carry the request's type plus the suffix, so "RenameConfig" needs
  // "RenameConfigResponse". A reply that does not parse is treated the same way and the task
  // stays.
  if (!msg || msg->CtlType != ReplyType(type)) {
    log.Debugf("Failed to process pending task for {} to peer {}: unexpected response type", what, peer);
    return false;
  }
  if (!msg->Error.empty()) log.Infof("peer {} refused the replayed {}: {}", peer, what, msg->Error);
  return true;
}

// A task names a neighbour but not the setting that changed, so all six stored settings are sent
// in turn. The first failure ends the attempt, and the next one starts again from the top; a
// neighbour may therefore receive the same value more than once.
bool ReplayTask(Plane& plane, const std::string& peer) {
  auto log = LoopLog("pending_task_handler");
  auto route = cfg::GetRouteToExit(peer);
  if (!route) {
    log.Debugf("Failed to get route to exit config for pending task with peer {}: {}", peer, route.error().Message());
    return false;
  }
  const md::RouteToExitInput routeIn{route->Enable, route->ExitNode, route->DNS, route->Subnets};
  if (!Replay(plane, peer, "SetRouteToExitConfig", model::ToJson(routeIn), "route to exit config")) return false;
  // Each setting is read just before its own exchange, so a change saved while an earlier step
  // waited for its reply is still picked up.
  auto exit = cfg::GetExitNode(peer);
  if (!exit) {
    log.Debugf("Failed to get exit node config for pending task with peer {}: {}", peer, exit.error().Message());
    return false;
  }
  if (!Replay(plane, peer, "SetExitNodeConfig", model::ToJson(md::ExitNodeModeInput{*exit}), "exit node config")) {
    return false;
  }
  auto lan = cfg::GetLANSubnetSharing(peer);
  if (!lan) {
    log.Debugf("Failed to get LAN subnet sharing config for pending task with peer {}: {}", peer,
               lan.error().Message());
    return false;
  }
  if (!Replay(plane, peer, "SetLANSubnetSharingConfig", model::ToJson(md::LANSubnetSharingInput{lan->Enable, lan->List}),
              "LAN subnet sharing config")) {
    return false;
  }
  // Only the name is replayed; the stored OS is not part of the rename request.
  const auto device = cfg::GetDeviceInfo(peer);
  if (!Replay(plane, peer, "RenameConfig", model::ToJson(md::RenameInput{device.DeviceName}), "rename config")) {
    return false;
  }
  if (!Replay(plane, peer, "SetTunnelMode", model::ToJson(md::TunnelModeInput{cfg::GetTunnelModeByID(peer)}),
              "tunnel mode")) {
    return false;
  }
  return Replay(plane, peer, "SetDHTConfig", model::ToJson(md::DHTConfigInput{cfg::GetDHTConfigByID(peer)}),
                "DHT config");
}

}  // namespace

// Neighbours are handled one after another on the calling task. One that cannot be reached costs
// its exchange time but does not keep the others from being tried.
void ReplayPendingTasks(Plane& plane) {
  auto log = LoopLog("pending_task_handler");
  log.Debug("Checking pending tasks for agent to agent");
  auto tasks = cfg::GetAgentToAgentPendingTaskList();
  if (!tasks) return;
  for (const auto& task : *tasks) {
    if (!ReplayTask(plane, task.Id)) continue;
    // A change saved while the replay ran moved the row on: it waits for the next one.
    auto removed = cfg::RemoveAgentToAgentPendingTaskIfUnchanged(task.Id, task.UpdatedAt);
    // Both parts matter: the removal may fail, or succeed and report that no row matched. If the
    // row was read with stamp 5 and a change saved during the replay made it 6, the removal for 5
    // leaves the row for the next round.
    if (removed && *removed) {
      log.Debugf("Pending tasks for agent to agent with peer {} have been processed successfully", task.Id);
    }
  }
}

// The first replay comes one period after the start. Replays run inside the loop, so two never
// overlap here, and ticks that fall due during a long one merge into a single further round.
void PendingTaskHandler(const util::ContextPtr& ctx, Plane& plane) {
  Ticker ticker(TimersOf(plane), kReplayInterval);
  util::RecvCase<bool> tick(ticker.ticks());
  while (util::Select(ctx, tick).ok()) ReplayPendingTasks(plane);
  LoopLog("pending_task_handler").Debug("Pending task handler exiting");
}

void AnnouncementPass(const util::ContextPtr& ctx, Plane& plane) {
  if (ctx->Done() || !plane.host || !plane.links) return;
  // Ids and states are copied out first so that no network send runs inside the Range callback.
  std::vector<std::pair<std::string, std::string>> snapshot;
  plane.links->Range([&](const std::string& id, const md::LinkStatus& l) {
    snapshot.emplace_back(id, l.Status);
    return true;
  });
  // The record is built once and the same text goes to every neighbour. If it cannot be built the
  // whole pass is skipped, and the next pass tries again.
  auto info = GetAgentToAgentInfo(plane);
  if (!info) return;
  const std::string payload = model::ToJson(*info);
  for (const auto& [id, status] : snapshot) {
    if (ctx->Done()) return;
    // Any state other than "offline" is tried. The result of the send is dropped, since the next
    // pass sends the full record again.
    if (status == "offline") continue;
    (void)SendCtlMsg(ctx, *plane.host, kAnnouncementType, payload, id);
  }
}

// Blocks until ctx ends. The plane is held by reference in the pending task and in the stream
// handler, so it must outlive both of them and this call.
void RunAgentToAgent(const util::ContextPtr& ctx, Plane& plane, util::WaitGroup& wg) {
  auto log = LoopLog("run_agent_to_agent");
  auto& timers = TimersOf(plane);
  {
    // The inner scope stops this timer once the address is known, before the long-lived part
    // starts.
    Ticker poll(timers, kAddressPoll);
    util::RecvCase<bool> tick(poll.ticks());
    while (plane.tunnelAddress && plane.tunnelAddress().empty()) {
      // Cancelled while still waiting: nothing has been started yet and wg has not been touched.
      if (!util::Select(ctx, tick).ok()) return;
      log.Debug("IP address not set yet, waiting to start agent to agent module");
    }
  }
  (void)CleanupAgentToAgentData(plane);
  // A task of its own, counted in wg, so a replay waiting on an unreachable neighbour does not
  // hold up the announcements.
  util::Go(ctx, wg, util::TaskExit("", util::LogLevel::Debug, "dataplane"),
           [&plane](const util::ContextPtr& c) { PendingTaskHandler(c, plane); });
  if (plane.routeManager) plane.routeManager();
  if (plane.host) {
    plane.host->SetStreamHandler(std::string(kProtocol), [p = &plane](std::shared_ptr<p2p::network::Stream> s) {
      RecvHandler(s, *p);
    });
  }
  Ticker ticker(timers, kAnnounceInterval);
  util::RecvCase<bool> tick(ticker.ticks());
  // The trigger has one slot, so several changes made during a pass lead to one further pass, not
  // one each.
  util::RecvCase<bool> trigger(AgentToAgentInfoTrigger());
  // afterPass runs even when the announcement itself was skipped, for instance because no host is
  // set.
  auto pass = [&] {
    AnnouncementPass(ctx, plane);
    if (plane.afterPass) plane.afterPass();
  };
  // Neighbours hear from this agent at once instead of after the first period.
  pass();
  while (util::Select(ctx, tick, trigger).ok()) pass();
}

}  // namespace vantle::dataplane::agenttoagent
