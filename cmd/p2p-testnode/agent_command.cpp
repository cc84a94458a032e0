// p2p-testnode agent: one agent's data plane under its own VANTLE_AGENT_ROOT, enabled
// and disabled through the daemon's lifecycle, with the plane's WAN watcher and wake
// hook, for tests that run agents in network namespaces. SIGUSR2 records a wake.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/p2p-testnode/commands.h"
#include "cmd/p2p-testnode/idle_signal.h"
#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/provision/discover.h"
#include "internal/controller/provision/overlay_discover.h"
#include "internal/controller/report/report.h"
#include "internal/dataPlane/agentToController/agent_to_controller.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/dataPlane/cfg/settings.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/wan_watcher.h"
#include "internal/network/wan/wan.h"
#include "internal/system/wake/wake.h"
#include "internal/logger/logger.h"
#include "model/controller_flags.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/client/holder.h"
#include "util/blocking_pool.h"
#include "util/go.h"
#include "util/text.h"

namespace p2ptestnode {

namespace {

namespace cfg = vantle::dataplane::cfg;
namespace dp = vantle::dataplane::dataplane;
namespace util = vantle::util;
namespace circuit = p2p::circuitv2::client;

using namespace std::chrono_literals;

constexpr const char* kAgentUsage =
    "usage: p2p-testnode agent --root DIR --port N --tun ADDR/LEN [--mtu N] [--peer ID=IP/LEN@ADDR]...\n"
    "                          [--reserve RELAY-ADDR] [--idle-streams N] [--exit]\n"
    "                          [--route-to-exit IP [--dns IP] [--subnets CIDR,...]] [--lan CIDR,...]\n"
    "                          [--controller-connected] [--watch-wan] [--mode low_latency|high_throughput]\n"
    "                          [--provision-key KEY] [--controller-addr ADDR/p2p/ID]\n";
// How often a neighbour's connection is checked (and dialled when down), how long a
// dial may take, and how often the links are looked at for changes.
constexpr auto kKeepEvery = 1s;
constexpr auto kDialTimeout = 5s;
constexpr auto kLinkPoll = 200ms;
// How long the first reservation on a relay may take, and opening one idle stream.
constexpr auto kReserveTimeout = 20s;
constexpr auto kIdleStreamOpen = 10s;
// The gap a SIGUSR2 wake reports.
constexpr auto kSignalledWakeGap = 60s;

// A neighbour given on the command line: its ID, tunnel address and where to reach it.
struct PeerArg {
  std::string id;
  std::string tun;
  p2p::peer::AddrInfo addr;
};

struct AgentArgs {
  std::string root;
  std::string port;
  std::string tun;
  bool tunGiven = false;
  int mtu = 0;
  std::vector<PeerArg> peers;
  std::optional<p2p::peer::AddrInfo> reserve;  // a relay to be reached through
  int idleStreams = 0;                          // "/dataplane/v1" streams held open, unwritten, per neighbour
  bool exitNode = false;    // acts as an exit node for its neighbours
  std::string routeToExit;  // the tunnel address of the exit node it routes through
  bool watchWAN = false;    // runs the plane's WAN watcher
  std::string dns;          // name resolution through the exit node
  std::vector<std::string> subnets;  // only these destinations go to the exit node
  std::vector<std::string> lan;      // the own LAN subnets it shares
  bool controllerConnected = false;  // stands in for a controller that answers
  std::optional<std::string> provisionKey;  // set: the key is stored and discovery runs
  std::string mode;         // the tunnel mode; empty: the stored one
  std::optional<p2p::peer::AddrInfo> controller;  // set: the control plane runs too
};

std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> out;
  for (auto part : util::SplitFields(text, ",")) out.emplace_back(part);
  return out;
}

// "ID=IP/LEN@MULTIADDR".
bool ParsePeerArg(const std::string& text, PeerArg& out) {
  const auto eq = text.find('=');
  const auto at = text.find('@', eq == std::string::npos ? 0 : eq);
  if (eq == std::string::npos || at == std::string::npos) return false;
  out.id = text.substr(0, eq);
  out.tun = text.substr(eq + 1, at - eq - 1);
  auto id = p2p::peer::Decode(out.id);
  auto ma = p2p::multiaddr::Multiaddr::FromString(text.substr(at + 1));
  if (!id || !ma || out.tun.empty()) return false;
  out.addr.ID = *id;
  out.addr.Addrs = {*ma};
  return true;
}

bool ParseAgentArgs(int argc, char** argv, AgentArgs& a) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--exit") {
      a.exitNode = true;
      continue;
    }
    if (arg == "--watch-wan") {
      a.watchWAN = true;
      continue;
    }
    if (arg == "--controller-connected") {
      a.controllerConnected = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--root") {
      a.root = value;
    } else if (arg == "--port") {
      a.port = value;
    } else if (arg == "--tun") {
      a.tun = value;
      a.tunGiven = true;
    } else if (arg == "--mtu") {
      a.mtu = std::atoi(value.c_str());
    } else if (arg == "--idle-streams") {
      a.idleStreams = std::atoi(value.c_str());
      if (a.idleStreams < 0) return false;
    } else if (arg == "--provision-key") {
      a.provisionKey = value;
    } else if (arg == "--mode") {
      if (value != "low_latency" && value != "high_throughput") return false;
      a.mode = value;
    } else if (arg == "--route-to-exit") {
      a.routeToExit = value;
    } else if (arg == "--dns") {
      a.dns = value;
    } else if (arg == "--subnets") {
      a.subnets = CommaList(value);
    } else if (arg == "--lan") {
      a.lan = CommaList(value);
    } else if (arg == "--controller-addr") {
      auto info = p2p::peer::AddrInfoFromString(value);
      if (!info) return false;
      a.controller = *info;
    } else if (arg == "--reserve") {
      auto info = p2p::peer::AddrInfoFromString(value);
      if (!info) return false;
      a.reserve = *info;
    } else if (arg == "--peer") {
      PeerArg peer;
      if (!ParsePeerArg(value, peer)) return false;
      a.peers.push_back(std::move(peer));
    } else {
      return false;
    }
  }
  return !a.root.empty() && !a.port.empty() && a.tunGiven;
}

