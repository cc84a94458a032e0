// Link status of the joined peers: one model::dataplane::LinkStatus entry per joined
// peer in DataPlane::LinkStatus, kept current by
//   - the traffic accumulator (AccumulateLinkStatus), which merges the packet paths'
//     samples from LinkStatusChan into the entries;
//   - the per-second sampler (TrafficSampler), which turns the accumulated bytes into
//     rates, records latency and jitter, and keeps the day's traffic: saved in every
//     five-minute slot and archived at local midnight;
//   - the link check (LinkChecker), every 10 s and on request, which pings each peer
//     and derives direct, relay, idle or offline from its connections;
//   - the transport refresh, through which the send and receive paths report the
//     connection they just used.
//
// Every writer changes an entry read-to-write under its shard's lock
// (ShardedMap::Update), so concurrent writers never lose each other's bytes; network
// look-ups, pings and the database are used outside that lock. An entry exists exactly
// while its peer is joined (SetupLinkStatus "add" and "remove"); no other writer
// creates one.
//
// Thread safety: every function may be called from any thread. Pass and the tasks
// block (pings, the database) and run on their own threads; the notification and
// refresh paths never wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/dataPlane/forwarding/forwarding.h"
#include "util/rtt_samples.h"

namespace vantle::dataplane::forwarding {

// ---- status signal ----
// Offered, never waiting, whenever a peer's link status changes; the status hub's
// task recomputes and pushes the data plane's status. Capacity 1: signals coalesce.
util::Chan<bool>& StatusUpdateSignal();
void OfferStatusUpdate();

inline constexpr std::string_view kStatusDirect = "direct";
inline constexpr std::string_view kStatusRelay = "relay";
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusOffline = "offline";

// ---- entries ----
// "add" with a record: stores it with the day's stored traffic (GetDailyTraffic) and an
// empty hole-punch stage, and starts the peer's idle time. "remove": saves the entry's day traffic, deletes the entry,
// the peer's last traffic time and its hole-punch stage (cancelled). Other operations,
// and "add" without a record, do nothing.
void SetupLinkStatus(DataPlane& p, std::string_view op, const std::string& peer,
                     std::optional<md::LinkStatus> record = std::nullopt);
std::optional<md::LinkStatus> GetLinkStatus(const DataPlane& p, const std::string& peer);

// ---- derivation from connections ----
struct DerivedLink {
  std::string status;    // "direct" or "relay"
  std::string endpoint;  // may be empty
};
// Direct wins over relay; the last connection with an endpoint of each kind gives its
// endpoint; a relay's dotted IPv4 address is masked. nullopt without connections.
std::optional<DerivedLink> linkStatusFromConnections(std::span<const DataPlane::ConnPtr> conns);
// "*.*.*.*:port" for a dotted IPv4 address, else "address:port".
std::string maskedRelayEndPoint(std::string_view address, std::string_view port);

// ---- traffic times ----
void markPeerTraffic(DataPlane& p, const std::string& peer);
void clearPeerTraffic(DataPlane& p, const std::string& peer);
// True without a traffic time, or when the last one is more than kTrafficIdleAfter old.
bool isPeerTrafficIdle(DataPlane& p, const std::string& peer, util::MonoTime now);

// ---- the traffic accumulator ----
using PendingTraffic = std::unordered_map<std::string, LinkStatusData>;
// Adds the merged counts to the entries; a peer with traffic whose link reads idle or
// offline is derived again from its connections at once.
void applyPendingLinkStatus(DataPlane& p, const PendingTraffic& pending);
// Consumes LinkStatusChan until it is closed.
void AccumulateLinkStatus(DataPlane& p);

// ---- the per-second sampler ----
// The smoothed round-trip time to a peer; zero when none is known.
using RttFunc = std::function<util::Duration(const std::string& peer)>;

class TrafficSampler {
 public:
  // rtt: null takes the node's peer store.
  TrafficSampler(DataPlane& p, RttFunc rtt = {});
  // One second: rates, latency and jitter of every entry that is not offline; the day's
  // traffic grows and is saved when the five-minute slot of the plane's wall clock
  // differs from that of the last save.
  void Tick();
  // Local midnight: saves the day's counts as of the day that ends, archives them
  // (ResetDailyTraffic) and starts every entry's day at zero.
  void Midnight();

  // The round-trip samples kept for a peer (milliseconds, oldest first).
  std::vector<double> Samples(const std::string& peer) const;

 private:
  DataPlane& p_;
  RttFunc rtt_;
  std::unordered_map<std::string, util::RttSamples> rtts_;
  int64_t lastSaveSlot_;
};

// The sampler's loop: a tick every second, Midnight at each local midnight, until ctx
// ends.
void RecordDataRateLatencyJitterPerSec(DataPlane& p, const util::ContextPtr& ctx);

// ---- the link check ----
// The first round trip of a ping to the peer within ctx; zero when it failed.
using PingFunc = std::function<util::Duration(const util::ContextPtr& ctx, const p2p::peer::ID& peer)>;

class LinkChecker {
 public:
  // ping: null pings over the node with the ping protocol.
  LinkChecker(DataPlane& p, PingFunc ping = {});
  // One pass over the joined peers' tunnel addresses, one peer after another; stops
  // early when ctx ends. Offers the status signal after a full pass.
  void Pass(const util::ContextPtr& ctx);

 private:
  void CheckPeer(const util::ContextPtr& ctx, const std::string& tunnelIP, const p2p::peer::ID& id);

  DataPlane& p_;
  PingFunc ping_;
};

// The check's loop: a pass at once, then on every 10 s tick and every request from
// CheckLinkStatusChan, until ctx ends. Registers the connection notifications of the
// node's network for its lifetime.
void CheckLinkStatus(DataPlane& p, const util::ContextPtr& ctx);

// Asks for a link check without waiting: a request already pending covers this one.
// kind: "connected" or "disconnected", for the log.
void safeSendCheckLinkStatus(DataPlane& p, const std::string& peer, std::string_view kind);

// ---- the transport refresh ----
// The send and receive paths report the connection they used; at most one attempt per
// peer per second. A relayed connection while a direct one exists refreshes from the
// direct one and runs `superseded` (which drops what used the relayed one).
void updateLinkStatusForTransportConn(DataPlane& p, const std::string& peer, const DataPlane::ConnPtr& conn,
                                      const std::function<void()>& superseded = {});
// The same for a stream; a relayed stream superseded by a direct connection leaves the
// peer's pool and is closed.
void updateLinkStatusForTransportStream(DataPlane& p, const std::string& peer, const DataPlane::StreamPtr& stream);

// ---- Run ----
// Starts the accumulator, the sampler and the link check, each a task counted in WG.
void StartLinkStatusTasks(const DataPlanePtr& plane);

}  // namespace vantle::dataplane::forwarding
