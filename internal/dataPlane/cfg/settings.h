// The data plane's small settings tables. Per peer (keyed by peer ID): what the peer
// announced over the agent-to-agent protocol (exit-node mode, LAN subnet sharing,
// route to its exit node, device name and OS, tunnel mode, DHT switch) and whether
// agent-to-agent work for it is pending. Node-wide: the secure options, the
// environment rules, the own relay addresses with the relay rate limit, and the
// subnets routed to the exit node.
//
// Rules shared by every operation here:
// - a missing row reads as the documented default; the three reads marked "stores
//   the default" also write it;
// - a save of several statements (a parent with its children, a rebuilt table, a
//   read-modify-write) is one transaction: it happens whole or not at all;
// - list reads and the node-wide reads report database errors instead of answering
//   an empty list or a default;
// - removes delete rows for good, children included.
//
// Thread safety: plain functions over the shared database handle; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/database/dataplane_tables.h"
#include "util/result.h"
#include "model/dataplane.h"

namespace vantle::dataplane::cfg {

namespace dbdp = vantle::database::dataplane;
using model::dataplane::DeviceInfo;
using model::dataplane::EnvRule;
using model::dataplane::LANSubnet;
using model::dataplane::RouteSubnetToExitOutput;
using model::dataplane::RouteToExitOutput;
using model::dataplane::SecureOption;
using model::dataplane::SelfOwnRelayAddrsOutput;

inline constexpr const char* kDefaultTunnelMode = "high_throughput";
inline constexpr int64_t kDefaultRelayRateLimitMbps = 1024;

// ---- Exit-node mode of a peer ----
util::Status SaveExitNode(bool enable, const std::string& id);
// False for a peer never seen, and stores the default (false) for it.
util::Result<bool> GetExitNode(const std::string& id);
util::Result<std::vector<dbdp::ExitNodeModeDB>> ExitNodeList();
util::Status RemoveExitNode(const std::string& id);

// ---- LAN subnet sharing of a peer ----
struct LANSubnetSharing {
  bool Enable = false;
  std::vector<LANSubnet> List;  // in the order saved
};
// The switch and the subnets, the children replaced as a whole.
util::Status SaveLANSubnetSharing(bool enable, const std::vector<LANSubnet>& subnets,
                                  const std::string& id);
// Disabled with no subnets for a peer never seen, and stores that default.
util::Result<LANSubnetSharing> GetLANSubnetSharing(const std::string& id);
// Every row with its subnets.
util::Result<std::vector<dbdp::LANSubnetSharingDB>> GetLANSubnetSharingList();
util::Status RemoveLANSubnetSharing(const std::string& id);

// ---- Route to exit of a peer ----
// The switch and DNS, the exit node (also when both its texts are empty) and the
// subnets, the children replaced as a whole.
util::Status SaveRouteToExit(const std::string& id, bool enable, const std::string& exitDeviceName,
                             const std::string& exitIP, const std::string& dns,
                             const std::vector<std::string>& subnets);
// Status stays false. An empty output (subnets an empty list) for a peer never seen,
// and stores that default.
util::Result<RouteToExitOutput> GetRouteToExit(const std::string& id);
// Every row with its exit node and subnets.
util::Result<std::vector<dbdp::RouteToExitDB>> GetRouteToExitList();
util::Status RemoveRouteToExit(const std::string& id);

// ---- Device name and OS of a peer ----
util::Status SaveDeviceInfo(const std::string& deviceName, const std::string& os,
                            const std::string& id);
// The stored values, else those of the peer's configuration (empty for an unknown
// peer). Never fails.
DeviceInfo GetDeviceInfo(const std::string& id);
util::Result<std::vector<dbdp::DeviceInfoDB>> GetDeviceInfoList();
util::Status RemoveDeviceInfo(const std::string& id);

// ---- Pending agent-to-agent work for a peer ----
// Marks the peer. A peer already marked keeps its one row, whose updated_at moves
// forward (strictly, so a replay that began before can tell).
util::Status SaveAgentToAgentPendingTask(const std::string& id);
// ErrRecordNotFound (database.h) when the peer has no pending work.
util::Result<dbdp::PendingTaskDB> GetAgentToAgentPendingTask(const std::string& id);
util::Result<std::vector<dbdp::PendingTaskDB>> GetAgentToAgentPendingTaskList();
util::Status RemoveAgentToAgentPendingTask(const std::string& id);
// Deletes the peer's row only when its updated_at is still `seen` (read before a
// replay); true when it was deleted, false when it was saved again or is gone.
util::Result<bool> RemoveAgentToAgentPendingTaskIfUnchanged(const std::string& id, vantle::database::Time seen);

// ---- Tunnel mode of a peer or of this node ----
util::Status SaveTunnelMode(const std::string& mode, const std::string& id);
// kDefaultTunnelMode when there is no row, its mode is empty or it cannot be read.
std::string GetTunnelModeByID(const std::string& id);
util::Status RemoveTunnelMode(const std::string& id);
// This node's own mode, under its peer ID (the node record must exist).
util::Status UpdateTunnelMode(const std::string& mode);
std::string GetTunnelMode();

// ---- DHT switch of a peer ----
util::Status SaveDHTConfig(bool enable, const std::string& id);
// False when there is no row or it cannot be read.
bool GetDHTConfigByID(const std::string& id);
util::Status RemoveDHTConfig(const std::string& id);

// ---- Secure options of this node ----
// Replaces the one row; echoes `options`.
util::Result<SecureOption> UpdateSecureOptionCfg(const SecureOption& options);
// Without a row: DisableDHT true, the other four false.
util::Result<SecureOption> GetSecureOptionCfg();
// This node's DHT switch: DisableDHT := !enable, the other options kept.
util::Status UpdateDHTConfig(bool enable);

// ---- Environment rules of this node ----
// Replaces every rule, in the given order. Rule names must be distinct; a repeated
// name is refused before anything is written. Echoes `rules`.
util::Result<std::vector<EnvRule>> UpdateEnvRules(const std::vector<EnvRule>& rules);
util::Result<std::vector<EnvRule>> GetEnvRules();

// ---- Own relay addresses and relay rate limit ----
// `identification` absent keeps the stored identification addresses; an empty list
// clears them.
util::Status UpdateRelayAddrs(const std::vector<std::string>& relays,
                              const std::optional<std::vector<std::string>>& identification,
                              int64_t rateLimitMbps);
// Without a row: two empty lists and kDefaultRelayRateLimitMbps. Status stays false.
util::Result<SelfOwnRelayAddrsOutput> GetRelayAddrs();

// ---- Subnets routed to the exit node ----
util::Status UpdateRouteSubnetToExit(const std::vector<std::string>& subnets);
// An empty list without a row (the table is not created). RouteToExit stays empty
// and Status false.
util::Result<RouteSubnetToExitOutput> GetRouteSubnetToExit();

}  // namespace vantle::dataplane::cfg