sigset_t AgentStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGUSR1);  // prints the counters
  sigaddset(&set, ReleaseIdleSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  return set;
}

// The agent's stored state: its configuration with the tunnel port, its node record
// with the tunnel address and its exit-node settings, and the MTU.
util::Status StoreAgent(const AgentArgs& a) {
  VTRY(vantle::config::EnsureDirectories());
  vantle::config::ConfigOutput c = vantle::config::LoadConfig().config;
  VTRY(vantle::config::SaveConfig(a.provisionKey.value_or(c.ProvisionKey), c.HostName, c.DisableCheckUpdate,
                                  c.EnableIntranetMode, c.MgmtPortHttp, c.MgmtPortHttps, c.ControlPlaneTunPort,
                                  a.port));
  VTRY_ASSIGN(auto self, cfg::GetOrInitCfg(cfg::kDataPlaneIface));
  vantle::model::dataplane::Node node;
  node.Id = self.Id;
  node.IpAddr = a.tun;
  node.ExitNode = a.exitNode;
  node.RouteToExit = a.routeToExit;
  node.DNS = a.dns;
  node.LAN = a.lan;
  VTRY(cfg::UpdateCfg(node));
  if (!a.subnets.empty()) VTRY(cfg::UpdateRouteSubnetToExit(a.subnets));
  // The per-peer records the agent-to-agent exchanges report, kept in step with the
  // node record.
  VTRY(cfg::SaveExitNode(a.exitNode, self.Id));
  VTRY(cfg::SaveRouteToExit(self.Id, !a.routeToExit.empty(), "", a.routeToExit, a.dns, a.subnets));
  if (a.mtu > 0) VTRY(cfg::UpdateMTU(a.mtu));
  if (!a.mode.empty()) VTRY(cfg::SaveTunnelMode(a.mode, self.Id));
  for (const auto& peer : a.peers) {
    VTRY_ASSIGN(auto stored, cfg::GetPeerCfg(peer.id));
    const std::string_view mode = stored.Id.empty() ? cfg::kModeAdd : cfg::kModeEdit;
    VTRY(cfg::SetupPeer2Cfg(mode, peer.id, peer.tun, "", false, "", cfg::LanText(""), "", "", "", true));
  }
  return {};
}

