// Stopping a plane: Disable's ordered steps (those on the node and the device do
// nothing for a plane without one), the clean-up after a failed
// initialisation, and the bounded step runner both use. A step that may block runs as
// one blocking-pool job; its caller waits for it or its limit, whichever comes first,
// and at the limit goes on while the job finishes in the background.
#include <exception>

#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/logger/logger.h"
#include "internal/p2pguard/p2pguard.h"
#include "model/link_status.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/network.h"
#include "util/blocking_pool.h"
#include "util/recover.h"

namespace vantle::dataplane::dataplane {

namespace {

logger::Entry DisableLog(std::string_view fn) { return logger::With({{"module", "dataplane"}, {"fn", std::string(fn)}}); }

// The pooled streams, emptied under their lock and returned for closing outside it.
std::vector<DataPlane::StreamPtr> TakeStreams(DataPlane& p) {
  std::vector<DataPlane::StreamPtr> out;
  std::unique_lock lk(p.ActiveStreamsMux);
  for (auto& [peer, list] : p.ActiveStreams) {
    for (auto& s : list) out.push_back(std::move(s));
  }
  // The moves above leave emptied entries behind, so the map and its bookkeeping are cleared
  // before the lock is released and nobody else finds them.
  p.ActiveStreams.clear();
  p.ActiveStreamNext.clear();
  p.ActiveStreamLastUsed.clear();
  return out;
}

// The datagram connections are handled the same way: a slow Close later on cannot hold up other
// users of ActiveConnsMux.
std::vector<DataPlane::ConnPtr> TakeDatagramConns(DataPlane& p) {
  std::vector<DataPlane::ConnPtr> out;
  std::unique_lock lk(p.ActiveConnsMux);
  for (auto& [peer, c] : p.ActiveConns) out.push_back(std::move(c));
  p.ActiveConns.clear();
  p.ActiveConnsCheckedAt.clear();
  return out;
}

// Closing the wake queues and the sample queue ends the peers' work; the queues stay
// in place (closed) so that a producer that still holds the record sees them closed.
void CloseQueues(DataPlane& p) {
  {
    std::unique_lock lk(p.PktHandlerChansMux);
    for (auto& [peer, ch] : p.PktHandlerChans) ch->Close();
    p.PktHandlerChans.clear();
    // Set under the same lock as the clearing, so whoever takes the lock next sees the flag
    // together with the empty map.
    p.PktHandlerChansClosed = true;
  }
  p.LinkStatusChan->Close();
}

void MarkLinksOffline(DataPlane& p) {
  p.LinkStatus.Range([&](const std::string& peer, const model::dataplane::LinkStatus&) {
    // Updates entries from within Range, so the map must allow a write to a peer while it is being
    // walked.
    p.LinkStatus.Update(peer, model::MarkLinkOffline<model::dataplane::LinkStatus>);
    return true;
  });
}

}  // namespace

namespace detail {

// Fills only the hooks that are still empty; one set beforehand is kept. Each default checks for
// the device or host it needs, because a plane whose initialisation failed may lack either.
// Results are discarded so that one failing call does not stop the rest.
void FillTeardownDefaults(Hooks& h) {
  if (!h.resetDNS) {
    h.resetDNS = [](DataPlane& p) {
      if (p.TunDev && !p.TunDev->DNS().empty()) (void)p.TunDev->SetDNS("");
    };
  }
  if (!h.closeConns) {
    h.closeConns = [](DataPlane& p) {
      if (!p.Host) return;
      auto net = p.Host->Network();
      if (!net) return;
      for (auto& c : net->Conns()) (void)c->Close();
    };
  }
  if (!h.tunTeardown) {
    h.tunTeardown = [](DataPlane& p) {
      // Close comes last because the other two calls still work on the open device.
      if (!p.TunDev) return;
      (void)p.TunDev->Down();
      (void)p.TunDev->RemoveAllEndPointRoute();
      (void)p.TunDev->Close();
    };
  }
  if (!h.hostClose) {
    h.hostClose = [](DataPlane& p) {
      if (p.Host) (void)p.Host->Close();
    };
  }
}

}  // namespace detail

// Starts op as a pool job and waits until the job or the limit timer signals. True means op ended,
// even by an exception; false means the limit came first. Nothing cancels op at the limit, so it
// must own what it uses: callers capture the plane pointer, the hook and the taken lists by value.
bool Lifecycle::runDisableStep(const std::string& name, util::Duration limit, std::function<void()> op,
                               std::string_view fn, bool logPanic) {
  struct StepState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool timedOut = false;
  };
  // Shared by the waiter, the job and the timer callback. The job may outlive this call, so it
  // also gets its own copies of the name and of fn, which arrives as a mere view.
  auto st = std::make_shared<StepState>();
  util::Job job = [st, op = std::move(op), name, fn = std::string(fn), logPanic]() mutable {
    try {
      op();
    } catch (...) {
      if (logPanic) DisableLog(fn).Warnf("Recovered from panic during {}: {}", name, util::ExceptionText(std::current_exception()));
    }
    // Since this precedes the report, a caller that gets true knows the step no longer holds its
    // references to the plane or the streams.
    op = nullptr;  // the step's captures go before it reports
    std::lock_guard lk(st->mu);
    st->done = true;
    st->cv.notify_all();
  };
  // A full pool must not make the teardown skip the step.
  util::RunMustRun(util::DefaultBlockingPool(), std::move(job));
  util::Timer limitTimer(stepTimers_, [st] {
    std::lock_guard lk(st->mu);
    st->timedOut = true;
    st->cv.notify_all();
  });
  limitTimer.ResetAfter(limit);
  bool done;
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->done || st->timedOut; });
    // Read under the lock, and done wins: a step that finished just as the limit fired still
    // counts as finished.
    done = st->done;
  }
  limitTimer.Stop();
  return done;
}

