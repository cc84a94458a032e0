/*
 * Finds wanted peers and dials them for a direct UDP path. Two long-running tasks feed the same
 * dial: a DHT loop that looks the targets up pass by pass, and an mDNS service whose callback
 * reports peers on the local network. Both filter the found addresses through a guard, skip peers
 * that already have a direct UDP connection, and call HolePunchDial, which logs changes of
 * outcome. The clean-up at the end resets the DHT's streams and drops the peers it left behind.
 * Both tasks mark their wait group done as the last step, because they hold the host and the plane
 * by reference.
 */
#include "internal/overlay/discovery.h"

#include <algorithm>

#include "internal/logger/logger.h"
#include "internal/overlay/overlay.h"
#include "internal/p2pguard/p2pguard.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/p2p/host/basic/backoff.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "util/text.h"
#include "util/ticker.h"

namespace vantle::overlay {

namespace {

constexpr std::string_view kDHTFn = "kad_dht_discover";
constexpr std::string_view kMDNSFn = "mdns_discover";
constexpr std::string_view kResidualFn = "close_dht_residual_peers";
constexpr std::chrono::seconds kStartRetryDelay{1};
constexpr std::chrono::minutes kStartRetryMaxDelay{1};

const std::vector<p2p::network::ProtocolID>& DHTProtocols() {
  static const std::vector<p2p::network::ProtocolID> protos{std::string(p2p::kad::ProtocolID)};
  return protos;
}

std::string Short(const p2p::peer::ID& id) { return util::ShortString(id.String()); }

std::string AddrList(const std::vector<p2p::multiaddr::Multiaddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ' ';
    out += addrs[i].String();
  }
  return out + "]";
}

std::vector<p2p::multiaddr::Multiaddr> Filter(p2pguard::Guard* guard, std::vector<p2p::multiaddr::Multiaddr> a) {
  return (guard ? *guard : p2pguard::Default()).FilterAddrs(std::move(a));
}

// Blocks the calling task for `d` or until ctx ends; true when ctx ended.
bool Pause(const util::ContextPtr& ctx, util::Duration d) {
  // A steady clock keeps the length of the pause right when the wall clock is set. Without a
  // context nothing can cut the sleep short.
  const auto until = std::chrono::steady_clock::now() + d;
  if (!ctx) {
    std::this_thread::sleep_until(until);
    return false;
  }
  return ctx->Wait(until);
}

bool IsRelayed(const p2p::network::Conn& c) { return c.RemoteMultiaddr().HasProtocol(p2p::multiaddr::P_CIRCUIT); }

}  // namespace

bool HasDirectUDPConn(p2p::host::Host& host, const p2p::peer::ID& id) {
  for (const auto& c : host.Network()->ConnsToPeer(id)) {
    // A relay reached over UDP has a UDP part in its address too, so relayed connections have to
    // be ruled out first.
    if (c->IsClosed() || IsRelayed(*c)) continue;
    auto udp = c->RemoteMultiaddr().ValueForProtocol(p2p::multiaddr::P_UDP);
    if (udp && !udp->empty()) return true;
  }
  return false;
}

// The result descends from ctx, so ending ctx ends the dial as well. The caller must call the
// returned function once the dial is over, to release the time limit.
std::pair<util::ContextPtr, util::CancelFunc> HolePunchDialContext(const util::ContextPtr& ctx,
                                                                   std::string_view reason) {
  auto c = p2p::network::WithSimultaneousConnect(ctx, true, std::string(reason));
  c = p2p::network::WithForceDirectDial(c, "force-direct");
  c = p2p::network::WithAllowLimitedConn(c, "hole-punch");
  c = p2p::network::WithDialPeerTimeout(c, kHolePunchDialLimit);
  return util::WithTimeout(c, kHolePunchDialLimit);
}

// Compares success or failure alone: refused and then timed out is one line, and a later success a
// second one. The lock is held while logging, so overlapping dials log in the order they are
// recorded.
void DialStateMemory::Record(const p2p::peer::ID& id, const util::Status& outcome) {
  std::lock_guard lk(mu_);
  const std::string key = id.String();
  auto it = last_.find(key);
  if (it != last_.end() && it->second == outcome.ok()) return;
  last_[key] = outcome.ok();
  auto e = logger::With({{"module", module_}, {"fn", fn_}, {"peer_id", util::ShortString(key)}});
  if (outcome.ok()) {
    e.Info("DialPeer connected successfully");
  } else {
    std::move(e).WithError(outcome.error()).Info("DialPeer failed");
  }
}

