// Building and initialising a data plane: the record from the stored configuration
// (NewDataPlane), then the device, the node and the overlay route (DataPlaneInit).
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/forwarding/capabilities.h"
#include "internal/dataPlane/forwarding/deliver.h"
#include "internal/dataPlane/forwarding/drop_log.h"
#include "internal/dataPlane/forwarding/forwarding.h"
#include "internal/dataPlane/forwarding/outbound_path.h"
#include "internal/dataPlane/forwarding/peers.h"
#include "internal/dataPlane/forwarding/receive_stream.h"
#include "internal/dataPlane/forwarding/reorder.h"
#include "internal/dataPlane/p2p/node.h"
#include "internal/dataPlane/service/whitelist.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/logger/logger.h"
#include "internal/p2pguard/p2pguard.h"
#include "platform/ip.h"
#include "p2pstack/core/network/conn.h"

namespace vantle::dataplane::forwarding {

namespace {

logger::Entry InitLog() { return logger::With({{"module", "dataplane"}, {"fn", "init"}}); }

std::mutex& TunNameMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& TunName() {
  static auto* name = new std::string(tun::kDefaultName);  // guarded by TunNameMu
  return *name;
}

// A priority that is not a decimal number counts as 0.
int64_t RulePriority(const md::ForwardingRule& r) {
  int64_t v = 0;
  const char* b = r.Priority.data();
  const char* e = b + r.Priority.size();
  auto [p, ec] = std::from_chars(b, e, v);
  return (ec == std::errc() && p == e) ? v : 0;
}

std::vector<std::string> SplitLAN(const std::string& lan) {
  std::vector<std::string> out;
  if (lan.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = lan.find(',', start);
    out.push_back(lan.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A text whose first piece is empty holds no subnet.
  if (out.front().empty()) out.clear();
  return out;
}

// A stored list; absent reads as empty.
template <class T>
std::vector<T> Items(const std::optional<std::vector<T>>& list) {
  return list ? *list : std::vector<T>();
}

util::Result<int> ParsePort(const std::string& text) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0 || v > 65535) {
    return util::Errorf("invalid tunnel port {:?}", text);
  }
  return v;
}

}  // namespace

std::string DataPlaneTunName() {
  std::lock_guard lk(TunNameMu());
  return TunName();
}

void SetDataPlaneTunName(std::string name) {
  std::lock_guard lk(TunNameMu());
  TunName() = std::move(name);
}

DataPlane::DataPlane(int tunMTU, const BuildOptions& opts)
    : TunMTU(tunMTU),
      clock(opts.clock ? *opts.clock : util::SystemClock()),
      timers(opts.timers ? *opts.timers : util::DefaultTimerService()),
      pools(tunMTU, opts.packetPoolBytes),
      TunnelAddr(std::make_shared<overlay::TunnelAddress>()),
      FairScheduleChan(std::make_shared<WakeChan>(kWakeChanCapacity)),
      LinkStatusChan(std::make_shared<util::Chan<LinkStatusData>>(kLinkStatusChanCapacity)),
      CheckLinkStatusChan(std::make_shared<util::Chan<std::string>>(kWakeChanCapacity)),
      Workers(DefaultSwitchWorkers()) {
  std::tie(Ctx, Cancel) = util::WithCancel(util::Background());
  Out = std::make_unique<Outbound>(*this);
  ReceiveDrops = std::make_unique<DropLog>(clock);
  // Gap expiries run on the executor, not on the timer service's thread.
  RawFrameReorderStates = std::make_unique<RawFrameReorders>(
      pools.RawPacketPool, timers,
      [this](std::span<const std::span<const uint8_t>> frames) -> util::Status {
        if (!TunWriter) return util::Error::New("no TUN device");
        return TunWriter->WriteRawBatch(frames);
      },
      &util::DefaultExecutor());
}

DataPlane::~DataPlane() {
  if (Cancel) Cancel();
}

std::string DataPlane::TunnelAddress() const {
  std::shared_lock lk(CfgMux);
  return Cfg.IpAddr;
}

util::Result<std::optional<std::string>> overlayRouteSubnet(std::string_view address) {
  if (address.empty()) return std::optional<std::string>();
  auto net = platform::ParseCIDR(address);
  if (!net) return util::Errorf("invalid tunnel address {:?}: {}", address, net.error());
  return std::optional<std::string>(net->net.String());
}

util::Result<DataPlanePtr> NewDataPlane(const BuildOptions& opts) {
  // The stored node record; a new identity only when none exists. A record that cannot
  // be read, or a key that does not decode, fails: the stored key is never replaced.
  VTRY_ASSIGN(auto identity, cfg::LoadNodeIdentity(DataPlaneTunName()));
  VTRY_ASSIGN(auto peers, cfg::GetPeerCfgList());
  VTRY_ASSIGN(auto rules, cfg::GetForwardingRuleList());
  VTRY_ASSIGN(auto secure, cfg::GetSecureOptionCfg());
  VTRY_ASSIGN(auto relays, cfg::GetRelayAddrs());
  VTRY_ASSIGN(auto toExit, cfg::GetRouteSubnetToExit());

  BuildOptions o = opts;
  if (o.packetPoolBytes == 0) o.packetPoolBytes = config::VANTLEAGENTCFG().DataPlane.PacketPoolBytes;
  auto plane = std::make_shared<DataPlane>(cfg::GetMTU(), o);
  DataPlane& p = *plane;
  p.Cfg = std::move(identity.cfg);
  p.Peers = Items(peers);
  p.SecureOption = secure;
  std::vector<std::string> own = Items(relays.MultiAddrs);
  if (!own.empty()) {
    p.RelayRateLimit = relays.RateLimitMbps * kBytesPerMbit;
    p.SelfOwnRelayAddrs = std::move(own);
  } else {
    p.RelayRateLimit = kDefaultRelayRateLimit;
  }
  p.IdentificationRelayAddrs = Items(relays.IdentificationMultiAddrs);
  p.Routes.routeToExit = p.Cfg.RouteToExit;
  p.Routes.dns = p.Cfg.DNS;
  p.Routes.subnets = Items(toExit.Subnet);
  p.MasqueradeSubnet = SplitLAN(p.Cfg.LAN);
  p.ExitNode = p.Cfg.ExitNode;
  p.RuleTable = Items(rules);
  std::stable_sort(p.RuleTable.begin(), p.RuleTable.end(),
                   [](const auto& a, const auto& b) { return RulePriority(a) > RulePriority(b); });
  p.TunnelMode = cfg::GetTunnelMode();
  p.TunnelAddr->Set(p.Cfg.IpAddr);
  return plane;
}

namespace {

// The agent-to-agent view of the plane. Filled before the lifecycle publishes the
// plane: requests read it through the current plane from then on.
void FillAgentToAgent(const DataPlanePtr& plane) {
  agenttoagent::Plane& a = plane->A2A;
  a.host = plane->Host.get();
  a.links = &plane->LinkStatus;
  a.routes = &plane->Routes;
  std::weak_ptr<DataPlane> weak = plane;
  a.tunnelAddress = [weak] {
    auto p = weak.lock();
    return p ? p->TunnelAddress() : std::string();
  };
  a.setRoute = [weak](std::string_view action, const std::vector<std::string>& prefixes) -> util::Status {
    auto p = weak.lock();
    if (!p || !p->TunDev) return util::Error::New("tun device is not available");
    return p->TunDev->SetRoute(action, prefixes);
  };
}


}  // namespace

util::Status DataPlaneInit(DataPlane& plane) {
  std::vector<md::PeerCfg> stored;
  {
    std::shared_lock lk(plane.CfgMux);
    stored = plane.Peers;  // a join whose link has ended reads the list again
  }
  for (const auto& peer : stored) {
    if (!peer.Status) continue;
    if (auto joined = NewJoinedPeer(plane, peer); !joined.status) {
      return util::Errorf("error joining peer with config: {}", joined.status.error());
    }
  }
  std::string address = plane.TunnelAddress();
  std::string iface;
  {
    std::shared_lock lk(plane.CfgMux);
    iface = plane.Cfg.Iface.empty() ? std::string(tun::kDefaultName) : plane.Cfg.Iface;
  }
  // No address: the device comes up without one.
  std::string devAddr = address.empty() ? "0.0.0.0" : address;
  // TCP segmentation offload on the device: a read or write moves up to 64 KiB of one
  // TCP flow, while peers still get packets within the MTU. "VANTLE_DISABLE_TUN_OFFLOAD"
  // true turns it off.
  const char* noOffload = std::getenv("VANTLE_DISABLE_TUN_OFFLOAD");
  const bool offload = !(noOffload && std::string_view(noOffload) == "true");
  auto dev = tun::TUN::New(iface, {tun::Address(devAddr), tun::MTU(plane.TunMTU), tun::DestAddress(devAddr)},
                           offload);
  if (!dev) return util::Errorf("error creating TUN Device: {}", dev.error());
  plane.TunDev = std::shared_ptr<tun::TUN>(std::move(*dev));
  SetDataPlaneTunName(plane.TunDev->Name());
  plane.TunWriter = NewTunPacketWriter(plane.TunDev);

  auto port = ParsePort(config::VANTLEAGENTCFG().DataPlaneTunPort);
  if (!port) return util::Errorf("error creating LibP2P Node: {}", port.error());

  if (auto st = p2pguard::RegisterOverlay(DataPlaneTunName(), {address}); !st) {
    InitLog().WithFields({{"ip_addr", address}}).WithError(st.error())
        .Warn("Failed to register overlay CIDR; P2P dials into the tunnel stay unguarded");
  }

  // Peers' first flows must not be refused while the first read of the own rules is
  // pending.
  if (!plane.ReceiveWhitelist) (void)service::DefaultWhitelist().RefreshOwnRules();

  std::string key, mode;
  {
    std::shared_lock lk(plane.CfgMux);
    key = plane.Cfg.PrivateKey;
  }
  {
    std::shared_lock lk(plane.TunnelModeMux);
    mode = plane.TunnelMode;
  }
  auto node = overlay::CreateNode(plane.Ctx, plane.WG, std::move(key), *port, StreamHandlerFor(plane.shared_from_this()),
                                   plane.TunnelAddr, mode);
  if (!node) return util::Errorf("error creating LibP2P Node: {}", node.error());
  plane.Host = *node;
  FillAgentToAgent(plane.shared_from_this());
  // The peers joined above could not be asked before the node existed.
  primeTransportCapabilities(plane);

  if (auto st = plane.TunDev->Up(); !st) return util::Errorf("error bring up tun device: {}", st.error());

  auto subnet = overlayRouteSubnet(address);
  if (!subnet) return util::Errorf("error setting route rule: {}", subnet.error());
  if (!*subnet) {
    InitLog().Debug("No tunnel address assigned yet; skipping overlay route installation until node config arrives");
    return {};
  }
  if (auto st = plane.TunDev->SetRoute("add", {**subnet}); !st) {
    return util::Errorf("error setting route rule: {}", st.error());
  }
  return {};
}

}  // namespace vantle::dataplane::forwarding