// Stops the current plane step by step, and a step that reaches its limit only logs a warning. The
// flag is tested and cleared under one lock, so of two concurrent calls one does the teardown and
// the other returns at once, without waiting for it. CurrentDataPlane keeps pointing at the
// stopped plane.
void Lifecycle::Disable() {
  auto log = DisableLog("disable");
  log.Info("Disabling dataplane");
  DataPlanePtr plane;
  {
    std::unique_lock lk(currentDataPlaneMux);
    if (!CurrentDataPlane || !CurrentDataPlane->NodeStatus) return;
    CurrentDataPlane->NodeStatus = false;
    plane = CurrentDataPlane;
  }
  DataPlane& p = *plane;
  const StepLimits& lim = hooks_.limits;

  // Cancelling precedes the wait for the tasks further down, so the two can overlap with the steps
  // in between.
  p.Cancel();
  {
    std::lock_guard lk(p.DHTMux);
    if (p.DHT.Cancel) p.DHT.Cancel();
  }
  p.stopSessionReporter();
  {
    std::lock_guard lk(p.Routes.routeToExitMu);
    p.Routes.dns.clear();
  }
  // Has to run before the TUN teardown, because the default hook resets DNS through the device
  // that the teardown closes.
  if (!runDisableStep("DNS reset", lim.dnsReset, [plane, f = hooks_.resetDNS] { f(*plane); }, "disable")) {
    log.Warnf("Timeout waiting for {}, proceeding with shutdown", "DNS reset");
  }
  if (!runDisableStep("P2P connections", lim.p2pConns, [plane, f = hooks_.closeConns] { f(*plane); },
                                "disable")) {
    log.Warn("Timeout closing P2P connections, proceeding with shutdown");
  }
  if (runDisableStep("TUN teardown", lim.tunTeardown, [plane, f = hooks_.tunTeardown] { f(*plane); }, "disable")) {
    log.Debug("TUN teardown completed");
  } else {
    log.Warn("Timeout waiting for TUN teardown, proceeding with shutdown");
  }
  auto streams = TakeStreams(p);
  // The job owns the streams from here on. If the limit passes, it goes on closing them while the
  // teardown continues.
  if (!runDisableStep("active streams", lim.streams,
                      [s = std::move(streams)] {
                        for (auto& st : s) (void)st->Close();
                      },
                      "disable")) {
    log.Warn("Timeout closing active streams, proceeding with shutdown");
  }
  auto conns = TakeDatagramConns(p);
  if (!runDisableStep("active datagram conns", lim.datagramConns,
                      [c = std::move(conns)] {
                        for (auto& cn : c) (void)cn->Close();
                      },
                      "disable")) {
    log.Warn("Timeout closing active datagram conns, proceeding with shutdown");
  }
  // The queues are closed before the wait below, since a task still waiting on an open queue could
  // use up that whole limit.
  CloseQueues(p);
  log.Debug("Waiting for all dataplane tasks to finish");
  if (runDisableStep("dataplane tasks", lim.tasks, [plane] { plane->WG.Wait(); }, "disable")) {
    log.Debug("All dataplane tasks finished");
  } else {
    log.Warn("Timeout waiting for dataplane tasks to finish, proceeding with shutdown");
  }
  // The host goes after the wait, so tasks that end within their limit never see it closed under
  // them.
  if (!runDisableStep("Host.Close", lim.hostClose, [plane, f = hooks_.hostClose] { f(*plane); },
                                "disable")) {
    log.Warn("Timeout waiting for Host.Close, proceeding");
  }
  p.CheckLinkStatusChan->Close();
  // Done before the status update is offered, so whoever reads the links because of it finds them
  // offline.
  MarkLinksOffline(p);
  p2pguard::UnregisterOverlay(forwarding::DataPlaneTunName());
  OfferStatusUpdate();
  log.Info("Dataplane disabled successfully");
}