util::Status HolePunchDial(const util::ContextPtr& ctx, p2p::host::Host& host, const p2p::peer::ID& id,
                           const std::vector<p2p::multiaddr::Multiaddr>& addrs, std::string_view reason,
                           DialStateMemory& memory) {
  const auto sorted = sortedMultiaddrsByPublicFirst(addrs);
  // DialPeer is given just the peer's ID, so the addresses have to be in the peerstore before it
  // runs.
  host.Peerstore()->AddAddrs(id, sorted, kFoundAddrTTL);
  auto [dc, cancel] = HolePunchDialContext(ctx, reason);
  auto r = host.Network()->DialPeer(dc, id);
  cancel();
  util::Status st = r ? util::Status{} : util::Status(r.error());
  // A dial that succeeded while the loop was being stopped is not recorded.
  if (st.ok() && ctx && ctx->Done()) return st;
  memory.Record(id, st);
  return st;
}

// ---- DHT ----

namespace {

// Start brings up the store and the client, Pass does one round over the targets, and Run joins
// them and closes both whether or not the start succeeded. ctx_ is used without a null check, so
// it must be set.
class dhtLoop {
 public:
  dhtLoop(const DiscoveryPlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
          DHTDiscoverParams params)
      : plane_(plane), ctx_(ctx), host_(host), params_(std::move(params)), memory_(plane.module, kDHTFn) {}

  void Run() {
    auto log = logger::With({{"module", plane_.module}, {"fn", kDHTFn}});
    if (Start()) {
      log.Debugf("DHT discover routine started for node {}", Short(host_.ID()));
      auto& timers = params_.timers ? *params_.timers : util::DefaultTimerService();
      util::Ticker ticker(kDHTPassInterval, timers);
      // Start has just bootstrapped, so the interval counts from now. It is looked at after a
      // tick, so a refresh can come somewhat later than the interval says.
      auto lastBootstrap = std::chrono::steady_clock::now();
      while (!ctx_->Done()) {
        Pass();
        if (params_.afterPass) params_.afterPass();
        if (!ticker.C().Recv(ctx_).ok()) break;
        if (std::chrono::steady_clock::now() - lastBootstrap >= p2p::kad::kRefreshInterval) {
          (void)dht_->Bootstrap(ctx_);  // the bucket refreshes; a failure waits for the next
          lastBootstrap = std::chrono::steady_clock::now();
        }
      }
      ticker.Stop();
    }
    // The client goes first because it uses the store. A start cut short can leave a store without
    // a client, so each is checked on its own.
    if (dht_) (void)dht_->Close();
    if (store_) (void)store_->Close();
  }

 private:
  // Each step is tried again, after its failure's back-off, until it succeeds or ctx
  // ends; the steps already done stay done.
  bool Start() {
    p2p::basichost::ExpBackoff backoff;
    backoff.Delay = kStartRetryDelay;
    backoff.MaxDelay = kStartRetryMaxDelay;
    while (!ctx_->Done()) {
      // Ran is false when the step was not tried this time; there is then no failure to log, just
      // a wait.
      auto out = backoff.Run([this] { return StartStep(); });
      if (out.Ran && out.Err.ok()) return true;
      if (out.Ran) {
        logger::With({{"module", plane_.module}, {"fn", kDHTFn}})
            .WithError(out.Err.error())
            .Warn("Failed to start DHT discover");
      }
      if (Pause(ctx_, backoff.Wait())) return false;
    }
    return false;
  }

  util::Status StartStep() {
    // What a former try opened is kept: if just the bootstrap failed, the next try goes straight
    // to the bootstrap. A missing openStore fails again on each try until ctx ends.
    if (!store_) {
      if (!params_.openStore) return util::Error::New("no DHT datastore");
      VTRY_ASSIGN(store_, params_.openStore());
    }
    if (!dht_) {
      auto opts = params_.kad;
      opts.mode = p2p::kad::Mode::Client;
      opts.datastore = store_;
      VTRY_ASSIGN(dht_, p2p::kad::DHT::New(host_, opts));
    }
    auto [bctx, cancel] = util::WithTimeout(ctx_, p2p::kad::kRPCTimeout);
    auto st = dht_->Bootstrap(bctx);
    cancel();
    if (!st.ok()) return util::Error::Wrap("failed to bootstrap DHT", st.error());
    return {};
  }

