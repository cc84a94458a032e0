// The controller's word on this agent's neighbours: every kNeighborCheckInterval the
// controller is asked which devices it still knows for this agent, and each stored
// neighbour it no longer lists is deleted from the running data plane. An empty list
// is never taken to mean that every neighbour left.
//
// Thread safety: getDeviceListByCPIP and CheckNeighborsOnce may be called from any
// thread that may block (one HTTP exchange of up to 10 s); the task is started once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "util/timer_service.h"

namespace vantle::dataplane::agenttocontroller {

inline constexpr std::chrono::seconds kNeighborCheckInterval{10};
inline constexpr std::chrono::seconds kListTimeout{10};
inline constexpr std::size_t kMaxListBody = 10485760;
inline constexpr std::string_view kListPath = "/api/v2/inventory/listbyip";

// What the check reads of the rest of the daemon; empty members take the real ones.
struct Environment {
  util::TimerService* timers = nullptr;  // the ticker's; null: the process-wide one
  // The control plane's own tunnel address as stored in the plane ("100.64.0.7/10");
  // nullopt when no control plane exists.
  std::function<std::optional<std::string>()> agentIP;
  // The stored neighbours' peer IDs, in stored order.
  std::function<std::vector<std::string>()> neighbors;
  // True while a data plane runs.
  std::function<bool()> running;
  std::function<void(const std::string& peer)> deleteNeighbor;
};
void SetEnvironment(Environment env);

// The query's path and keys, sorted and URL-encoded ("vpnIP" up to its first "/").
std::string ListQuery(std::string_view agentIP);

// The devices the controller lists for this agent: peer ID -> status text.
util::Result<std::map<std::string, std::string>> getDeviceListByCPIP();

// One tick of the check.
void CheckNeighborsOnce();

// Starts the check's task on the first call; later calls do nothing. `afterTick` (the
// test node, tests) is told when each tick has ended.
void CheckIfNeighborLeaveController(std::function<void()> afterTick = {});

}  // namespace vantle::dataplane::agenttocontroller
