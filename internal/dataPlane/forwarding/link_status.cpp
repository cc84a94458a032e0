// Link status of the joined peers: the entries, the traffic accumulator, the
// per-second sampler with the day's traffic, the link check and the transport refresh.
// See link_status.h for what each guarantees.
#include "internal/dataPlane/forwarding/link_status.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_set>

#include "internal/dataPlane/address/address.h"
#include "internal/dataPlane/cfg/daily_traffic.h"
#include "internal/dataPlane/forwarding/send_stream.h"
#include "internal/dataPlane/p2p/holepunch_hub.h"
#include "internal/logger/logger.h"
#include "model/link_status.h"
#include "p2pstack/core/host/host.h"
#include "p2pstack/core/network/conn.h"
#include "p2pstack/core/network/network.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"
#include "p2pstack/p2p/protocol/ping/ping.h"
#include "util/blocking_pool.h"
#include "util/go.h"
#include "util/rtt_samples.h"
#include "util/duration.h"
#include "util/midnight.h"
#include "util/text.h"
#include "util/ticker.h"

namespace vantle::dataplane::forwarding {

namespace {

constexpr std::string_view kQUIC = "QUIC";
// Used for log lines only; the division drops the remainder, so 3000000 bytes print as 2 MB.
constexpr int64_t kMiB = 1048576;
constexpr std::string_view kEndHolePunch = "EndHolePunch";
constexpr std::string_view kEndHolePunchMsg = "Succeed to transport data via Quic protocol after UDP Hole Punching";

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "dataplane"}, {"fn", std::string(fn)}}); }

// "ip:port" of the connection's remote ip4 and udp components; empty unless both exist.
struct Endpoint {
  std::string ip, port;
  bool ok() const { return !ip.empty() && !port.empty(); }
  std::string text() const { return ok() ? ip + ":" + port : std::string(); }
};

// A connection without an ip4 or a udp component leaves that part empty, so text() is empty too.
// The code that stores endpoints takes this as "unknown" and keeps the endpoint it already has.
Endpoint RemoteEndpoint(const p2p::network::Conn& c) {
  const p2p::multiaddr::Multiaddr ma = c.RemoteMultiaddr();
  Endpoint e;
  if (auto ip = ma.ValueForProtocol(p2p::multiaddr::P_IP4)) e.ip = *ip;
  if (auto port = ma.ValueForProtocol(p2p::multiaddr::P_UDP)) e.port = *port;
  return e;
}

// Goes out when traffic revives an idle or offline link as direct, and again on each check pass
// that finds the link direct, so one peer can cause the same message many times.
void SendEndHolePunch(const std::string& peer) {
  overlay::HolePunchWebSocket().Send(peer, kEndHolePunchMsg, kEndHolePunch, "");
}

void MarkOffline(md::LinkStatus& l) { model::MarkLinkOffline(l); }

// Null without a host or network; ConnsToPeer turns that into an empty list, which reads as "no
// connections".
std::shared_ptr<p2p::network::Network> NetworkOf(const DataPlane& p) {
  return p.Host ? p.Host->Network() : nullptr;
}

std::vector<DataPlane::ConnPtr> ConnsToPeer(const DataPlane& p, const p2p::peer::ID& id) {
  auto net = NetworkOf(p);
  return net ? net->ConnsToPeer(id) : std::vector<DataPlane::ConnPtr>();
}

// Derivation from the peer's current connections; nullopt without a node, for a text
// that is no peer ID, or without connections.
std::optional<DerivedLink> currentTrafficLinkStatus(const DataPlane& p, const std::string& peer) {
  if (!p.Host) return std::nullopt;
  auto id = p2p::peer::Decode(peer);
  if (!id) return std::nullopt;
  auto conns = ConnsToPeer(p, *id);
  return linkStatusFromConnections(conns);
}

// The first open connection that is not relayed, or null. Closed ones are skipped here, unlike in
// linkStatusFromConnections, because the caller goes on to close the relayed stream in favour of
// the result.
DataPlane::ConnPtr directConnToPeer(const DataPlane& p, const p2p::peer::ID& id) {
  for (auto& c : ConnsToPeer(p, id)) {
    if (c && !c->IsClosed() && !address::IsRelayConn(*c)) return c;
  }
  return nullptr;
}


std::tm LocalTm(util::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form fills the caller's struct, so tasks on different threads do not share a
  // static buffer.
  localtime_r(&tt, &tm);
  return tm;
}

