/*
 * Gathers the agent's description for controllers and launches discovery routines on a timer until
 * the context ends. The description draws on configuration, the database, the WAN lookup and the
 * data-plane key; a missing serial number, address or key leaves its field empty instead of
 * failing the answer. The loop does not track what is still running: it launches again on each
 * unconnected tick and relies on a routine returning at once when an earlier run is active. The
 * switches are read once, before the first tick, so a changed row counts from the next call.
 */
#include "internal/controller/provision/discover.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/database/control_plane.h"
#include "internal/database/database.h"
#include "internal/controller/provision/provision_log.h"
#include "internal/network/wan/wan.h"
#include "internal/system/system.h"
#include "internal/system/update/update_constants.h"
#include "model/controller_flags.h"
#include "util/go.h"
#include "util/wait_group.h"

namespace vantle::provision {

namespace ctl = model::controller;

namespace {

std::string Trimmed(std::string s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  // The first erase may empty the string; the second then works on an empty range. `base()` turns
  // the reverse hit into the position just after the last kept character, so " A1 " becomes "A1".
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  return s;
}

std::string WanAddress() {
  auto log = ProvisionLog("get_discover_response");
  auto wan = network::GetHighestPriorityWAN();
  if (!wan) {
    log.Debugf("get highest priority WAN error: {}", wan.error().Message());
    return "";
  }
  auto ip = network::GetInterfaceIpv4Addr(*wan);
  if (!ip) {
    log.Debugf("get interface IPv4 address error: {}", ip.error().Message());
    return "";
  }
  return *ip;
}

std::string DataPlaneNodeID() {
  auto cfg = dataplane::cfg::GetOrInitCfg(dataplane::cfg::kDataPlaneIface);
  if (!cfg) return "";
  auto key = p2p::crypto::UnmarshalPrivateKey(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cfg->PrivateKey.data()), cfg->PrivateKey.size()));
  if (!key) return "";
  auto id = p2p::peer::IDFromPrivateKey(**key);
  return id ? id->String() : "";
}

}  // namespace

database::controller::ProvisionOptionDB GetProvisionOption() {
  auto row = database::First<database::controller::ProvisionOptionDB>(*database::Database());
  return row ? *row : database::controller::ProvisionOptionDB{};
}

ctl::DiscoverResponse getDiscoverResponse(const std::string& nodeID) {
  ctl::DiscoverResponse r;
  r.Name = config::VANTLEAGENTCFG().HostName;
  r.SN = Trimmed(database::LoadSN().value_or(""));
  r.Model = "VantleAgent";
  r.Version = std::string(system::kRunningVersion);
  r.IP = WanAddress();
  r.Status = "3";
  r.NodeID = nodeID;
  r.DataPlaneNodeID = DataPlaneNodeID();
  r.OS = system::GetOS().value;
  return r;
}

void RunDiscover(const util::ContextPtr& ctx, DiscoveryRoutines more, std::chrono::milliseconds tick) {
  const auto options = GetProvisionOption();
  util::WaitGroup wg;
  const auto start = [&](std::function<void(const util::ContextPtr&)> fn) {
    // An empty function is skipped, which is how the default DiscoveryRoutines leaves out relay
    // and mDNS.
    if (fn) util::Go(ctx, wg, util::TaskExit(""), [fn = std::move(fn)](const util::ContextPtr& c) { fn(c); });
  };
  while (!ctx->Wait(util::SystemClock().Now() + tick)) {
    if (ctl::IsConnectedController.load() != 0) continue;
    ProvisionLog("run_discover").Debug("Discovery routines initiated");
    if (!options.DisableMulticast) {
      start(multicastDiscoverResponseHandler);
      start(multicastDiscover);
    }
    if (!options.DisableRelay) start(more.relay);
    if (!options.DisableMDNS) start(more.mdns);
  }
  // The started tasks are counted in `wg`, which lives on this stack, so it must not go away
  // before they end.
  wg.Wait();
}

}  // namespace vantle::provision
