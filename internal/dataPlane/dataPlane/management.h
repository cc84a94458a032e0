// The data plane's management operations: the node's own settings, the neighbour list,
// starting and stopping neighbour links, the status record, the local and remote
// service lists and whitelists, the own relay addresses and the subnets routed to the
// exit node. The management API, the inventory report and the neighbour-left check
// call them.
//
// Each operation changes the stored configuration and tells a running plane by "DP-"
// events over the local event socket (30 s each), whose handlers change the plane in
// the dispatcher's job; a few change the current plane object directly. While no plane
// runs, the neighbour operations change storage only and send no events (the next
// enable joins from storage); that is decided before anything is stored. Validation
// failures change nothing; any later failure returns the first error met and keeps
// what was stored or announced before it.
//
// Thread safety: every operation may be called from any thread that may block (the
// events and the database block), never from an executor job, and never from a job
// of the blocking pool that serves the event socket when that pool may be full.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "internal/dataPlane/dataPlane/wan_watcher.h"
#include "model/dataplane.h"

namespace vantle::eventsender {
class Dispatcher;
}

namespace vantle::dataplane::dataplane {

namespace md = vantle::model::dataplane;

inline constexpr std::chrono::seconds kEventLimit{30};
inline constexpr const char* kIpsetPath = "/usr/sbin/ipset";

struct ManagementEnv {
  PlaneControl* plane = nullptr;   // null: the daemon's lifecycle
  std::string ipsetPath = kIpsetPath;
  util::Duration eventLimit = kEventLimit;
};

class Management {
 public:
  explicit Management(ManagementEnv env = {});
  ~Management();

  // The node record, the secure options, the environment rules and the neighbours.
  util::Result<md::GetNodeOutput> GetNode();
  util::Status SetNode(const md::SetNodeInput& in);
  // `nodes` is the whole new neighbour list.
  util::Status AddNeighbor(const std::vector<md::Node>& nodes);
  util::Status EditNeighbor(const std::string& id, const md::Node& node);
  // Also forgets the neighbour's agent-to-agent data and its whitelist state.
  util::Status DeleteNeighbor(const std::string& id);
  util::Status Stop(const md::Link& link);
  util::Status Start(const md::Link& link);
  util::Status Restart(const md::Link& link);
  // Live while the current plane runs (neighbours by peer ID), else from storage.
  md::StatusOutput GetStatus();
  // An empty peer or this node's ID: the local services; else asked of the peer.
  util::Result<md::ServicesOutput> GetServices(const std::string& peer, bool refresh);
  util::Status EditService(const std::string& peer, const md::Service& service);
  util::Status SetServiceWhitelist(const std::string& peer, bool enable);
  util::Result<md::SelfOwnRelayAddrsOutput> GetSelfOwnRelayAddrs();
  // `identification` nullopt keeps the stored identification relays.
  util::Status SetSelfOwnRelayAddrs(const std::vector<std::string>& relays,
                                    const std::optional<std::vector<std::string>>& identification,
                                    int64_t rateLimitMbps);
  util::Result<md::RouteSubnetToExitOutput> GetRouteSubnetToExit();
  util::Status SetRouteSubnetToExit(const std::vector<std::string>& subnets);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The daemon's operations, over its lifecycle.
Management& DefaultManagement();

// Registers the ten "DP-" events on `d`: "DP-Up" and "DP-Down" enable and disable
// through `plane` (answering "error" empty or the failure's text), "DP-GetStatus"
// answers for its current plane, the seven others are handled by its running plane;
// without one they answer "data plane is not running".
// `plane` must outlive the handlers' use.
void RegisterDataPlaneEvents(eventsender::Dispatcher& d, PlaneControl& plane);

}  // namespace vantle::dataplane::dataplane