// Works on the plane passed in and does not look at CurrentDataPlane or NodeStatus; a null plane
// is ignored. Compared with Disable it has no separate DNS or connection step, and it closes the
// host before the TUN device. Log lines carry "enable", since that is the operation that failed.
void Lifecycle::cleanupPartialInit(const DataPlanePtr& plane) {
  if (!plane) return;
  auto log = DisableLog("enable");
  DataPlane& p = *plane;
  const StepLimits& lim = hooks_.limits;
  p.Cancel();
  p2pguard::UnregisterOverlay(forwarding::DataPlaneTunName());
  {
    std::lock_guard lk(p.DHTMux);
    if (p.DHT.Cancel) p.DHT.Cancel();
  }
  auto streams = TakeStreams(p);
  if (!runDisableStep("partial-init active streams", lim.streams,
                      [s = std::move(streams)] {
                        for (auto& st : s) (void)st->Close();
                      },
                      "enable")) {
    log.Warn("Timeout closing partial-init active streams, proceeding");
  }
  auto conns = TakeDatagramConns(p);
  if (!runDisableStep("partial-init active datagram conns", lim.datagramConns,
                      [c = std::move(conns)] {
                        for (auto& cn : c) (void)cn->Close();
                      },
                      "enable")) {
    log.Warn("Timeout closing partial-init active datagram conns, proceeding");
  }
  CloseQueues(p);
  if (!runDisableStep("partial-init tasks", lim.tasks, [plane] { plane->WG.Wait(); }, "enable")) {
    log.Warn("Timeout waiting for partial-init dataplane tasks, proceeding with cleanup");
  }
  // The final false keeps an exception from this hook out of the log; the step still counts as
  // finished. The TUN step below does the same.
  if (!runDisableStep("partial-init Host.Close", lim.hostClose,
                                [plane, f = hooks_.hostClose] { f(*plane); }, "enable", false)) {
    log.Warn("Timeout waiting for partial-init Host.Close, proceeding");
  }
  if (!runDisableStep("partial-init TUN cleanup", lim.tunTeardown,
                                  [plane, f = hooks_.tunTeardown] { f(*plane); }, "enable", false)) {
    log.Warn("Timeout waiting for partial-init TUN cleanup, proceeding");
  }
}

}  // namespace vantle::dataplane::dataplane