// The number of the local five-minute slot that holds `t`.
int64_t SaveSlot(util::WallTime t) {
  const std::tm tm = LocalTm(t);
  const int64_t perHour = 60 / kDailyTrafficSaveSlot.count();
  // A year has at most 366 days, so a factor of 400 keeps the days of two years apart. The numbers
  // have gaps at New Year, which does no harm: slots are only compared for being different. With
  // five-minute slots, 10:07 is slot 1 of its hour and 10:04 is slot 0.
  const int64_t day = static_cast<int64_t>(tm.tm_year) * 400 + tm.tm_yday;
  return (day * 24 + tm.tm_hour) * perHour + tm.tm_min / kDailyTrafficSaveSlot.count();
}

// 00:00 local of the day that holds `t`.
util::WallTime LocalMidnightOf(util::WallTime t) {
  std::tm tm = LocalTm(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at midnight; the flag copied from `t`
  // would be wrong on a day when the clocks change in between.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A clock that reads one wall time: the day's counts are saved as of the day they
// belong to even when the save runs just after midnight.
class WallAt final : public util::Clock {
 public:
  // Keeps a reference to `base`, which must outlive this object. Monotonic time still comes from
  // `base`; only the wall time stands still.
  WallAt(const util::Clock& base, util::WallTime wall) : base_(base), wall_(wall) {}
  util::MonoTime Now() const override { return base_.Now(); }
  util::WallTime WallNow() const override { return wall_; }

 private:
  const util::Clock& base_;
  util::WallTime wall_;
};

// Midnight timers may fire a little early or late; this much either side counts as
// the midnight.
constexpr std::chrono::seconds kMidnightSlack{2};

// `d` holds the running totals of the day, not an increment. A failure is logged and goes no
// further, so callers carry on with the next peer.
void SaveTraffic(const std::string& peer, const md::DailyTraffic& d, const util::Clock& clock) {
  if (auto st = cfg::SaveDailyTraffic(peer, d.Tx, d.Rx, clock); !st) {
    Log("record_data_rate_latency_jitter_per_sec").WithError(st.error()).Debug("Failed to save daily traffic");
  }
}

// The first of two gates before a transport refresh: at most one attempt per peer in each
// kTransportRefreshPeriod, whatever the attempt leads to.
bool shouldAttemptTrafficStatusRefresh(DataPlane& p, const std::string& peer) {
  const util::MonoTime now = p.clock.Now();
  bool attempt = false;
  // The test and the new time belong to one Update, so that two callers cannot both read the old
  // time and both go ahead.
  if (p.TrafficStatusAttemptLast.Update(peer, [&](util::MonoTime& last) {
        // A default time stands for "no attempt yet" and passes.
        if (last != util::MonoTime{} && now - last < kTransportRefreshPeriod) return;
        last = now;
        attempt = true;
      })) {
    return attempt;
  }
  // First use: whoever creates the time makes the attempt.
  return !p.TrafficStatusAttemptLast.LoadOrStore(peer, now).second;
}

std::string RefreshKey(const std::string& peer, std::string_view kind) { return peer + "|" + std::string(kind); }

// The second gate, timed for each peer and observed kind. A status that differs from what was
// observed passes at once; an equal one passes only after the period, which still lets a changed
// endpoint through from time to time.
bool shouldRefreshTrafficStatus(DataPlane& p, const std::string& peer, const std::string& current,
                                std::string_view observed) {
  const util::MonoTime now = p.clock.Now();
  std::lock_guard lk(p.TrafficStatusMux);
  // A missing key is created with the default time, which the test below reads as "not refreshed
  // yet".
  auto& last = p.TrafficStatusLast[RefreshKey(peer, observed)];
  if (current == observed && last != util::MonoTime{} && now - last < kTransportRefreshPeriod) return false;
  last = now;
  return true;
}

void updateLinkStatusFromTransportConn(DataPlane& p, const std::string& peer, const p2p::network::Conn& conn) {
  const std::string kind(address::IsRelayConn(conn) ? kStatusRelay : kStatusDirect);
  const std::string endpoint = RemoteEndpoint(conn).text();
  bool changed = false;
  p.LinkStatus.Update(peer, [&](md::LinkStatus& l) {
    // An unknown endpoint does not count as a difference, so an entry whose status and protocol
    // already match is left alone and nothing is logged.
    if (l.Status == kind && l.Protocol == kQUIC && (endpoint.empty() || endpoint == l.EndPoint)) return;
    l.Status = kind;
    l.Protocol = std::string(kQUIC);
    if (!endpoint.empty()) l.EndPoint = endpoint;
    changed = true;
  });
  if (changed) {
    Log("update_link_status").Debugf("updated peer {} link status to {} from transport endpoint {}", peer, kind,
                                     endpoint);
  }
}

// Takes a relayed stream out of the peer's pool and closes it.
void closeRelayStream(DataPlane& p, const std::string& peer, const DataPlane::StreamPtr& s) {
  {
    // The lock covers the map edits only; its scope ends before the stream is closed, so other
    // users of the pool do not wait for the close.
    std::unique_lock lk(p.ActiveStreamsMux);
    if (auto it = p.ActiveStreams.find(peer); it != p.ActiveStreams.end()) {
      std::erase(it->second, s);
      // A peer without streams keeps no empty list, and its ActiveStreamNext entry goes with the
      // list it belongs to.
      if (it->second.empty()) {
        p.ActiveStreams.erase(it);
        p.ActiveStreamNext.erase(peer);
      }
    }
    // The key is the raw pointer. Left behind, it could match a later stream allocated at the same
    // address and lend it this one's time.
    p.ActiveStreamLastUsed.erase(s.get());
  }
  (void)s->Close();
}

}  // namespace

// ---- status signal ----

util::Chan<bool>& StatusUpdateSignal() {
  static auto* ch = new util::Chan<bool>(kWakeChanCapacity);  // read by the status hub until exit
  return *ch;
}

// Does not wait for room. The signal carries no information beyond "look again", so when the
// channel is full the one already queued does the same job.
void OfferStatusUpdate() { (void)StatusUpdateSignal().TrySend(true); }

// ---- entries ----

void SetupLinkStatus(DataPlane& p, std::string_view op, const std::string& peer,
                     std::optional<md::LinkStatus> record) {
  auto log = Log("setup_link_status");
  if (op == "add") {
    if (!record) return;
    // The saved counts are put in before the entry is stored, so the sampler adds to them rather
    // than to zero when a peer joins again on the same day.
    record->DailyTraffic = cfg::GetDailyTraffic(peer, p.clock.WallNow());
    // Copied for the log line, because the record is moved from next.
    const md::DailyTraffic day = record->DailyTraffic;
    p.LinkStatus.Store(peer, std::move(*record));
    p.HolePunchStages.Create(peer);
    // A link is idle only after a quiet while: the while starts at the join.
    markPeerTraffic(p, peer);
    log.Debugf("GetDailyTraffic for peer {}: Tx: {} MB, Rx: {} MB", peer, day.Tx / kMiB, day.Rx / kMiB);
    return;
  }
  if (op != "remove") return;
  // Taken out first: no writer can add to the counts once they are saved.
  if (auto l = p.LinkStatus.LoadAndDelete(peer)) {
    SaveTraffic(peer, l->DailyTraffic, p.clock);
    log.Debugf("Saving DailyTraffic for peer {}: Tx: {} MB, Rx: {} MB", peer, l->DailyTraffic.Tx / kMiB,
               l->DailyTraffic.Rx / kMiB);
  }
  // Runs whether or not an entry was found, so a repeated "remove" still clears what is left of
  // the peer.
  clearPeerTraffic(p, peer);
  p.HolePunchStages.Remove(peer);  // cancels its task
  log.Debugf("Removed link status for peer {}", peer);
}

std::optional<md::LinkStatus> GetLinkStatus(const DataPlane& p, const std::string& peer) {
  return p.LinkStatus.Load(peer);
}

// ---- derivation ----

std::string maskedRelayEndPoint(std::string_view address, std::string_view port) {
  if (std::count(address.begin(), address.end(), '.') == 3) return fmt::format("*.*.*.*:{}", port);
  return fmt::format("{}:{}", address, port);
}

// A direct connection wins over a relayed one wherever it stands in the list. Within a kind the
// last connection with a complete endpoint supplies it. If the direct ones have none, the endpoint
// is empty even when a relay's is known, so the two kinds are not mixed.
std::optional<DerivedLink> linkStatusFromConnections(std::span<const DataPlane::ConnPtr> conns) {
  bool direct = false, relay = false;
  std::string directEnd, relayEnd;
  for (const auto& c : conns) {
    if (!c) continue;
    const Endpoint e = RemoteEndpoint(*c);
    if (address::IsRelayConn(*c)) {
      relay = true;
      if (e.ok()) relayEnd = maskedRelayEndPoint(e.ip, e.port);
    } else {
      direct = true;
      if (e.ok()) directEnd = e.text();
    }
  }
  if (direct) return DerivedLink{std::string(kStatusDirect), directEnd};
  if (relay) return DerivedLink{std::string(kStatusRelay), relayEnd};
  return std::nullopt;
}

// ---- traffic times ----

void markPeerTraffic(DataPlane& p, const std::string& peer) {
  const util::MonoTime now = p.clock.Now();
  std::lock_guard lk(p.PeerTrafficLastMux);
  p.PeerTrafficLast[peer] = now;
}

void clearPeerTraffic(DataPlane& p, const std::string& peer) {
  std::lock_guard lk(p.PeerTrafficLastMux);
  p.PeerTrafficLast.erase(peer);
}

bool isPeerTrafficIdle(DataPlane& p, const std::string& peer, util::MonoTime now) {
  std::lock_guard lk(p.PeerTrafficLastMux);
  auto it = p.PeerTrafficLast.find(peer);
  // A peer with no recorded traffic counts as idle; one whose last traffic is exactly
  // kTrafficIdleAfter old does not yet.
  return it == p.PeerTrafficLast.end() || now - it->second > kTrafficIdleAfter;
}

// ---- the traffic accumulator ----

void applyPendingLinkStatus(DataPlane& p, const PendingTraffic& pending) {
  for (const auto& kv : pending) {
    const std::string& peer = kv.first;
    const LinkStatusData& d = kv.second;
    const bool traffic = d.Tx != 0 || d.Rx != 0;
    if (!traffic) continue;  // a kept entry of a quiet round
    markPeerTraffic(p, peer);
    bool rederive = false;
    const bool present = p.LinkStatus.Update(peer, [&](md::LinkStatus& l) {
      // Tx and Rx hold the bytes since the last sampler tick, which moves them into the rate and
      // the day's counts and sets them to zero.
      l.Tx += d.Tx;
      l.Rx += d.Rx;
      // Traffic contradicts an idle or offline status, so the link need not wait for the next
      // check pass to be shown as up again.
      rederive = traffic && (l.Status == kStatusIdle || l.Status == kStatusOffline);
    });
    if (!present || !rederive) continue;
    // Derived outside the entry's lock; applied only while the link still reads so.
    auto derived = currentTrafficLinkStatus(p, peer);
    if (!derived) continue;
    bool changed = false;
    p.LinkStatus.Update(peer, [&](md::LinkStatus& l) {
      // The link check may have set another status between the two updates; that newer result
      // stands.
      if (l.Status != kStatusIdle && l.Status != kStatusOffline) return;
      l.Status = derived->status;
      l.Protocol = std::string(kQUIC);
      if (!derived->endpoint.empty()) l.EndPoint = derived->endpoint;
      changed = true;
    });
    if (!changed) continue;
    // Reached only by the round that changed the status, so steady traffic on a live link sends no
    // message and no signal.
    if (derived->status == kStatusDirect) SendEndHolePunch(peer);
    OfferStatusUpdate();
  }
}

namespace {
constexpr std::size_t kMaxKeptTrafficEntries = 1024;
}  // namespace

void AccumulateLinkStatus(DataPlane& p) {
  auto queue = p.LinkStatusChan;  // the plane closes it at shutdown
  auto log = Log("accumulate_link_status");
  PendingTraffic pending;
  auto merge = [&](const LinkStatusData& s) {
    // Empty samples are dropped before the map is touched, so they create no entry.
    if (s.Tx == 0 && s.Rx == 0) return;
    LinkStatusData& m = pending[s.PeerId];
    if (m.PeerId.empty()) m.PeerId = s.PeerId;
    m.Tx += s.Tx;
    m.Rx += s.Rx;
  };
  for (;;) {
    // Waits for a sample. No value means the context ended or the queue closed, and nothing is
    // pending then, because each round applies what it merged.
    auto first = queue->Recv(p.Ctx);
    if (!first) {
      log.Debug("Link status monitoring channel closed");
      return;
    }
    merge(*first);
    bool closed = false;
    // Takes what is already queued, without waiting, so that a burst costs one update per peer:
    // samples of 100, 200 and 300 sent bytes arrive as a single 600. The limit stops a steady flow
    // from putting off the update for ever.
    for (std::size_t i = 0; i < kLinkStatusDrain; ++i) {
      auto more = queue->TryRecv();
      if (!more) {
        // A closed queue may still hold samples, so it counts as finished only when empty too. The
        // flag, rather than a return, lets the samples merged so far be applied first.
        closed = queue->Closed() && queue->Len() == 0;
        break;
      }
      merge(*more);
    }
    applyPendingLinkStatus(p, pending);
    // Entries stay, zeroed, for the next round (no allocation per sample); peers that
    // left go once there are many.
    if (pending.size() > kMaxKeptTrafficEntries) {
      // Loses no traffic, since the counts have just been applied; peers still active come back
      // with their next sample.
      pending.clear();
    } else {
      // Without this the next round would add the same bytes again.
      for (auto& [peer, d] : pending) d.Tx = d.Rx = 0;
    }
    if (closed) {
      log.Debug("Link status monitoring channel closed");
      return;
    }
  }
}

// ---- the per-second sampler ----

TrafficSampler::TrafficSampler(DataPlane& p, RttFunc rtt)
    : p_(p), rtt_(std::move(rtt)), lastSaveSlot_(SaveSlot(p.clock.WallNow())) {
  // The default reads the peerstore's moving average of the round trip and yields zero without a
  // host, a peerstore or a valid peer ID. It holds the plane by reference, so the sampler must not
  // outlive the plane.
  if (!rtt_) {
    rtt_ = [&p](const std::string& peer) -> util::Duration {
      if (!p.Host) return {};
      auto id = p2p::peer::Decode(peer);
      auto ps = p.Host->Peerstore();
      if (!id || !ps) return {};
      return ps->LatencyEWMA(*id);
    };
  }
}

// Turns the bytes gathered since the last tick into the per-second rate, with no division, so it
// has to run once a second. Round trips are read outside the entry's update, and the saves wait
// until the walk over the entries is over. The sampler's own fields have no lock: Tick, Midnight
// and Samples belong on one thread.
void TrafficSampler::Tick() {
  const int64_t slot = SaveSlot(p_.clock.WallNow());
  // The slot starts out as the one at construction, so the first save comes when the next slot
  // begins.
  const bool save = slot != lastSaveSlot_;
  std::vector<std::pair<std::string, md::DailyTraffic>> toSave;
  std::unordered_set<std::string> joined;
  p_.LinkStatus.Range([&](const std::string& peer, const md::LinkStatus& seen) {
    joined.insert(peer);
    if (seen.Status == kStatusOffline) return true;
    auto& list = rtts_[peer];
    const double sample = list.Add(rtt_(peer));
    const double jitter = list.Jitter();
    p_.LinkStatus.Update(peer, [&](md::LinkStatus& l) {
      // Checked again because `seen` may be out of date by now.
      if (l.Status == kStatusOffline) return;
      // Half the round trip is taken as the one-way latency: 40 gives 20.
      l.Latency = sample * 0.5;
      l.Jitter = jitter;
      l.TxPerSec = l.Tx;
      l.RxPerSec = l.Rx;
      // Adding to the day and zeroing the counter happen in one update, so bytes that arrive in
      // between are neither lost nor counted twice. With 5000 bytes gathered, the rate reads 5000,
      // the day grows by 5000 and the counter returns to 0.
      l.DailyTraffic.Tx += l.Tx;
      l.DailyTraffic.Rx += l.Rx;
      l.Tx = 0;
      l.Rx = 0;
      if (save) toSave.emplace_back(peer, l.DailyTraffic);
    });
    return true;
  });
  // Forgets the samples of peers that have left. Offline peers are still in `joined` and keep
  // theirs.
  std::erase_if(rtts_, [&](const auto& kv) { return !joined.contains(kv.first); });
  if (!save) return;
  lastSaveSlot_ = slot;
  auto log = Log("record_data_rate_latency_jitter_per_sec");
  for (const auto& [peer, day] : toSave) {
    log.Debugf("Saving daily traffic for peer {}: Tx: {} MB, Rx: {} MB", util::ShortString(peer), day.Tx / kMiB,
               day.Rx / kMiB);
    SaveTraffic(peer, day, p_.clock);
  }
}

// Closes the day: takes and zeroes each peer's counts, saves them as of one second before
// midnight, and only then resets the stored counts, so the reset cannot come ahead of the final
// save.
void TrafficSampler::Midnight() {
  // The slack makes an early timer find the right midnight: 23:59:59 becomes 00:00:01 and yields
  // the 00:00 about to come, while a call at 00:00:03 yields the one just past.
  const util::WallTime midnight = LocalMidnightOf(p_.clock.WallNow() + kMidnightSlack);
  std::vector<std::pair<std::string, md::DailyTraffic>> ended;
  p_.LinkStatus.Range([&](const std::string& peer, const md::LinkStatus&) {
    p_.LinkStatus.Update(peer, [&](md::LinkStatus& l) {
      // Reading and clearing share one update, so each byte falls either in the ended day or in
      // the new one.
      ended.emplace_back(peer, l.DailyTraffic);
      l.DailyTraffic = {};
    });
    return true;
  });
  // The archive gets the counts up to midnight, not those of the last slot's save.
  const WallAt dayEnd(p_.clock, midnight - std::chrono::seconds(1));
  for (const auto& [peer, day] : ended) SaveTraffic(peer, day, dayEnd);
  if (auto st = cfg::ResetDailyTraffic(); !st) {
    Log("record_data_rate_latency_jitter_per_sec").WithError(st.error()).Debug("Failed to reset daily traffic");
  }
  // Keeps the next tick from saving again merely because midnight began a new slot.
  lastSaveSlot_ = SaveSlot(p_.clock.WallNow());
  Log("record_data_rate_latency_jitter_per_sec").Debug("Daily traffic statistics reset at midnight - previous day's data archived");
}

std::vector<double> TrafficSampler::Samples(const std::string& peer) const {
  auto it = rtts_.find(peer);
  return it == rtts_.end() ? std::vector<double>() : it->second.samples();
}

void RecordDataRateLatencyJitterPerSec(DataPlane& p, const util::ContextPtr& ctx) {
  TrafficSampler sampler(p);
  util::Ticker tick(kSamplePeriod, p.timers);
  // Shared with the timer's callback, so the channel still exists if the callback runs while this
  // function is returning. The callback only sends; the work is done in the loop below, on the
  // same thread as the ticks.
  auto midnightChan = std::make_shared<util::Chan<bool>>(1);
  util::Timer midnight(p.timers, [midnightChan] { (void)midnightChan->TrySend(true); });
  auto arm = [&] {
    // Looking from two seconds ahead keeps a timer that fired at 23:59:59 from being armed for the
    // same midnight again: from 00:00:01 the next is 23:59:59 away, and with the slack added back
    // it fires at 00:00 a day later.
    midnight.ResetAfter(util::TimeUntilNextMidnight(p.clock.WallNow() + kMidnightSlack) + kMidnightSlack);
  };
  arm();
  util::RecvCase tickCase(tick.C());
  util::RecvCase midnightCase(*midnightChan);
  for (;;) {
    auto fired = util::Select(ctx, tickCase, midnightCase);
    if (!fired) break;
    // The index follows the order of the cases: 0 is the tick, 1 is midnight.
    if (*fired == 0) {
      sampler.Tick();
    } else {
      sampler.Midnight();
      arm();
    }
  }
  midnight.Stop();
  tick.Stop();
}

// ---- the link check ----

LinkChecker::LinkChecker(DataPlane& p, PingFunc ping) : p_(p), ping_(std::move(ping)) {}

void LinkChecker::Pass(const util::ContextPtr& ctx) {
  // The table is copied first, because each check may wait for a ping and should not do so in the
  // middle of the walk.
  std::vector<std::pair<std::string, p2p::peer::ID>> peers;
  p_.PeerTable.Range([&](const std::string& key, const p2p::peer::ID& id) {
    if (key.find('/') == std::string::npos) peers.emplace_back(key, id);  // LAN subnets are not peers
    return true;
  });
  for (const auto& [tunnelIP, id] : peers) {
    if (ctx->Done()) {
      Log("check_link_status").Debug("Context cancelled, stopping link status check early");
      // A pass cut short offers no status update; a full one offers a single update at its end.
      return;
    }
    CheckPeer(ctx, tunnelIP, id);
  }
  OfferStatusUpdate();
}

// Decides the status in steps: no connection or no ping answer means offline; otherwise the
// connections give direct or relay, and a quiet peer is then shown as idle. The ping runs before
// the entry is touched, so other users of the entry do not wait for it.
void LinkChecker::CheckPeer(const util::ContextPtr& ctx, const std::string& tunnelIP, const p2p::peer::ID& id) {
  auto log = Log("check_link_status");
  const std::string peer = id.String();
  const auto conns = ConnsToPeer(p_, id);
  log.Debugf("Current connections for peer {}: {}", peer, conns.size());
  bool pingOK = false;
  std::optional<DerivedLink> derived;
  if (!conns.empty()) {
    util::Duration rtt{};
    // Without a ping function the round trip stays zero, which counts as a failed ping and leads
    // to offline.
    if (ping_) {
      auto [pctx, cancel] = util::WithTimeout(ctx, kLinkPingTimeout);
      rtt = ping_(pctx, id);
      cancel();
    }
    pingOK = rtt != util::Duration::zero();
    log.Debugf("Peer {} ping status: {}, RTT: {}", peer, pingOK, util::FormatDuration(rtt));
    if (pingOK) {
      for (const auto& c : conns) {
        log.Debugf("Inspecting connection to peer {}: local {}, remote {}, isRelay: {}", peer,
                   c->LocalMultiaddr().String(), c->RemoteMultiaddr().String(), address::IsRelayConn(*c));
      }
      derived = linkStatusFromConnections(conns);
      log.Debugf("Peer {} connection is stable: ping success, {} active connections", peer, conns.size());
    } else {
      log.Debugf("Peer {} connection is unstable: ping failed but has {} active connections", peer, conns.size());
    }
  } else {
    log.Debugf("No active connections to peer {}", peer);
  }
  const bool idle = isPeerTrafficIdle(p_, peer, p_.clock.Now());
  std::optional<md::LinkStatus> after;
  p_.LinkStatus.Update(peer, [&](md::LinkStatus& l) {
    if (derived) {
      l.Status = derived->status;
      l.Protocol = std::string(kQUIC);
      if (!derived->endpoint.empty()) l.EndPoint = derived->endpoint;
      // Replaces the status only; protocol and endpoint still describe the connection underneath.
      if (idle) l.Status = std::string(kStatusIdle);
    } else {
      l.Status = std::string(kStatusOffline);
    }
    l.TunnelIP = tunnelIP;
    if (l.Status == kStatusOffline) MarkOffline(l);
    // Copied inside the update, so the message and the log line below reflect exactly what was
    // written. It stays empty when the entry is gone.
    after = l;
  });
  if (!after) return;  // removed meanwhile
  // An idle link sends nothing here even over a direct connection, because its status no longer
  // reads direct.
  if (after->Status == kStatusDirect) SendEndHolePunch(peer);
  log.Debugf("Peer {} with address {} has status {}, protocol {}, endpoint {}", peer, tunnelIP, after->Status,
             after->Protocol, after->EndPoint);
}

// Called from the network's notifications, so it offers the request and returns instead of waiting
// for room. A missing queue or an ended context makes it a no-op.
void safeSendCheckLinkStatus(DataPlane& p, const std::string& peer, std::string_view kind) {
  auto queue = p.CheckLinkStatusChan;
  if (!queue || p.Ctx->Done()) return;
  auto log = Log("check_link_status");
  if (queue->TrySend(peer)) {
    log.Debugf("{} notification delivered for peer {}", kind, util::ShortString(peer));
  } else if (queue->Closed()) {
    log.Debugf("CheckLinkStatusChan closed, dropping {} notification for {}", kind, util::ShortString(peer));
  }
  // Otherwise a request is pending, and the pass it starts covers this peer too.
}

// Registers for connection events before the first pass, so a change during that pass leaves a
// request behind instead of going unnoticed until the next tick. Passes run one at a time in the
// loop below, and the registration is withdrawn when the context ends.
void CheckLinkStatus(DataPlane& p, const util::ContextPtr& ctx) {
  auto net = NetworkOf(p);
  if (!net) return;
  auto log = Log("check_link_status");
  // The node answers pings itself (its own ping service); the check only asks.
  std::shared_ptr<p2p::host::Host> host = p.Host;
  log.Debug("Network notification service initialized for peer connectivity monitoring");

  // Called on the network's registration path: offers a request and returns.
  std::weak_ptr<DataPlane> weak = p.weak_from_this();
  // The network holds this callback, so it keeps only a weak pointer and does not prolong the
  // plane's life.
  auto notify = [weak](const DataPlane::ConnPtr& c, std::string_view kind) {
    auto plane = weak.lock();
    if (!plane || plane->Ctx->Done() || !c) return;
    const std::string peer = c->RemotePeer().String();
    if (!plane->LinkStatus.Load(peer)) return;
    // The pool follows the connection; resets and closes are a job of their own, off
    // the network's notification path.
    const bool up = kind == "connected";
    (void)util::DefaultBlockingPool().Submit([weak, peer, c, up] {
      // Locked anew, because the plane may have gone while the job was queued.
      if (auto pl = weak.lock()) {
        if (up) {
          replaceConnectedTransportState(*pl, peer, c);
        } else {
          dropDisconnectedTransportState(*pl, peer, c);
        }
      }
    });
    // Does not wait for the pool job, so the check may start before the stream pool has caught up.
    safeSendCheckLinkStatus(*plane, peer, kind);
  };
  auto bundle = std::make_shared<p2p::network::NotifyBundle>();
  bundle->ConnectedF = [notify](p2p::network::Network&, const DataPlane::ConnPtr& c) { notify(c, "connected"); };
  bundle->DisconnectedF = [notify](p2p::network::Network&, const DataPlane::ConnPtr& c) {
    notify(c, "disconnected");
  };
  net->Notify(bundle);

  LinkChecker checker(p, [host](const util::ContextPtr& pctx, const p2p::peer::ID& id) -> util::Duration {
    // Only the first result is used. An error and a missing answer both become a zero duration,
    // which CheckPeer reads as a failed ping.
    auto results = p2p::ping::Ping(pctx, *host, id);
    auto first = results->Recv(pctx);
    if (!first) return {};
    Log("check_link_status").Debugf("Ping result for peer {}: {}", id.String(),
                                   first->Error ? first->Error.Message() : util::FormatDuration(first->RTT));
    return first->Error ? util::Duration{} : first->RTT;
  });
  util::Ticker tick(kLinkCheckPeriod, p.timers);
  util::RecvCase tickCase(tick.C());
  util::RecvCase requestCase(*p.CheckLinkStatusChan);
  // Gives a status right away instead of after the first kLinkCheckPeriod.
  checker.Pass(ctx);
  bool requestsOpen = true;
  for (;;) {
    // Once the request channel is closed it is left out: a closed channel is ready at every Select
    // and would make this loop spin.
    auto fired = requestsOpen ? util::Select(ctx, tickCase, requestCase) : util::Select(ctx, tickCase);
    if (!fired) break;
    if (*fired == 0) {
      log.Debug("Periodic link status check initiated");
    } else if (requestCase.closed()) {
      requestsOpen = false;
      continue;
    } else {
      log.Debug("Manual link status check triggered");
    }
    // The peer named in a request is not read; a request starts the same full pass as the ticker
    // does.
    checker.Pass(ctx);
  }
  net->StopNotify(bundle);
  tick.Stop();
}

// ---- the transport refresh ----

void updateLinkStatusForTransportConn(DataPlane& p, const std::string& peer, const DataPlane::ConnPtr& conn,
                                      const std::function<void()>& superseded) {
  // This gate records the attempt even if a later test returns, so the next one has to wait out
  // the period too.
  if (!conn || !shouldAttemptTrafficStatusRefresh(p, peer)) return;
  const bool relayed = address::IsRelayConn(*conn);
  const std::string_view observed = relayed ? kStatusRelay : kStatusDirect;
  auto current = p.LinkStatus.Load(peer);
  // A peer without an entry is not joined, and a refresh does not create one.
  if (!current || !shouldRefreshTrafficStatus(p, peer, current->Status, observed)) return;
  if (relayed) {
    // Traffic on a relayed connection must not show the link as relay while a direct one is open.
    // The status then comes from the direct connection, and `superseded`, if given, retires the
    // relayed stream.
    if (auto id = p2p::peer::Decode(peer)) {
      if (auto direct = directConnToPeer(p, *id)) {
        updateLinkStatusFromTransportConn(p, peer, *direct);
        if (superseded) superseded();
        Log("update_link_status")
            .Debugf("direct connection already exists for peer {}, refreshing link status from direct transport",
                    peer);
        return;
      }
    }
  }
  updateLinkStatusFromTransportConn(p, peer, *conn);
}

void updateLinkStatusForTransportStream(DataPlane& p, const std::string& peer, const DataPlane::StreamPtr& stream) {
  if (!stream) return;
  // Capturing `p` by reference is enough because the callback runs, if at all, before this call
  // returns.
  updateLinkStatusForTransportConn(p, peer, stream->Conn(), [&p, peer, stream] { closeRelayStream(p, peer, stream); });
}

// ---- Run ----

void StartLinkStatusTasks(const DataPlanePtr& plane) {
  auto exit = [](std::string line, std::string fn) {
    return util::TaskExit(std::move(line), util::LogLevel::Debug, "dataplane", {{"module", "dataplane"}, {"fn", fn}});
  };
  // Each task holds the shared plane, which therefore lives until the last of them ends. The
  // accumulator gets no exit line because it logs its own end, and no context because it waits on
  // the plane's.
  util::Go(plane->Ctx, plane->WG, exit("", "accumulate_link_status"), [plane] { AccumulateLinkStatus(*plane); });
  util::Go(plane->Ctx, plane->WG,
           exit("Exiting record data rate latency jitter per sec", "record_data_rate_latency_jitter_per_sec"),
           [plane](const util::ContextPtr& ctx) { RecordDataRateLatencyJitterPerSec(*plane, ctx); });
  util::Go(plane->Ctx, plane->WG, exit("Exiting check_link_status", "check_link_status"),
           [plane](const util::ContextPtr& ctx) { CheckLinkStatus(*plane, ctx); });
}

}  // namespace vantle::dataplane::forwarding
