// The agent-to-agent pieces of p2p-testnode: the protocol run on the stand-in
// data-plane node over the profile database under VANTLE_AGENT_ROOT, and a one-shot
// sender of one control message.
#include <cstdio>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "cmd/p2p-testnode/commands.h"
#include "cmd/p2p-testnode/node.h"
#include "internal/dataPlane/agentToAgent/agent.h"
#include "internal/dataPlane/cfg/node_cfg.h"
#include "internal/dataPlane/cfg/peer_cfg.h"
#include "internal/logger/logger.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/core/peer/addr_info.h"
#include "util/go.h"
#include "util/timer_service.h"

namespace p2ptestnode {

namespace a2a = vantle::dataplane::agenttoagent;
namespace cfg = vantle::dataplane::cfg;
namespace util = vantle::util;

// The protocol's state on the stand-in node: neighbours "direct" while connected.
struct A2ARunner {
  // Holds plain pointers to links and routes below, so the three have to live and die together.
  a2a::Plane plane;
  a2a::LinkTable links;
  a2a::RouteState routes;
  std::string tunnel;
  int natType = 0;
  std::shared_ptr<p2p::network::NotifyBundle> bundle;
  // Not owned. The host must outlive the runner, because the destructor still calls it.
  p2p::host::Host* host = nullptr;
  util::Timer announce;  // the extra passes of --a2a-announce-ms
  // The callbacks in bundle hold a plain pointer to links, so they are withdrawn here, before the
  // members are destroyed.
  ~A2ARunner() {
    announce.Stop();
    if (host && bundle) host->Network()->StopNotify(bundle);
  }
};

util::Result<std::string> A2AProfileKey() {
  VTRY_ASSIGN(auto self, cfg::GetOrInitCfg(cfg::kDataPlaneIface));
  return self.PrivateKey;
}

namespace {

// Writes the node's own address and then each neighbour to the profile database. The first error
// ends the loop, and neighbours already written stay.
util::Status StoreNeighbours(const std::vector<std::string>& neighbours, const std::string& tunnel) {
  VTRY_ASSIGN(auto self, cfg::GetCfg());
  vantle::model::dataplane::Node node;
  node.Id = self.Id;
  node.IpAddr = tunnel;
  VTRY(cfg::UpdateCfg(node));
  for (const auto& n : neighbours) {
    const auto eq = n.find('=');
    const std::string id = n.substr(0, eq);
    std::string ip = eq == std::string::npos ? "" : n.substr(eq + 1);
    if (!ip.empty() && ip.find('/') == std::string::npos) ip += "/10";
    VTRY_ASSIGN(auto cur, cfg::GetPeerCfg(id));
    // An empty Id in the record means that the peer is not stored yet. Choosing between add and
    // edit lets the same database serve repeated starts.
    auto w = cfg::SetupPeer2Cfg(cur.Id.empty() ? cfg::kModeAdd : cfg::kModeEdit, id, ip, "", false, "linux", "", "",
                                "", "", true);
    if (!w) return w.error();
  }
  return {};
}

}  // namespace

// Returns null if the database cannot be written. The task started here uses plane inside the
// runner and the caller's wait group, so both must outlive it: end the task before calling
// StopA2A.
std::shared_ptr<A2ARunner> StartA2A(const util::ContextPtr& ctx, util::WaitGroup& wg, p2p::host::Host& host,
                                   const std::vector<std::string>& neighbours, const std::string& tunnel, int natType,
                                   int natWaitMs, int announceMs) {
  vantle::logger::DaemonLogger()->SetLevel(vantle::logger::Level::Debug);
  if (auto st = StoreNeighbours(neighbours, tunnel); !st) {
    std::fprintf(stderr, "overlay: a2a: %s\n", st.error().Message().c_str());
    return nullptr;
  }
  auto r = std::make_shared<A2ARunner>();
  r->tunnel = tunnel;
  r->natType = natType;
  r->host = &host;
  for (const auto& n : neighbours) {
    vantle::model::dataplane::LinkStatus l;
    l.Status = "offline";
    r->links.Store(n.substr(0, n.find('=')), l);
  }
  r->bundle = std::make_shared<p2p::network::NotifyBundle>();
  // Asks for the peer's present state instead of trusting the kind of event: when one of two
  // connections closes, the peer is still connected and stays "direct".
  auto update = [links = &r->links](p2p::network::Network& net, const std::shared_ptr<p2p::network::Conn>& c) {
    const std::string id = c->RemotePeer().String();
    const bool up = net.Connectedness(c->RemotePeer()) == p2p::network::Connectedness::Connected;
    links->Update(id, [&](vantle::model::dataplane::LinkStatus& l) { l.Status = up ? "direct" : "offline"; });
  };
  r->bundle->ConnectedF = update;
  r->bundle->DisconnectedF = update;
  host.Network()->Notify(r->bundle);
  auto& p = r->plane;
  p.host = &host;
  p.links = &r->links;
  p.routes = &r->routes;
  p.tunnelAddress = [t = tunnel] { return t; };
  p.detectNAT = [n = natType, ms = natWaitMs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // a detection that takes its time
    return n;
  };
  // The recording route manager: every route change printed, none made.
  p.setRoute = [](std::string_view action, const std::vector<std::string>& prefixes) {
    // A string_view need not end in a zero byte, so its length is passed along. The flush lets a
    // reader on a pipe see each change at once.
    for (const auto& x : prefixes) std::printf("route %.*s %s\n", int(action.size()), action.data(), x.c_str());
    std::fflush(stdout);
    return util::Status();
  };
  p.routeManager = [] {
    std::printf("route-manager started\n");
    std::fflush(stdout);
  };
  util::Go(ctx, wg, "", [plane = &r->plane, &wg](const util::ContextPtr& c) { a2a::RunAgentToAgent(c, *plane, wg); });
  if (announceMs > 0) {
    auto& timers = util::DefaultTimerService();
    const auto every = std::chrono::milliseconds(announceMs);
    r->announce = util::Timer(timers, [] { a2a::FireAgentToAgentInfoTrigger(); });
    // The first extra pass comes one interval after the start, so 500 means at 0.5 s, 1 s and so
    // on.
    r->announce.ResetPeriodic(timers.clock().Now() + every, every);
  }
  return r;
}

// Drops the caller's reference; the destructor's clean-up runs once no other reference is left.
void StopA2A(std::shared_ptr<A2ARunner>& runner) { runner.reset(); }

int A2A(int argc, char** argv) {
  std::string keyFile, to;
  std::vector<std::string> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    // An option given last, without its value, falls through to rest. Its own variable then stays
    // empty, which leads to the usage message.
    if (a == "--key" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (a == "--to" && i + 1 < argc) {
      to = argv[++i];
    } else {
      rest.emplace_back(a);
    }
  }
  if (keyFile.empty() || to.empty() || rest.empty() || rest.size() > 2) {
    std::fprintf(stderr, "usage: p2p-testnode a2a --key FILE --to ADDR TYPE [JSON]\n");
    return 2;
  }
  auto key = LoadOrMakeKey(keyFile);
  // A failed key load is carried over into priv, so the single check below covers loading,
  // decoding and the address.
  auto priv = key ? DecodeKey(*key) : util::Result<p2p::crypto::PrivKeyPtr>(key.error());
  auto info = p2p::peer::AddrInfoFromString(to);
  if (!priv || !info) {
    std::fprintf(stderr, "a2a: %s\n", (!priv ? priv.error() : info.error()).Message().c_str());
    return 1;
  }
  // Port 0 lets the system choose a free port on the loopback address, so several senders can run
  // side by side.
  auto node = NewTestNode({"/ip4/127.0.0.1/udp/0/quic-v1"}, {p2p::config::Identity(*priv), WithoutRelayClient()});
  if (!node) return 1;
  // The 10 seconds cover connecting only; the context is cancelled straight after and is not used
  // for the message.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(10));
  auto st = node->host->Connect(ctx, *info);
  cancel();
  if (!st) {
    std::fprintf(stderr, "a2a: connect: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto reply = a2a::SendCtlMsgWithResponse(node->host.get(), rest[0], rest.size() > 1 ? rest[1] : "",
                                           info->ID.String());
  if (!reply) {
    // A failed request is printed to stdout, where the reply would go, while the earlier errors go
    // to stderr. The exit status is 1 in both cases, and 2 is kept for wrong usage.
    std::printf("error %s\n", reply.error().Message().c_str());
    return 1;
  }
  std::printf("reply %s\n", reply->c_str());
  return 0;
}

}  // namespace p2ptestnode
