/*
 * Keeps a host connected to a given set of peers by running a pass at once and then another after
 * each tick, until the context ends. A pass reads the peers' connection states and dials those not
 * connected, one after another or on the shared pool as the plane's table says. Outcomes go to a
 * memory that lives as long as the loop, so the log shows changes rather than repeats.
 */
#include <mutex>
#include <unordered_map>

#include "internal/logger/logger.h"
#include "internal/overlay/overlay.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/network.h"
#include "util/blocking_pool.h"
#include "util/text.h"
#include "util/ticker.h"

namespace vantle::overlay {
namespace {

// The last outcome logged per peer, so that a peer that stays down (or up) is logged
// once, not on every pass. Shared by a pass's tasks.
class DialMemory {
 public:
  explicit DialMemory(const PlaneTable& plane) : plane_(plane) {}

  // A peer's first outcome is logged, then just a change: failed, failed, connected gives two
  // lines. A different error after a failure is not a change.
  void Record(const p2p::peer::ID& id, const util::Status& outcome) {
    std::lock_guard lk(mu_);
    const std::string key = id.String();
    auto it = last_.find(key);
    if (it != last_.end() && it->second == outcome.ok()) return;
    last_[key] = outcome.ok();
    auto e = logger::With(
        {{"module", plane_.module}, {"fn", "connect_to_bootstrap_nodes"}, {"peer_id", util::ShortString(key)}});
    if (outcome.ok()) {
      e.Info("DialPeer connected successfully");
    } else {
      std::move(e).WithError(outcome.error()).Info("DialPeer failed");
    }
  }

 private:
  const PlaneTable& plane_;
  std::mutex mu_;
  std::unordered_map<std::string, bool> last_;  // guarded by mu_
};

void Visit(const PlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
           const p2p::peer::AddrInfo& info, p2p::network::Connectedness state, DialMemory& memory) {
  if (state == p2p::network::Connectedness::Connected) {
    // This also turns a remembered failure into a success when the peer got connected some other
    // way, so its next failure is logged again.
    if (plane.bootstrapRecordConnected) memory.Record(info.ID, {});
    return;
  }
  if (plane.bootstrapCloseFirst) (void)host.Network()->ClosePeer(info.ID);
  memory.Record(info.ID, host.Connect(ctx, info));
}

void ParallelPass(const PlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
                  const PeerTable& peers, DialMemory& memory) {
  util::WaitGroup pass;
  for (const auto& [id, info] : peers) {
    const auto state = host.Network()->Connectedness(id);
    pass.Add(1);
    // state is copied and info held as a pointer because the loop's own bindings change with each
    // peer; the rest is captured by reference, which the Wait below keeps valid.
    auto job = [&, state, info = &info] {
      Visit(plane, ctx, host, *info, state, memory);
      pass.Done();
    };
    // A full pool must not skip a peer: the pass then dials it itself.
    if (!util::DefaultBlockingPool().Submit(job).ok()) job();
  }
  pass.Wait();
}

void SerialPass(const PlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
                const PeerTable& peers, DialMemory& memory) {
  for (const auto& [id, info] : peers) {
    if (ctx && ctx->Done()) return;
    Visit(plane, ctx, host, info, host.Network()->Connectedness(id), memory);
  }
}

}  // namespace

void ConnectToBootstrapNodes(const PlaneTable& plane, const util::ContextPtr& ctx, p2p::host::Host& host,
                             util::WaitGroup& wg, const BootstrapOptions& opts) {
  auto log = logger::With({{"module", plane.module}, {"fn", "connect_to_bootstrap_nodes"}});
  if (plane.bootstrapStartLine) log.Info("Bootstrap node connection service started");
  {
    DialMemory memory(plane);
    util::Ticker ticker(kBootstrapInterval, opts.timers ? *opts.timers : util::DefaultTimerService());
    auto pass = plane.bootstrapParallel ? ParallelPass : SerialPass;
    while (!(ctx && ctx->Done())) {
      pass(plane, ctx, host, opts.peers, memory);
      if (opts.afterPass) opts.afterPass();
      if (!ticker.C().Recv(ctx).ok()) break;
    }
  }
  log.Debug("Exiting connect to bootstrap nodes");
  // Last, since a caller waiting on wg may then release the host, the plane and the options, all
  // held here by reference.
  wg.Done();
}

}  // namespace vantle::overlay