// Keeps a connection from the running plane's node to each neighbour, as `listen
// --connect` does, until ctx ends: links come up without discovery, and again after a
// restart of the plane.
std::thread KeepConnected(const util::ContextPtr& ctx, std::vector<PeerArg> peers) {
  return std::thread([ctx, peers = std::move(peers)] {
    while (!ctx->Done()) {
      dp::DataPlanePtr plane = dp::CurrentRunning();
      std::shared_ptr<p2p::host::Host> host = plane ? plane->Host : nullptr;
      for (const auto& peer : host ? peers : std::vector<PeerArg>{}) {
        const auto state = host->Network()->Connectedness(peer.addr.ID);
        if (state == p2p::network::Connectedness::Connected || state == p2p::network::Connectedness::Limited) continue;
        // A neighbour given by a circuit address is reached over the relay alone.
        auto dial = p2p::network::WithAllowLimitedConn(util::WithTimeout(ctx, kDialTimeout).first, "agent");
        (void)host->Connect(dial, peer.addr);
      }
      (void)ctx->Wait(std::chrono::steady_clock::now() + kKeepEvery);
    }
  });
}

// Reserves on the relay and keeps the reservation renewed; prints the circuit address
// through which neighbours reach this agent ("circuit RELAY-ADDR/p2p/RELAY/p2p-circuit",
// the form a neighbour's --peer takes). Null when the first reservation fails.
std::shared_ptr<circuit::ReservationHolder> ReserveOnRelay(p2p::host::Host& host, const p2p::peer::AddrInfo& relay) {
  auto ctx = util::WithTimeout(util::Background(), kReserveTimeout).first;
  if (auto r = circuit::Reserve(ctx, host, relay); !r) {
    std::printf("error reserve: %s\n", r.error().Message().c_str());
    return nullptr;
  }
  circuit::HolderOptions ho;
  ho.OnExpired = [id = relay.ID](const util::Error& e) {
    std::fprintf(stderr, "reserve: reservation on %s lapsed: %s\n", id.String().c_str(), e.Message().c_str());
  };
  auto holder = circuit::ReservationHolder::Start(host, relay, std::move(ho));
  for (const auto& m : relay.Addrs) {
    std::printf("circuit %s/p2p/%s/p2p-circuit\n", m.String().c_str(), relay.ID.String().c_str());
  }
  return holder;
}

// Prints "link <short ID> <status> <endpoint>" for each neighbour whose link changed.
void PrintLinkChanges(const dp::DataPlane& plane, const std::vector<PeerArg>& peers,
                      std::map<std::string, std::string>& last) {
  for (const auto& peer : peers) {
    auto link = plane.LinkStatus.Load(peer.id);
    const std::string now = link ? link->Status + " " + link->EndPoint : "gone";
    if (last[peer.id] == now) continue;
    last[peer.id] = now;
    std::printf("link %s %s\n", util::ShortString(peer.id).c_str(), now.c_str());
    std::fflush(stdout);
  }
}

// Prints "streams in <short ID> <n>" whenever the number of "/dataplane/v1" streams a
// neighbour has open towards this agent changes.
void PrintInboundStreams(const dp::DataPlane& plane, const std::vector<PeerArg>& peers,
                         std::map<std::string, std::size_t>& last) {
  for (const auto& peer : peers) {
    std::size_t n = 0;
    for (const auto& c : plane.Host->Network()->ConnsToPeer(peer.addr.ID)) {
      for (const auto& s : c->GetStreams()) {
        if (s->Stat().Direction == p2p::network::Direction::Inbound && s->Protocol() == "/dataplane/v1") ++n;
      }
    }
    auto [it, fresh] = last.try_emplace(peer.id, n);
    if (!fresh && it->second == n) continue;
    it->second = n;
    std::printf("streams in %s %zu\n", util::ShortString(peer.id).c_str(), n);
    std::fflush(stdout);
  }
}