  // Targets are handled one after another. One can take up to 10 s to look up, 0.1 s of pause and
  // 15 s to dial, about 25 s, so a pass may last far longer than the 5 s between ticks.
  void Pass() {
    auto log = logger::With({{"module", plane_.module}, {"fn", kDHTFn}});
    std::vector<p2p::peer::ID> targets = params_.targets ? params_.targets() : std::vector<p2p::peer::ID>{};
    std::set<p2p::peer::ID> done;
    for (const auto& id : targets) {
      if (ctx_->Done()) return;
      // The list may name a peer twice or name this node itself; neither gets a lookup.
      if (!done.insert(id).second || id == host_.ID()) continue;
      if (HasDirectUDPConn(host_, id)) continue;
      auto [fctx, cancel] = util::WithTimeout(ctx_, kFindPeerLimit);
      auto found = dht_->FindPeer(fctx, id);
      cancel();
      if (!found) {
        if (plane_.findPeerFailedLine) {
          logger::With({{"module", plane_.module}, {"fn", kDHTFn}, {"peer_id", Short(id)}})
              .WithError(found.error())
              .Debug("FindPeer failed");
        }
        continue;
      }
      for (const auto& a : found->Addrs) {
        if (plane_.discoveredAtInfo) {
          log.Infof("Discovered peer {} via DHT with address {}", Short(id), a.String());
        } else {
          log.Debugf("Discovered peer {} via DHT with address {}", Short(id), a.String());
        }
      }
      auto kept = Filter(params_.guard, found->Addrs);
      if (kept.empty()) continue;
      // The hook runs before the pause, so whoever it tells has 100 ms ahead of the dial.
      if (params_.beforeDial) params_.beforeDial(id);
      if (Pause(ctx_, kDialPause)) return;
      auto st = HolePunchDial(ctx_, host_, id, kept, kDHTDialReason, memory_);
      if (st.ok() && ctx_->Done()) return;
    }
  }

  const DiscoveryPlaneTable& plane_;
  util::ContextPtr ctx_;
  p2p::host::Host& host_;
  DHTDiscoverParams params_;
  DialStateMemory memory_;
  std::shared_ptr<p2p::kad::Datastore> store_;
  std::shared_ptr<p2p::kad::DHT> dht_;
};

}  // namespace

void KadDHTDiscover(const DiscoveryPlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
                    util::WaitGroup& wg, DHTDiscoverParams params) {
  {
    auto [c, cancel] = util::WithCancel(ctx);
    dhtLoop loop(plane, c, host, std::move(params));
    loop.Run();
    // Ends whatever still hangs on the child context. The block then destroys the loop before wg
    // is marked done, after which the caller may release the host.
    cancel();
  }
  logger::With({{"module", plane.module}, {"fn", kDHTFn}}).Debug(plane.dhtExitLine);
  wg.Done();
}

// ---- mDNS ----

discoveryNotifee::discoveryNotifee(const DiscoveryPlaneTable& plane, util::ContextPtr ctx, p2p::host::Host& host,
                                   MDNSParams params)
    : plane_(plane), ctx_(std::move(ctx)), host_(host), params_(std::move(params)), lastDialOK(plane.module, kMDNSFn) {}

// Works in one of two ways. Without the peer table, just the first target counts and is dialled
// without a pause. With it, the list can hold the same ID several times, and each match is a turn
// with the hook, the pause and a dial; a failed dial or a direct UDP connection ends the turns.
void discoveryNotifee::HandlePeerFound(p2p::peer::AddrInfo pi) {
  auto log = logger::With({{"module", plane_.module}, {"fn", kMDNSFn}});
  const auto targets = params_.targets ? params_.targets() : std::vector<p2p::peer::ID>{};
  if (!plane_.mdnsPeerTable) {
    if (targets.empty() || pi.ID != targets.front()) return;
    auto kept = Filter(params_.guard, pi.Addrs);
    if (kept.empty()) return;
    log.Infof("mDNS discovered peer {} with addresses: {}", Short(pi.ID), AddrList(kept));
    if (HasDirectUDPConn(host_, pi.ID)) {
      log.Debugf("UDP hole punch successful for peer {}, stopping attempts", Short(pi.ID));
      return;
    }
    if (ctx_->Done()) return;
    (void)HolePunchDial(ctx_, host_, pi.ID, kept, kMDNSDialReason, lastDialOK);
    return;
  }
  auto kept = Filter(params_.guard, pi.Addrs);
  if (kept.empty()) return;
  for (const auto& id : targets) {
    if (id != pi.ID) continue;
    log.Infof("Discovered peer {} via mDNS with address {}", Short(pi.ID), AddrList(kept));
    if (HasDirectUDPConn(host_, pi.ID)) return;
    if (ctx_->Done()) return;
    if (params_.beforeDial) params_.beforeDial(pi.ID);
    if (Pause(ctx_, kDialPause)) return;
    auto st = HolePunchDial(ctx_, host_, pi.ID, kept, kMDNSDialReason, lastDialOK);
    if (!st.ok() || ctx_->Done()) return;
  }
}

