// The switchable workers as the data-plane node package provides them, given what the
// plane holds: its node, peer table, link status, hole-punch stages, routes and device.
#include <map>

#include "internal/billing/session_reporter.h"
#include "internal/config/config.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/p2p/discovery.h"
#include "internal/dataPlane/p2p/holepunch.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/dataPlane/p2p/relay.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/overlay/overlay.h"
#include "p2pstack/core/network/network.h"

namespace vantle::dataplane::forwarding {

namespace {

namespace dpov = vantle::dataplane::overlay;

std::vector<std::string> DefaultRelayAddrs() { return config::VANTLEAGENTCFG().Overlay.RelayAddrs; }

// The neighbours the relay loop reaches and the options it reads, as the plane holds
// them when the loop starts.
void FeedRelayPlane(DataPlane& p) {
  // The peer list is copied in a scope of its own, so CfgMux is released before SetNeighbours runs
  // and the relay plane never takes its own locks under it.
  std::vector<md::PeerCfg> peers;
  {
    std::shared_lock lk(p.CfgMux);
    peers = p.Peers;
  }
  dpov::RelayPlane().SetNeighbours(std::move(peers));
  // Just the two flags set below are carried over; the other fields of opt keep their defaults, so
  // the relay plane can't learn the plane's remaining secure options from here.
  md::SecureOption opt;
  opt.DisableRelayTransport = p.SecureOption.DisableRelayTransport;  // read only
  opt.DisableUDPHolePunch = p.SecureOption.DisableUDPHolePunch;
  dpov::RelayPlane().SetSecureOption(opt);
}

// Neighbours and options are fed in before the loop starts, since the loop reads them from
// RelayPlane(). The status callback holds the plane by reference, so the plane must outlive the
// workers counted in wg.
void StartRelay(const util::ContextPtr& ctx, DataPlane& p, util::WaitGroup& wg, std::vector<std::string> own) {
  FeedRelayPlane(p);
  dpov::LinkStatusFn status = [&p](const std::string& id) -> std::optional<std::string> {
    auto l = p.LinkStatus.Load(id);
    // An unknown peer gives nullopt, which the caller can tell apart from a stored status that is
    // an empty string.
    if (!l) return std::nullopt;
    return l->Status;
  };
  (void)dpov::ConnectToRelayNodes(ctx, *p.Host, wg, dpov::RelayPlane(), std::move(status), std::move(own));
}

// Most inputs are closures over the plane instead of copies, so each call sees the links, peers
// and routes of that moment. They hold p by reference and are valid only while the plane lives.
dpov::HolePunchInputs PunchInputs(DataPlane& p) {
  dpov::HolePunchInputs in;
  in.neighbours = [&p] {
    std::map<std::string, std::string> out;
    p.LinkStatus.Range([&](const std::string& id, const md::LinkStatus& l) {
      out[id] = l.DeviceName;
      return true;
    });
    return out;
  };
  in.tunnelAddress = [&p] { return p.TunnelAddress(); };
  in.peerTableKeys = [&p] {
    std::vector<std::string> keys;
    p.PeerTable.Range([&](const std::string& k, const p2p::peer::ID&) {
      keys.push_back(k);
      return true;
    });
    return keys;
  };
  in.routeToExit = [&p] {
    // The view is put together under routeToExitMu, so the exit route and the subnets in it belong
    // to the same state.
    std::lock_guard lk(p.Routes.routeToExitMu);
    return dpov::RouteToExitView{p.Routes.routeToExit, p.RouteToExitConnStatus, p.Routes.subnets};
  };
  // Decided once, when the inputs are built: without a device bypass stays unset, and a device
  // attached later isn't picked up until hole punching starts again.
  if (p.TunDev) in.bypass = dpov::BypassVia(*p.TunDev);
  in.onSuccess = [&p](const std::string& peer, const std::string& device, const std::string& relay) {
    p.holePunchSuccessCallback(peer, device, relay);
  };
  return in;
}

void StartHolePunch(const util::ContextPtr& ctx, DataPlane& p, util::WaitGroup& wg, std::vector<std::string> relays,
                    std::vector<std::string> ident) {
  (void)dpov::UDPHolePunchViaRelay(ctx, *p.Host, p.HolePunchStages, std::move(relays), std::move(ident), wg,
                                 PunchInputs(p));
}

// A plane without a node, or a node without a network, has nothing to close, so both cases return
// quietly; the switch-off clean-up can therefore run before the node exists.
void CloseAllToPeer(DataPlane& p, const p2p::peer::ID& id) {
  if (!p.Host) return;
  if (auto net = p.Host->Network()) (void)net->ClosePeer(id);
}

}  // namespace

// Each entry takes the plane as an argument, so the table is tied to no particular plane and a
// test can swap single entries. The start entries dereference Host and need the node in place
// first.
SwitchWorkers DefaultSwitchWorkers() {
  SwitchWorkers w;
  w.bootstrap = [](const util::ContextPtr& ctx, DataPlane& p, util::WaitGroup& wg) {
    dpov::ConnectToBootstrapNodes(ctx, *p.Host, wg);
  };
  w.dht = [](const util::ContextPtr& ctx, DataPlane& p, util::WaitGroup& wg) {
    dpov::KadDHTDiscover(ctx, *p.Host, p.PeerTable, wg);
  };
  w.mdns = [](const util::ContextPtr& ctx, DataPlane& p, util::WaitGroup& wg) {
    dpov::MDNSDiscover(ctx, *p.Host, p.PeerTable, wg);
  };
  w.relay = StartRelay;
  w.holePunch = StartHolePunch;
  w.closeBootstrapPeers = [](DataPlane& p) {
    for (const auto& [id, info] : vantle::overlay::BootstrapNodeInfos()) CloseAllToPeer(p, id);
  };
  w.closeDHTResidualPeers = [](DataPlane& p) { dpov::CloseDHTResidualPeers(p.Host.get(), p.PeerTable); };
  w.closePeer = CloseAllToPeer;
  w.defaultRelayAddrs = DefaultRelayAddrs;
  w.newSessionReporter = [](DataPlane& p, const std::vector<std::string>& relays) {
    std::string device;
    {
      // The lock covers just the copy of the name; the reporter is built after it is released.
      std::shared_lock lk(p.CfgMux);
      device = p.Cfg.DeviceName;
    }
    return billing::NewSessionReporter(p.Ctx, *p.Host, relays, p.Host->ID().String(), device);
  };
  return w;
}

}  // namespace vantle::dataplane::forwarding