// Once a neighbour's link is up, opens `n` "/dataplane/v1" streams to it that carry
// nothing and keeps them until the agent stops (the load of many quiet streams on the
// neighbour); prints "idle streams <short ID> <opened>".
void OpenIdleStreams(p2p::host::Host& host, const std::vector<PeerArg>& peers,
                     const std::map<std::string, std::string>& links, int n,
                     std::map<std::string, std::vector<std::shared_ptr<p2p::network::Stream>>>& held) {
  if (n == 0) return;
  for (const auto& peer : peers) {
    auto link = links.find(peer.id);
    if (held.contains(peer.id) || link == links.end() ||
        !(link->second.starts_with("direct") || link->second.starts_with("relay"))) {
      continue;
    }
    auto& streams = held[peer.id];
    const p2p::network::ProtocolID protos[] = {p2p::network::ProtocolID("/dataplane/v1")};
    for (int i = 0; i < n; ++i) {
      auto ctx = p2p::network::WithAllowLimitedConn(util::WithTimeout(util::Background(), kIdleStreamOpen).first,
                                                    "idle-streams");
      auto s = host.NewStream(ctx, peer.addr.ID, protos);
      if (!s) {
        std::fprintf(stderr, "idle-streams: %s\n", s.error().Message().c_str());
        break;
      }
      // An empty write sends the protocol's handshake, so the stream reaches the
      // neighbour now and not at its first bytes.
      if (auto w = (*s)->Write({}); w.Err) {
        std::fprintf(stderr, "idle-streams: %s\n", w.Err.Message().c_str());
        break;
      }
      streams.push_back(*s);
    }
    std::printf("idle streams %s %zu\n", util::ShortString(peer.id).c_str(), streams.size());
    std::fflush(stdout);
  }
}

// "counters stream_tx N stream_rx N datagram_tx N datagram_rx N": the bytes of packets
// on each transport so far.
void PrintCounters(const dp::DataPlane& plane) {
  const auto& c = plane.Counters;
  std::printf("counters stream_tx %lld stream_rx %lld datagram_tx %lld datagram_rx %lld\n",
              static_cast<long long>(c.streamTx.load()), static_cast<long long>(c.streamRx.load()),
              static_cast<long long>(c.datagramTx.load()), static_cast<long long>(c.datagramRx.load()));
  std::fflush(stdout);
}

