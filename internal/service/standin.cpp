/*
 * Seeds the stored data-plane record from a configuration section and keeps its neighbours
 * connected. ApplyStandinNode writes the node's address and then each neighbour, unless a
 * different address is already stored. KeepStandinNeighbors starts one background thread that
 * dials, through the running data plane's host, those neighbours that are not connected.
 */
#include "internal/service/standin.h"

#include <chrono>
#include <thread>

#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/database/database.h"
#include "internal/logger/logger.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/peer/addr_info.h"
#include "util/context.h"

namespace vantle::service {
namespace {

namespace cfg = dataplane::cfg;

// The pause after a round has ended, so slow dials push the next round back.
constexpr auto kKeepEvery = std::chrono::seconds(2);
constexpr auto kDialTimeout = std::chrono::seconds(5);

logger::Entry StandinLog() { return logger::With({{"module", "daemon"}, {"fn", "standin_node"}}); }

}  // namespace

util::Result<std::string> StoredDataPlaneAddress() {
  auto stored = cfg::GetCfg();
  if (!stored) {
    // No record yet is a normal first start: the empty text lets ApplyStandinNode go ahead.
    if (util::Is(stored.error(), database::ErrRecordNotFound)) return std::string();
    return stored.error();
  }
  return stored->IpAddr;
}

util::Result<bool> ApplyStandinNode(const config::StandinNodeSettings& standin) {
  if (standin.TunnelIP.empty()) return false;
  VTRY_ASSIGN(std::string stored, StoredDataPlaneAddress());
  // The section's own record of an earlier start is brought up to date (neighbours
  // added or edited); any other stored record wins.
  if (!stored.empty() && stored != standin.TunnelIP) {
    StandinLog().WithFields({{"ip_addr", stored}}).Info("Stored data-plane record in use; standin_node not applied");
    return false;
  }
  // The record keeps the identity found or created here; the section supplies just the address.
  VTRY_ASSIGN(auto self, cfg::GetOrInitCfg(cfg::kDataPlaneIface));
  model::dataplane::Node node;
  node.Id = self.Id;
  node.IpAddr = standin.TunnelIP;
  VTRY(cfg::UpdateCfg(node));
  for (const auto& nb : standin.Neighbors) {
    VTRY_ASSIGN(auto peer, cfg::GetPeerCfg(nb.Id));
    // An empty Id means the neighbour is not stored yet; a repeated start edits it instead of
    // adding it twice.
    const std::string_view mode = peer.Id.empty() ? cfg::kModeAdd : cfg::kModeEdit;
    VTRY(cfg::SetupPeer2Cfg(mode, nb.Id, nb.IpAddr, "", false, "", cfg::LanText(""), "", "", "", true));
  }
  StandinLog()
      .WithFields({{"id", self.Id}, {"ip_addr", standin.TunnelIP}, {"neighbors", standin.Neighbors.size()}})
      .Warn("stand-in node record from the configuration in use");
  return true;
}

void KeepStandinNeighbors(const config::StandinNodeSettings& standin) {
  std::vector<p2p::peer::AddrInfo> peers;
  for (const auto& nb : standin.Neighbors) {
    // An entry that does not parse is left out and the others are still kept.
    auto info = p2p::peer::AddrInfoFromString(nb.Addr + "/p2p/" + nb.Id);
    if (info) peers.push_back(*info);
  }
  if (peers.empty()) return;
  // Reached only with a usable peer, so an empty call does not use up the single start. The first
  // list stays for the life of the process.
  static std::once_flag once;
  std::call_once(once, [peers = std::move(peers)] {
    // Never cancelled: the task lives as long as the process; its context paces it.
    auto pace = util::WithCancel(util::Background()).first;
    std::thread([peers, pace] {
      for (;;) {
        // Looked up anew each round, so a plane that was restarted is picked up; without one the
        // round dials nobody.
        auto plane = dataplane::dataplane::CurrentRunning();
        auto host = plane ? plane->Host : nullptr;
        for (const auto& peer : host ? peers : std::vector<p2p::peer::AddrInfo>{}) {
          const auto state = host->Network()->Connectedness(peer.ID);
          if (state == p2p::network::Connectedness::Connected || state == p2p::network::Connectedness::Limited) {
            continue;
          }
          // Dials run one after another, each with its own limit: three unreachable peers can take
          // 15 s, plus the 2 s pause.
          auto ctx = util::WithTimeout(util::Background(), kDialTimeout).first;
          (void)host->Connect(ctx, peer);
        }
        (void)pace->Wait(std::chrono::steady_clock::now() + kKeepEvery);
      }
    }).detach();
  });
}

}  // namespace vantle::service
