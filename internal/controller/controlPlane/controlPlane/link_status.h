// The controller link's status: the one LinkStatus entry of a ControlPlane (under the
// controller's identifier text), kept current by
//   - the packet paths' offer (safeSendLinkStatus), which adds a packet's bytes to the
//     plane's pending counts and wakes nothing, unless the link reads idle or offline;
//   - the traffic accumulator (AccumulateLinkStatus), woken through LinkStatusChan,
//     which takes the pending bytes and, when traffic flows on an idle or offline link,
//     derives the link from the node's connections at once;
//   - the per-second sampler (TrafficSampler), which takes the pending bytes, turns the
//     bytes of the second into bit rates and records latency and jitter;
//   - the link check (LinkChecker), at once, every 10 s and on request, which pings the
//     controller, derives direct, relay, idle or offline, sends one inventory report
//     when the controller answers again, cancels the session reporter's pending timer
//     for the controller while offline, tells the service-status hub of each change
//     and protects the routes to the relay and bootstrap peers while the data plane
//     sends everything to a direct exit;
//   - the transport refresh, through which the packet paths report the stream they
//     used; a relayed stream while a direct connection exists is closed, so the next
//     stream takes the direct way.
//
// Every writer changes the entry read-to-write under its shard's lock
// (ShardedMap::Update), so concurrent writers never lose each other's bytes; pings,
// connection look-ups and the report run outside that lock. Connection notifications
// offer a check request without waiting and return.
//
// Thread safety: every function may be called from any thread. The three tasks are
// threads of the plane (util::Go, counted in its WG); Pass blocks (ping, report) and
// runs on the check's thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "util/rtt_samples.h"

namespace vantle::controlplane {

inline constexpr std::string_view kStatusDirect = "direct";
inline constexpr std::string_view kStatusRelay = "relay";
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusOffline = "offline";

inline constexpr std::chrono::seconds kSamplePeriod{1};
inline constexpr std::chrono::seconds kLinkCheckPeriod{10};
// Each pass waits this long first, so that a connection event settles.
inline constexpr std::chrono::seconds kCheckSettle{1};
inline constexpr std::chrono::seconds kLinkPingTimeout{3};
// Traffic older than this makes an online link idle.
inline constexpr std::chrono::seconds kTrafficIdleAfter{60};
// A transport refresh of the kind the link already shows runs at most this often.
inline constexpr std::chrono::seconds kTransportRefreshPeriod{1};

// ---- derivation from connections ----
struct DerivedLink {
  std::string status;    // "direct" or "relay"
  std::string endpoint;  // "ip:port", unmasked; may be empty
};
// With both kinds present: "direct" when `preferred` is "direct", else "relay". The
// last endpoint of each kind wins. nullopt without connections.
std::optional<DerivedLink> linkStatusFromConnections(std::span<const std::shared_ptr<p2p::network::Conn>> conns,
                                                     std::string_view preferred);
// The first open, non-relayed connection to the controller; null when none.
std::shared_ptr<p2p::network::Conn> directConnToController(ControlPlane& cp);

// ---- traffic times ----
void markPeerTraffic(ControlPlane& cp, const std::string& peer);
// True without a traffic time, or when the last one is more than kTrafficIdleAfter old.
bool isPeerTrafficIdle(ControlPlane& cp, const std::string& peer, util::MonoTime now);

// Offline: no endpoint, protocol "unknown", rates, latency and jitter zero.
void MarkLinkOffline(model::controller::LinkStatus& l);

// ---- the traffic accumulator ----
// One packet's bytes (sent, received) from the packet paths; never waits and takes no
// lock for the bytes.
// While the link reads idle or offline it also offers a wake-up to LinkStatusChan; a
// full queue drops it with a debug line at most once a second.
void safeSendLinkStatus(ControlPlane& cp, int64_t tx, int64_t rx);
// Adds one sample to the controller's entry.
void applyLinkStatusSample(ControlPlane& cp, const LinkStatusData& d);
// Consumes LinkStatusChan until it is closed.
void AccumulateLinkStatus(ControlPlane& cp);

// ---- the per-second sampler ----
class TrafficSampler {
 public:
  explicit TrafficSampler(ControlPlane& cp);
  // One second: rates in bits per second, latency and jitter (or, while offline, only
  // the counts zeroed).
  void Tick();
  // The round-trip samples kept (milliseconds, oldest first).
  const std::vector<double>& Samples() const { return rtts_.samples(); }

 private:
  ControlPlane& cp_;
  util::RttSamples rtts_;
};
void RecordDataRateLatencyJitterPerSec(ControlPlane& cp, const util::ContextPtr& ctx);

// ---- the link check ----
class LinkChecker {
 public:
  explicit LinkChecker(ControlPlane& cp);
  // One pass (see the file comment); changes nothing when ctx ends in its first wait.
  void Pass(const util::ContextPtr& ctx);
  // An inventory report was sent since the controller last failed a ping.
  bool Reported() const { return reported_; }

 private:
  ControlPlane& cp_;
  bool reported_ = false;
};
void CheckLinkStatus(ControlPlane& cp, const util::ContextPtr& ctx);
// Asks for a check without waiting; a pending request covers this one.
void safeSendCheckLinkStatus(ControlPlane& cp, const std::string& peer, std::string_view kind);

// ---- the transport refresh ----
// The packet task after a successful write and the inbound readers; may close `s`.
void updateLinkStatusForTransportStream(ControlPlane& cp, const std::shared_ptr<p2p::network::Stream>& s);

// ---- Run ----
// Starts the accumulator, the sampler and the check, each a task counted in WG.
void StartLinkStatusTasks(const ControlPlanePtr& cp);

// ---- status queries ----
// The control-plane status of the management interface.
model::controller::StatusOutput GetStatus();
// The local event socket's control-plane status event ("CP-GetStatus"): the reply's
// members, the controller's identifier text -> its LinkStatus as JSON text; empty
// without a current plane. `data` is ignored.
std::map<std::string, std::string> EventGetStatus(std::string_view data);

}  // namespace vantle::controlplane