// After each tick of the neighbour-left check: "neighbors ID..." (stored order).
void PrintNeighbors() {
  std::string line = "neighbors";
  if (auto list = cfg::GetPeerCfgList()) {
    for (const auto& p : vantle::model::Items(*list)) line += " " + p.Id;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int Agent(int argc, char** argv) {
  if (argc > 0 && std::string_view(argv[0]) == "--cp") return CpAgent(argc - 1, argv + 1);
  AgentArgs a;
  if (!ParseAgentArgs(argc, argv, a)) {
    std::fputs(kAgentUsage, stderr);
    return 2;
  }
  ::setenv("VANTLE_AGENT_ROOT", a.root.c_str(), 1);
  sigset_t stop = AgentStopSignals();
  vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Info);
  if (auto st = StoreAgent(a); !st) {
    std::fprintf(stderr, "agent: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto st = ServeManagement(); !st) {
    std::fprintf(stderr, "agent: %s\n", st.error().Message().c_str());
    return 1;
  }
  dp::InstallAgentToAgentHooks();
  // The WAN cache is dropped before the plane's hook runs.
  util::RegisterOnWake(vantle::network::WANAfterWake, "wan");
  dp::RegisterWakeRecovery();
  if (a.controllerConnected) vantle::model::controller::IsConnectedController = 1;
  // Before either plane, as the daemon's start has it.
  vantle::dataplane::agenttocontroller::CheckIfNeighborLeaveController(PrintNeighbors);
  if (auto st = dp::SetStatus("enable", false); !st) {
    std::printf("error %s\n", st.error().Message().c_str());
    return 1;
  }
  dp::DataPlanePtr plane = dp::CurrentRunning();
  if (!plane || !plane->Host) {
    std::printf("error the data plane is not running\n");
    return 1;
  }
  std::printf("peer %s\n", plane->Host->ID().String().c_str());
  for (const auto& m : plane->Host->Network()->ListenAddresses()) std::printf("listen %s\n", m.String().c_str());
  std::shared_ptr<circuit::ReservationHolder> reservation;
  if (a.reserve && !(reservation = ReserveOnRelay(*plane->Host, *a.reserve))) {
    (void)dp::SetStatus("disable", false);
    return 1;
  }
  // Opt-in: without a default route the watcher disables the plane after 50 s.
  if (a.watchWAN) {
    dp::CheckHighestPriorityWANChange(dp::Default(), [] {
      std::printf("wan tick\n");
      std::fflush(stdout);
    });
  }
  if (a.controller) (void)StartControllerLink(*a.controller);
  std::printf("ready\n");
  std::fflush(stdout);

  auto [keepCtx, stopKeeping] = util::WithCancel(util::Background());
  std::thread keeper = KeepConnected(keepCtx, a.peers);
  util::WaitGroup discovery;
  if (a.provisionKey) {
    // As the daemon: discovery on the LAN, by mDNS and through relays, and once
    // provisioned, the reports that tell the controller is there.
    // (--controller-addr has started the reports already.)
    if (!a.controller) {
      vantle::controlplane::LinkInventoryReport();
      std::thread([] { vantle::report::ReportToController(); }).detach();
    }
    util::Go(keepCtx, discovery, "", [](const util::ContextPtr& ctx) {
      vantle::provision::RunDiscover(ctx, vantle::provision::OverlayDiscoveryRoutines());
    });
  }
  std::map<std::string, std::string> last;
  std::map<std::string, std::size_t> lastStreams;
  std::map<std::string, std::vector<std::shared_ptr<p2p::network::Stream>>> idle;
  const auto poll = std::chrono::duration_cast<std::chrono::nanoseconds>(kLinkPoll).count();
  const timespec wait{static_cast<time_t>(poll / 1000000000), static_cast<long>(poll % 1000000000)};
  for (;;) {
    // A restart replaces the plane; the links of the new one are printed as they come.
    if (dp::DataPlanePtr now = dp::CurrentRunning(); now && now != plane) {
      plane = now;
      last.clear();
      lastStreams.clear();
    }
    if (plane->NodeStatus) {
      PrintLinkChanges(*plane, a.peers, last);
      PrintInboundStreams(*plane, a.peers, lastStreams);
      OpenIdleStreams(*plane->Host, a.peers, last, a.idleStreams, idle);
    }
    const int sig = sigtimedwait(&stop, nullptr, &wait);
    if (sig == SIGUSR2) {
      std::printf("wake %s\n", util::NotifyWakeEvent(util::kWakeSourceWallClockGap, kSignalledWakeGap) ? "recorded"
                                                                                                      : "ignored");
      std::fflush(stdout);
      continue;
    }
    if (sig == SIGUSR1) {
      PrintCounters(*plane);
      continue;
    }
    if (sig == ReleaseIdleSignal()) {
      util::DefaultBlockingPool().ReleaseIdle();
      continue;
    }
    if (sig > 0) break;
  }
  stopKeeping();
  keeper.join();
  discovery.Wait();
  for (auto& [id, streams] : idle) {
    for (auto& s : streams) (void)s->Reset();
  }
  idle.clear();
  if (reservation) reservation->Close();
  const auto start = std::chrono::steady_clock::now();
  (void)dp::SetStatus("disable", false);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("disabled in %lld ms\n", static_cast<long long>(ms.count()));
  PrintCounters(*plane);
  std::fflush(stdout);
  plane.reset();
  return 0;
}

int AgentID(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[0]) != "--root") {
    std::fputs("usage: p2p-testnode agent-id --root DIR\n", stderr);
    return 2;
  }
  ::setenv("VANTLE_AGENT_ROOT", argv[1], 1);
  vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Warning);  // the ID alone on stdout
  if (auto st = vantle::config::EnsureDirectories(); !st) {
    std::fprintf(stderr, "agent-id: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto self = cfg::GetOrInitCfg(cfg::kDataPlaneIface);
  if (!self) {
    std::fprintf(stderr, "agent-id: %s\n", self.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", self->Id.c_str());
  return 0;
}

}  // namespace p2ptestnode
