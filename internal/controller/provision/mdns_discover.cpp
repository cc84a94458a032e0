// Discovery by mDNS: a temporary node that announces itself under "_vantlelink._udp",
// keeps the peers it finds and sends each of them the agent's description every 10 s.
#include <algorithm>
#include <atomic>

#include "internal/controller/provision/overlay_discover.h"
#include "internal/controller/provision/profile.h"
#include "internal/controller/provision/provision_log.h"
#include "internal/controller/provision/routine_parts.h"
#include "p2pstack/config/config.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/multistream/multistream.h"
#include "util/timer_service.h"

namespace vantle::provision {

namespace {

constexpr std::string_view kMDNSFn = "mdns_discover";
constexpr std::string_view kMDNSDialReason = "controlplane-discover";

std::atomic<bool>& MDNSRunning() {
  static std::atomic<bool> running{false};
  return running;
}

// One pass: a stream to every peer found so far, each carrying the description.
void MDNSPass(const util::ContextPtr& ctx, p2p::host::Host& host, FoundPeers& peers) {
  const p2p::network::ProtocolID proto{std::string(kDiscoverProtocol)};
  const std::string self = host.ID().String();
  // Works on a copy, so the list is not locked during network calls and the Remove below cannot
  // disturb the iteration.
  for (const auto& info : peers.Snapshot()) {
    if (ctx->Done()) return;
    auto open = p2p::network::WithAllowLimitedConn(util::WithTimeout(ctx, kDiscoverStreamTime).first,
                                                   std::string(kMDNSDialReason));
    auto s = host.NewStream(open, info.ID, std::span<const p2p::network::ProtocolID>(&proto, 1));
    if (!s) {
      // Only a peer that does not speak the protocol is dropped. One that timed out or could not
      // be reached stays and is tried again on the next pass.
      if (RefusedDiscoverProtocol(s.error())) peers.Remove(info.ID);
      continue;
    }
    (void)(*s)->SetDeadline(util::SystemClock().Now() + kDiscoverStreamTime);
    (void)WriteDescription(**s, self, kMDNSFn);
    (void)(*s)->Close();
  }
}

}  // namespace

// Keeps one entry per ID. A known peer gets its new addresses but keeps its place, so being found
// again does not delay its eviction; a new one arriving at kMaxFoundPeers pushes out the entry at
// the front, the one added longest ago.
void FoundPeers::Add(const p2p::peer::AddrInfo& info) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(infos_.begin(), infos_.end(), [&](const auto& i) { return i.ID == info.ID; });
  if (it != infos_.end()) {
    it->Addrs = info.Addrs;
    return;
  }
  if (infos_.size() >= kMaxFoundPeers) infos_.pop_front();
  infos_.push_back(info);
}

void FoundPeers::Remove(const p2p::peer::ID& id) {
  std::lock_guard lk(mu_);
  std::erase_if(infos_, [&](const auto& i) { return i.ID == id; });
}

std::vector<p2p::peer::AddrInfo> FoundPeers::Snapshot() const {
  std::lock_guard lk(mu_);
  return {infos_.begin(), infos_.end()};
}

// Skips the node's own announcement. The result of the dial is ignored: the peer is listed even
// when it fails, and MDNSPass then tries it again through NewStream.
void discoveryNotifee::HandlePeerFound(p2p::peer::AddrInfo info) {
  if (info.ID == h_->ID()) return;
  // A peer that connected first is kept too: the list holds each peer once.
  if (h_->Network()->Connectedness(info.ID) != p2p::network::Connectedness::Connected) {
    (void)h_->Connect(util::WithTimeout(ctx_, kDiscoverDialTime).first, info);
  }
  peers_->Add(info);
}

bool RefusedDiscoverProtocol(const util::Error& e) { return e.As<p2p::multistream::NotSupportedError>() != nullptr; }

// Builds up in the order node, stream handler, peer list, service, periodic jobs, and then only
// waits; the work happens in the notifee and the two jobs. The jobs sit in an inner scope so that
// they are destroyed before the service and the host are closed.
void MDNSDiscover(const util::ContextPtr& parent, const RoutinePeriods& periods) {
  RunningFlag running(MDNSRunning());
  if (!running.mine() || ControllerConnected()) return;
  auto log = ProvisionLog(kMDNSFn);
  // A context of its own lets the watcher end this run without cancelling the caller's context.
  auto [ctx, cancel] = util::WithCancel(parent);

  auto node = p2p::config::New({p2p::config::NATPortMap()});
  if (!node) {
    log.Debugf("p2p node creation error: {}", node.error().Message());
    cancel();
    return;
  }
  std::shared_ptr<p2p::host::Host> host = *node;
  log.Debug("p2p node created successfully");
  host->SetStreamHandler(std::string(kDiscoverProtocol), [](std::shared_ptr<p2p::network::Stream> s) {
    streamHandler(s, ProfilePath::kLanStream);
  });
  log.Debug("p2p node stream handler set up");

  auto peers = std::make_shared<FoundPeers>();
  auto service = p2p::mdns::NewMdnsService(host, std::string(kDiscoverServiceName),
                                           std::make_shared<discoveryNotifee>(host, ctx, peers));
  if (auto st = service->Start(); !st) {
    log.Debugf("mDNS service start error: {}", st.error().Message());
  } else {
    {
      auto& pool = util::DefaultBlockingPool();
      auto& timers = util::DefaultTimerService();
      // Polls the connected flag and turns it into a cancellation that releases the ctx->Wait()
      // below. It holds `log` by reference, so it must not outlive this function.
      PeriodicJob watcher(timers, pool, periods.watch, [&log, cancel = cancel] {
        if (!ControllerConnected()) return;
        log.Debug("control plane connected, stopping mDNS discover");
        cancel();
      });
      log.Debug("mDNS service started successfully");
      // The job shares ownership of host and peers, so both live as long as it does.
      PeriodicJob passes(timers, pool, periods.mdnsPass, [ctx = ctx, host, peers] { MDNSPass(ctx, *host, *peers); });
      ctx->Wait();
      cancel();  // ends a pass in flight
    }
    log.Debug("mDNS discover stopped by context done");
    (void)service->Close();
  }
  (void)host->Close();
  cancel();
}

}  // namespace vantle::provision
