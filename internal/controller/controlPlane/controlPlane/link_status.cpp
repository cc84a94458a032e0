// The controller link's status: accumulator, sampler, link check, transport refresh and
// the status queries. See link_status.h for what each guarantees.
#include "internal/controller/controlPlane/controlPlane/link_status.h"

#include "internal/billing/session_reporter.h"
#include "internal/database/control_plane.h"
#include "internal/deviceAuth/device_auth.h"
#include "internal/logger/logger.h"
#include "internal/network/traffic/traffic.h"
#include "model/json.h"
#include "model/link_status.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "util/duration.h"
#include "util/go.h"
#include "util/text.h"
#include "util/ticker.h"

namespace vantle::controlplane {
namespace {

namespace ctl = model::controller;
constexpr std::string_view kQUIC = "QUIC";
// The traffic series of "cp-tun0" shows an eighth of the link's bit rates.
constexpr double kSeriesShare = 8;

logger::Entry linkLog(std::string_view fn) { return logger::With({{"module", "controlplane"}, {"fn", std::string(fn)}}); }

const std::string& Key(const ControlPlane& cp) { return cp.ControllerKey(); }

util::Clock& Clock() { return CurrentClock(); }

// At most one "channel ... is full" line per period: a full queue is met per packet.
constexpr std::chrono::seconds kFullQueueLogPeriod{1};

// "ip:port" of the connection's remote ip4 and udp values; empty unless both exist.
std::string RemoteEndpoint(const p2p::network::Conn& c) {
  const p2p::multiaddr::Multiaddr ma = c.RemoteMultiaddr();
  auto ip = ma.ValueForProtocol(p2p::multiaddr::P_IP4);
  auto port = ma.ValueForProtocol(p2p::multiaddr::P_UDP);
  // Callers take an empty result as "unknown" and keep the endpoint they already show.
  if (!ip || !port || ip->empty() || port->empty()) return {};
  return *ip + ":" + *port;
}

std::vector<std::shared_ptr<p2p::network::Conn>> ControllerConns(ControlPlane& cp) {
  if (!cp.Host) return {};
  return cp.Host->ConnsToPeer(cp.ControllerID);
}

// The entry must be locked by the caller, as inside LinkStatus.Update, or be a private copy. An
// empty endpoint leaves the earlier one in place.
void applyDerived(ctl::LinkStatus& l, const DerivedLink& d) {
  l.Status = d.status;
  l.Protocol = std::string(kQUIC);
  if (!d.endpoint.empty()) l.EndPoint = d.endpoint;
}

// Waits `d` on the plane's timers; false when ctx ended first.
bool waitFor(const util::ContextPtr& ctx, util::Duration d) {
  // The derived context ends at the timeout or together with ctx, so ctx itself must be asked
  // which it was. cancel releases the timer when ctx ended first.
  auto [w, cancel] = util::WithTimeout(ctx, d, *CurrentEnvironment().timers);
  w->Wait();
  cancel();
  return !ctx->Done();
}

// The stream's kind, "relay" or "direct"; the kind of the connection seen last is kept,
// so that the packets of one stream read no multiaddress.
bool isRelayStream(ControlPlane& cp, const std::shared_ptr<p2p::network::Conn>& conn) {
  {
    std::lock_guard lk(cp.TrafficStatusMux);
    // An expired weak pointer locks to null and so cannot match a live connection, even one
    // allocated at the same address. Holding it weakly also keeps this cache from prolonging the
    // connection's life.
    if (cp.TrafficStatusConn.lock() == conn) return cp.TrafficStatusConnRelay;
  }
  // Worked out without the mutex. If two streams race here, the later one fills the cache, but
  // each caller still returns the kind of its own connection.
  const bool relay = IsRelayConn(*conn);
  std::lock_guard lk(cp.TrafficStatusMux);
  cp.TrafficStatusConn = conn;
  cp.TrafficStatusConnRelay = relay;
  return relay;
}

// pred of the entry's Status, read under the entry's lock without copying the record
// (the packet paths); nullopt without the entry.
template <class Pred>
std::optional<bool> statusMatches(ControlPlane& cp, Pred pred) {
  bool match = false;
  if (!cp.LinkStatus.Update(Key(cp), [&](ctl::LinkStatus& l) { match = pred(l.Status); })) return std::nullopt;
  return match;
}

// A kind the link already shows refreshes at most once per kTransportRefreshPeriod, a
// different kind always; the time is recorded either way.
bool shouldRefreshTrafficStatus(ControlPlane& cp, bool relay) {
  const std::string_view kind = relay ? kStatusRelay : kStatusDirect;
  const auto shown = statusMatches(cp, [kind](const std::string& status) { return status == kind; });
  if (!shown) return false;
  const util::MonoTime now = Clock().Now();
  std::lock_guard lk(cp.TrafficStatusMux);
  auto& last = cp.TrafficStatusLast[relay ? 1 : 0];
  // A default time means this kind has had no traffic yet. Since the time moves on with each call,
  // packets closer together than the period do not refresh a kind already shown; the first one
  // after a long enough pause does. A link shown as idle matches neither kind, so its next packet
  // refreshes it.
  const bool refresh = !*shown || last == util::MonoTime{} || now - last >= kTransportRefreshPeriod;
  last = now;
  return refresh;
}

// True while traffic on the link should derive it from the connections at once.
bool linkAwaitsTraffic(ControlPlane& cp) {
  // A link without an entry counts as not waiting.
  return statusMatches(cp, [](const std::string& status) {
           return status == kStatusIdle || status == kStatusOffline;
         }).value_or(false);
}

// Moves the packet paths' pending bytes into the entry.
void takePendingTraffic(ControlPlane& cp) {
  // Each exchange reads and zeroes in one atomic step, so bytes added concurrently land either in
  // this take or in the next, and none are counted twice.
  const int64_t tx = cp.PendingTx.exchange(0, std::memory_order_relaxed);
  const int64_t rx = cp.PendingRx.exchange(0, std::memory_order_relaxed);
  if (tx != 0 || rx != 0) applyLinkStatusSample(cp, {Key(cp), tx, rx});
}

void logFullQueue(const std::string& peer) {
  static std::atomic<int64_t> lastLog{0};
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = lastLog.load(std::memory_order_relaxed);
  const int64_t period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFullQueueLogPeriod).count();
  if (last != 0 && now - last < period) return;
  // Several threads can pass the period check with the same old time; the exchange lets one of
  // them log and the others return.
  if (!lastLog.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  linkLog("safe_send_link_status").Debugf("channel for {} is full", util::ShortString(peer));
}

void refreshFromConnection(ControlPlane& cp, const p2p::network::Conn& c) {
  const DerivedLink d{std::string(IsRelayConn(c) ? kStatusRelay : kStatusDirect), RemoteEndpoint(c)};
  bool changed = false;
  cp.LinkStatus.Update(Key(cp), [&](ctl::LinkStatus& l) {
    // Nothing is written or logged when the entry already agrees; an unknown endpoint counts as
    // agreement. The log line comes after Update so that it is not formatted under the entry's
    // lock.
    if (l.Status == d.status && l.Protocol == kQUIC && (d.endpoint.empty() || d.endpoint == l.EndPoint)) return;
    applyDerived(l, d);
    changed = true;
  });
  if (changed) {
    linkLog("stream_link_status")
        .Debugf("updated controller {} link status to {} from transport stream endpoint {}", Key(cp), d.status,
                d.endpoint);
  }
}

// A hole punch to the controller that was waiting out its stability time is no
// session once the controller is gone.
void cancelSessionTimer(ControlPlane& cp) {
  std::shared_ptr<billing::SessionReporter> reporter;
  {
    std::lock_guard lk(cp.SessionReporterMux);
    // The pointer is copied under the mutex and used after it is released, so the reporter is not
    // called with SessionReporterMux held, and the copy keeps it alive meanwhile.
    reporter = cp.SessionReporter;
  }
  if (reporter) reporter->CancelPendingTimer(Key(cp));
}

// The exit-route protection: host routes to the relay and bootstrap peers, so that
// the control plane keeps its way out while the data plane takes every destination.
void pinPeerRoutes(ControlPlane& cp, const Environment& env) {
  // These hooks may be unset in an environment, in which case nothing is pinned. The link check
  // calls this on each full pass, so the routes are requested again while the exit takes all
  // traffic.
  if (!env.exitTakesAll || !env.exitTakesAll() || !env.pinnedAddrs || !env.addEndPointRoute) return;
  for (const auto& ma : env.pinnedAddrs()) {
    auto ip = ma.ValueForProtocol(p2p::multiaddr::P_IP4);
    if (!ip || ip->empty()) continue;
    (void)env.addEndPointRoute(cp, *ip + "/32");
  }
}

}  // namespace

// ---- derivation ----

std::optional<DerivedLink> linkStatusFromConnections(std::span<const std::shared_ptr<p2p::network::Conn>> conns,
                                                     std::string_view preferred) {
  // The two kinds are gathered separately, and for each the last non-empty endpoint wins. Null
  // entries are skipped.
  bool direct = false, relay = false;
  std::string directEnd, relayEnd;
  for (const auto& c : conns) {
    if (!c) continue;
    const std::string e = RemoteEndpoint(*c);
    if (IsRelayConn(*c)) {
      relay = true;
      if (!e.empty()) relayEnd = e;
    } else {
      direct = true;
      if (!e.empty()) directEnd = e;
    }
  }
  // With both kinds present, direct wins only if preferred is direct; preferred relay, idle or
  // offline gives relay. With one kind present, preferred does not matter. No connection at all
  // gives nullopt, which callers must tell apart from a status.
  if (direct && (!relay || preferred == kStatusDirect)) return DerivedLink{std::string(kStatusDirect), directEnd};
  if (relay) return DerivedLink{std::string(kStatusRelay), relayEnd};
  return std::nullopt;
}

std::shared_ptr<p2p::network::Conn> directConnToController(ControlPlane& cp) {
  for (auto& c : ControllerConns(cp)) {
    // A closed connection may still be listed, and choosing it would make the caller give up a
    // working relay stream for nothing.
    if (c && !c->IsClosed() && !IsRelayConn(*c)) return c;
  }
  return nullptr;
}

void MarkLinkOffline(ctl::LinkStatus& l) { model::MarkLinkOffline(l); }

// ---- traffic times ----

void markPeerTraffic(ControlPlane& cp, const std::string& peer) {
  const util::MonoTime now = Clock().Now();
  std::lock_guard lk(cp.PeerTrafficLastMux);
  cp.PeerTrafficLast[peer] = now;
}

bool isPeerTrafficIdle(ControlPlane& cp, const std::string& peer, util::MonoTime now) {
  std::lock_guard lk(cp.PeerTrafficLastMux);
  auto it = cp.PeerTrafficLast.find(peer);
  // A peer with no recorded traffic is idle from the start. Otherwise idleness begins strictly
  // after kTrafficIdleAfter, so a gap of exactly that length still counts as active.
  return it == cp.PeerTrafficLast.end() || now - it->second > kTrafficIdleAfter;
}

// ---- the traffic accumulator ----

void applyLinkStatusSample(ControlPlane& cp, const LinkStatusData& d) {
  const std::string key = Key(cp);
  const bool traffic = d.Tx != 0 || d.Rx != 0;
  bool rederive = false;
  // The counts pile up here until TrafficSampler::Tick turns them into rates and zeroes them.
  // Without an entry the sample is dropped, and no traffic time is recorded.
  const bool present = cp.LinkStatus.Update(key, [&](ctl::LinkStatus& l) {
    l.Tx += d.Tx;
    l.Rx += d.Rx;
    rederive = traffic && (l.Status == kStatusIdle || l.Status == kStatusOffline);
  });
  if (!present) return;
  if (traffic) markPeerTraffic(cp, key);
  if (!rederive) return;
  // Derived outside the entry's lock; applied only while the link still reads so.
  const auto conns = ControllerConns(cp);
  // Preferring direct means that a waking link with both kinds of connection comes back as direct.
  const auto derived = linkStatusFromConnections(conns, kStatusDirect);
  if (!derived) return;
  cp.LinkStatus.Update(key, [&](ctl::LinkStatus& l) {
    // Checked again because a link check or transport refresh may have set a newer status while no
    // lock was held; that one must stand.
    if (l.Status == kStatusIdle || l.Status == kStatusOffline) applyDerived(l, *derived);
  });
}

void safeSendLinkStatus(ControlPlane& cp, int64_t tx, int64_t rx) {
  // Relaxed order is enough: the counters are plain sums and no other data is published through
  // them.
  if (tx != 0) cp.PendingTx.fetch_add(tx, std::memory_order_relaxed);
  if (rx != 0) cp.PendingRx.fetch_add(rx, std::memory_order_relaxed);
  // The sampler takes the bytes each second; the accumulator is woken only when the
  // traffic should bring an idle or offline link back at once.
  if ((tx == 0 && rx == 0) || !linkAwaitsTraffic(cp)) return;
  auto queue = cp.LinkStatusChan.load();
  if (!queue) return;
  // The empty sample is a mere wake-up. The bytes are already in the pending counters, so a failed
  // send loses none of them; they wait for the next take.
  if (queue->TrySend(LinkStatusData{})) return;
  if (queue->Closed()) {
    linkLog("safe_send_link_status")
        .Debugf("channel for {} is closed, cannot send link status", util::ShortString(Key(cp)));
    return;
  }
  logFullQueue(Key(cp));
}

void AccumulateLinkStatus(ControlPlane& cp) {
  auto queue = cp.LinkStatusChan.load();
  if (queue) {
    // Ends when the queue is closed or the plane's context is done.
    while (auto d = queue->Recv(cp.Ctx)) {
      // The bytes behind a wake-up lie in the pending counters, so they are taken first. A
      // sample's own counts are applied in addition when it carries any.
      takePendingTraffic(cp);
      if (d->Tx != 0 || d->Rx != 0) applyLinkStatusSample(cp, *d);
    }
  }
  linkLog("accumulate_link_status").Debug("Link status monitoring channel closed");
}

// ---- the per-second sampler ----

TrafficSampler::TrafficSampler(ControlPlane& cp) : cp_(cp) {}

void TrafficSampler::Tick() {
  // Taken first, so that bytes counted up to now enter this second's rates. This also records the
  // traffic time that the idle check reads.
  takePendingTraffic(cp_);
  const util::Duration rtt = cp_.Host ? cp_.Host->LatencyEWMA(cp_.ControllerID) : util::Duration{};
  cp_.LinkStatus.Update(Key(cp_), [&](ctl::LinkStatus& l) {
    // Rates and the reset of the counts happen in one step under the entry's lock,
    // so a byte added meanwhile counts in the next second.
    const auto bits = [](int64_t bytes) { return static_cast<int64_t>(static_cast<double>(bytes) * 8); };
    // While the link is offline no round trip enters the history and the rates are left alone, but
    // the counts below are cleared all the same, so old bytes cannot show up as a burst on return.
    if (l.Status != kStatusOffline) {
      const double sample = rtts_.Add(rtt);
      // Latency is taken as half the round trip: a sample of 40 gives 20.
      l.Latency = sample * 0.5;
      l.Jitter = rtts_.Jitter();
      // The bytes gathered since the last tick are taken as one second's worth, with no division
      // by elapsed time, so Tick must run once a second. For example, 1000 bytes become 8000 bits
      // per second.
      l.TxPerSec = bits(l.Tx);
      l.RxPerSec = bits(l.Rx);
    }
    l.Tx = 0;
    l.Rx = 0;
  });
}

void RecordDataRateLatencyJitterPerSec(ControlPlane& cp, const util::ContextPtr& ctx) {
  // The sampler lives as long as this task, so its round-trip history starts afresh when the plane
  // is enabled again.
  TrafficSampler sampler(cp);
  util::Ticker tick(kSamplePeriod, *CurrentEnvironment().timers);
  while (tick.C().Recv(ctx)) sampler.Tick();
  tick.Stop();
}

// ---- the link check ----

LinkChecker::LinkChecker(ControlPlane& cp) : cp_(cp) {}

void LinkChecker::Pass(const util::ContextPtr& ctx) {
  // Gives a burst of connects and disconnects time to settle before the state is read. If the
  // context ends first, the entry is left untouched.
  if (!waitFor(ctx, kCheckSettle)) return;
  const Environment env = CurrentEnvironment();
  const std::string key = Key(cp_);
  const auto log = linkLog("check_link_status");
  // Read once, before the ping: it supplies the preferred kind below and the starting values if
  // the entry has to be created.
  const ctl::LinkStatus seen = cp_.LinkStatus.Load(key).value_or(ctl::LinkStatus{});
  const auto conns = ControllerConns(cp_);

  std::optional<DerivedLink> derived;
  bool idle = false;
  if (!conns.empty()) {
    auto [pctx, cancel] = util::WithTimeout(ctx, kLinkPingTimeout, *env.timers);
    const util::Duration rtt = cp_.Host->Ping(pctx, cp_.ControllerID);
    cancel();
    linkLog("check_link_status")
        .WithFields({{"peer_id", key}, {"address", cp_.ControllerIP}, {"rtt", util::FormatDuration(rtt)}})
        .Debug("Ping result for peer");
    // A zero round trip stands for no answer. derived then stays empty, and the link goes offline
    // although connections are still listed.
    if (rtt != util::Duration::zero()) {
      for (const auto& c : conns) {
        log.Debugf("Inspecting connection to controller {}: local {}, remote {}, isRelay: {}", key,
                   c->LocalMultiaddr().String(), c->RemoteMultiaddr().String(), IsRelayConn(*c));
      }
      // Preferring the status already shown keeps a direct link direct while a relay connection
      // exists beside it.
      derived = linkStatusFromConnections(conns, seen.Status);
      idle = isPeerTrafficIdle(cp_, key, env.clock->Now());
      // Once env.report returns true it is not called again until a ping has failed; a false
      // result is tried again on the next answered ping.
      if (!reported_ && env.report) reported_ = env.report();
    } else {
      reported_ = false;
    }
  } else if (!waitFor(ctx, kCheckSettle)) {
    return;
  }

  pinPeerRoutes(cp_, env);

  ctl::LinkStatus after;
  // Used on the stored entry under its lock or, when there is none, on a private copy that is then
  // stored. The copy in after lets the logging and notifications below run without the lock.
  auto apply = [&](ctl::LinkStatus& l) {
    if (derived) {
      applyDerived(l, *derived);
      // Idle replaces the kind but keeps the endpoint just derived. A direct connection that
      // answers the ping but has carried no traffic for longer than kTrafficIdleAfter thus shows
      // as idle.
      if (idle && (l.Status == kStatusDirect || l.Status == kStatusRelay)) l.Status = std::string(kStatusIdle);
    } else {
      l.Status = std::string(kStatusOffline);
    }
    l.TunnelIP = cp_.ControllerIP;
    if (l.Status == kStatusOffline) MarkLinkOffline(l);
    after = l;
  };
  if (!cp_.LinkStatus.Update(key, apply)) {
    ctl::LinkStatus fresh = seen;
    apply(fresh);
    cp_.LinkStatus.Store(key, fresh);
  }
  linkLog("check_link_status")
      .WithFields({{"peer_id", key},
                  {"address", cp_.ControllerIP},
                  {"status", after.Status},
                  {"protocol", after.Protocol},
                  {"endpoint", after.EndPoint}})
      .Debug("Checked link status for peer");
  if (after.Status == kStatusOffline) cancelSessionTimer(cp_);
  // Sent only when it differs from the hub's last status, so periodic passes over a steady link
  // stay silent.
  if (auto hub = system::CurrentServiceStatusHub(); hub && hub->LastStatus() != after.Status) hub->Send(after.Status);
  deviceauth::ObserveControllerReachable(after.Status != kStatusOffline);
}

void safeSendCheckLinkStatus(ControlPlane& cp, const std::string& peer, std::string_view kind) {
  auto queue = cp.CheckLinkStatusChan.load();
  // The queue is null once Disable has taken it out; a finished context means nobody will check
  // any more.
  if (!queue || (cp.Ctx && cp.Ctx->Done())) return;
  // A request already pending covers this one; nobody waits for the check.
  if (!queue->TrySend(peer)) return;
  if (kind == "connected") {
    linkLog("check link status").Debugf("New connection established with peer {}", peer);
  } else {
    linkLog("check link status").Debugf("Peer {} disconnected", peer);
  }
}

void CheckLinkStatus(ControlPlane& cp, const util::ContextPtr& ctx) {
  if (!cp.Host) return;
  // Held weakly so that the callbacks registered with the host do not keep the plane alive. A
  // callback that comes too late finds no plane and does nothing.
  std::weak_ptr<ControlPlane> weak = cp.weak_from_this();
  auto notify = [weak](const std::shared_ptr<p2p::network::Conn>& c, std::string_view kind) {
    auto plane = weak.lock();
    // Connections to other peers, such as relays, say nothing about the controller link and
    // trigger no check.
    if (!plane || !c || c->RemotePeer() != plane->ControllerID) return;
    safeSendCheckLinkStatus(*plane, Key(*plane), kind);
  };
  auto bundle = std::make_shared<p2p::network::NotifyBundle>();
  bundle->ConnectedF = [notify](p2p::network::Network&, const std::shared_ptr<p2p::network::Conn>& c) {
    notify(c, "connected");
  };
  bundle->DisconnectedF = [notify](p2p::network::Network&, const std::shared_ptr<p2p::network::Conn>& c) {
    notify(c, "disconnected");
  };
  cp.Host->Notify(bundle);

  LinkChecker checker(cp);
  util::Ticker tick(kLinkCheckPeriod, *CurrentEnvironment().timers);
  auto requests = cp.CheckLinkStatusChan.load();
  util::RecvCase tickCase(tick.C());
  std::optional<util::RecvCase<std::string>> requestCase;
  if (requests) requestCase.emplace(*requests);
  // The first pass runs after the notifier is registered, so a connection change during it is
  // queued as a request rather than missed.
  checker.Pass(ctx);
  for (;;) {
    // A closed queue would be ready at once each time and make this loop spin, so it is left out
    // and the ticker alone drives the checks. No fired case means that the context has ended.
    auto fired = requestCase && !requestCase->closed() ? util::Select(ctx, tickCase, *requestCase)
                                                       : util::Select(ctx, tickCase);
    if (!fired) break;
    // Index 1 is the request case, second in the Select call. Closing the queue fires it too, but
    // that is no request, so the loop goes round without a pass.
    if (*fired == 1 && requestCase->closed()) continue;
    checker.Pass(ctx);
  }
  cp.Host->StopNotify(bundle);
  tick.Stop();
}

// ---- the transport refresh ----

void updateLinkStatusForTransportStream(ControlPlane& cp, const std::shared_ptr<p2p::network::Stream>& s) {
  if (!s) return;
  const auto conn = s->Conn();
  if (!conn) return;
  const std::string& key = Key(cp);
  const bool relay = isRelayStream(cp, conn);
  // Called for stream traffic, so this gate comes before the work of reading addresses and listing
  // connections.
  if (!shouldRefreshTrafficStatus(cp, relay)) return;
  if (relay) {
    if (auto direct = directConnToController(cp)) {
      refreshFromConnection(cp, *direct);
      // Taken out of cp.Stream before it is closed, so that later senders open a new stream
      // instead of picking up this one. The entry already shows the direct connection by then.
      cp.Stream.ClearIf(s);
      (void)s->Close();
      linkLog("stream_link_status")
          .Debugf("direct connection already exists for controller {}, closing relay stream so next stream can use "
                  "direct connection",
                  key);
      return;
    }
  }
  refreshFromConnection(cp, *conn);
}

// ---- Run ----

void StartLinkStatusTasks(const ControlPlanePtr& cp) {
  auto exit = [](std::string line, std::string fn) {
    return util::TaskExit(std::move(line), util::LogLevel::Debug, "controlplane", {{"module", "controlplane"}, {"fn", fn}});
  };
  // Each task holds a shared pointer, so the plane outlives its tasks, and is counted in cp->WG,
  // which Disable waits on.
  util::Go(cp->Ctx, cp->WG, exit("", "accumulate_link_status"), [cp] { AccumulateLinkStatus(*cp); });
  util::Go(cp->Ctx, cp->WG, exit("Exiting record data rate latency jitter per sec", "record_data_rate_latency_jitter_per_sec"),
           [cp](const util::ContextPtr& ctx) { RecordDataRateLatencyJitterPerSec(*cp, ctx); });
  util::Go(cp->Ctx, cp->WG, exit("Exiting check link status", "check_link_status"),
           [cp](const util::ContextPtr& ctx) { CheckLinkStatus(*cp, ctx); });
  std::weak_ptr<ControlPlane> weak = cp;
  // The provider sits in a registry outside the plane, hence the weak pointer. It reads zero once
  // the plane is gone or switched off.
  network::TrafficProviders().Set(std::string(network::kControlPlaneSeriesIface), [weak] {
    auto plane = weak.lock();
    if (!plane || !plane->Status) return std::pair<double, double>(0, 0);
    const auto l = plane->LinkStatus.Load(Key(*plane)).value_or(ctl::LinkStatus{});
    // A link receiving 8000 bits per second is shown as 1000.
    return std::pair<double, double>(static_cast<double>(l.TxPerSec) / kSeriesShare,
                                     static_cast<double>(l.RxPerSec) / kSeriesShare);
  });
}

// ---- status queries ----

ctl::StatusOutput GetStatus() {
  ctl::StatusOutput out;
  auto node = database::controlplane::GetNodeCfg();
  out.IsProvision = node && !node->Id.empty();
  out.Status = true;
  // Set to an empty list up front, so the early returns below also give a present but empty list.
  // A missing plane leaves the id unset; a stopped one gives its id but no neighbours.
  out.NeighborStatus = std::vector<ctl::NeighborStatus>{};
  const auto cp = CurrentControlPlane();
  if (!cp) return out;
  out.Id = cp->AgentID.String();
  out.NodeStatus.Status = cp->Status;
  if (!cp->Status) return out;
  cp->LinkStatus.Range([&](const std::string& id, const ctl::LinkStatus& l) {
    out.NeighborStatus->push_back(
        ctl::NeighborStatus{id, l.Status, l.TxPerSec, l.RxPerSec, l.Latency, l.Jitter, l.Protocol, l.EndPoint, l.TunnelIP});
    return true;
  });
  return out;
}

std::map<std::string, std::string> EventGetStatus(std::string_view) {
  std::map<std::string, std::string> out;
  const auto cp = CurrentControlPlane();
  if (!cp) return out;
  // Unlike GetStatus this does not look at the plane's Status, so a disabled plane still reports
  // its entries, with the controller marked offline by Disable.
  cp->LinkStatus.Range([&](const std::string& id, const ctl::LinkStatus& l) {
    out[id] = model::ToJson(l);
    return true;
  });
  return out;
}

}  // namespace vantle::controlplane