void MDNSDiscover(const DiscoveryPlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
                  util::WaitGroup& wg, MDNSParams params) {
  auto log = logger::With({{"module", plane.module}, {"fn", kMDNSFn}});
  auto mdnsOpts = params.mdns;
  auto notifee = std::make_shared<discoveryNotifee>(plane, ctx, host, std::move(params));
  // The service holds the host without owning it: the plane owns the node.
  std::shared_ptr<p2p::host::Host> h(std::shared_ptr<p2p::host::Host>{}, &host);
  auto svc = p2p::mdns::NewMdnsService(h, std::string(plane.mdnsService), notifee, mdnsOpts);
  // A failed start is not tried again: the task logs it and ends, and mDNS stays off for this
  // call.
  if (auto st = svc->Start(); !st.ok()) {
    logger::With({{"module", plane.module}, {"fn", kMDNSFn}}).WithError(st.error()).Warn("Failed to start mDNS discover");
  } else {
    log.Debug("mDNS discover routine started");
    ctx->Wait();
    log.Debug("mDNS discover routine stopped");
    (void)svc->Close();
  }
  log.Debug("Exiting mdns_discover");
  wg.Done();
}

// ---- clean-up ----

void resetDHTLocalState(p2p::host::Host* host) {
  if (!host) return;
  // Handlers go first, so that no new incoming DHT stream finds one while the open streams are
  // reset.
  for (const auto& p : DHTProtocols()) host->RemoveStreamHandler(p);
  for (const auto& c : host->Network()->Conns()) {
    for (const auto& s : c->GetStreams()) {
      const auto proto = s->Protocol();
      if (std::find(DHTProtocols().begin(), DHTProtocols().end(), proto) != DHTProtocols().end()) {
        (void)s->Reset();
      }
    }
  }
}

void CloseDHTResidualPeers(const DiscoveryPlaneTable& plane, p2p::host::Host* host,
                           const std::set<p2p::peer::ID>& keep) {
  if (!host) return;
  resetDHTLocalState(host);
  auto ps = host->Peerstore();
  // Collected in full before a peer is closed, since closing changes the lists being read. A set,
  // because a peer can be found both by protocol and by connection.
  std::set<p2p::peer::ID> candidates;
  for (const auto& p : ps->Peers()) {
    if (p == host->ID()) continue;
    auto got = ps->SupportsProtocols(p, DHTProtocols());
    if (got && !got->empty()) candidates.insert(p);
  }
  for (const auto& c : host->Network()->Conns()) {
    // Leaves out the relayed connection, not the peer: it can still be a candidate through its DHT
    // protocols or a direct connection.
    if (!plane.residualAllConns && IsRelayed(*c)) continue;
    candidates.insert(c->RemotePeer());
  }
  int closed = 0;
  for (const auto& p : candidates) {
    if (keep.count(p)) {
      (void)ps->RemoveProtocols(p, DHTProtocols());
      continue;
    }
    // Forgotten before the close as well as after: identify's disconnect handler keeps
    // the addresses it finds as recently connected, and it may run after ClosePeer returns.
    auto forget = [&] {
      (void)ps->RemoveProtocols(p, DHTProtocols());
      ps->ClearAddrs(p);
      ps->RemovePeer(p);
    };
    forget();
    if (auto st = host->Network()->ClosePeer(p); !st.ok()) {
      logger::With({{"module", plane.module}, {"fn", kResidualFn}, {"peer_id", Short(p)}})
          .WithError(st.error())
          .Debug("Failed to close DHT residual peer");
    }
    forget();
    // Counts the peers handled, including those whose close failed.
    ++closed;
  }
  if (closed > 0) {
    logger::With({{"module", plane.module}, {"fn", kResidualFn}})
        .Debugf("Closed {} DHT residual peers after disabling DHT", closed);
  }
}

}  // namespace vantle::overlay
