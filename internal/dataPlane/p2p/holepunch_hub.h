// The hole-punch hub: the process-wide fan-out of the data plane's peer-finding and
// hole-punching progress to the management interface's WebSocket clients. It is a
// WebSocketBroadcast (internal/system/hub) with a producer queue of 256 events, behind
// a front that builds the events: Send never waits (the callers are dial and tracer
// code holding their own locks), an event sent while no data plane runs is lost, and
// the oldest queued event gives way when the clients fall behind.
//
// The management route registers its clients on broadcast().Register/Unregister
// (OfferRegister, OfferUnregister: 100 ms each), as with the system hub.
//
// Thread safety: Send from any thread; Run on one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/context.h"
#include "util/wait_group.h"
#include "internal/system/hub/hub.h"

namespace vantle::dataplane::overlay {

inline constexpr std::size_t kHolePunchQueue = 256;

// Discovery mechanism tags of the events; link-status events carry an empty one.
inline constexpr std::string_view kMechanismDPDT = "DPDT";  // DHT discovery, hole-punching service
inline constexpr std::string_view kMechanismMDNS = "mDNS";
inline constexpr std::string_view kMechanismCRAT = "CRAT";  // relay-assisted UDP hole punching

class HolePunchHub {
 public:
  explicit HolePunchHub(util::Clock& clock = util::SystemClock());
  HolePunchHub(const HolePunchHub&) = delete;
  HolePunchHub& operator=(const HolePunchHub&) = delete;

  // Queues the event {peer_id, mechanism, event_type, msg, timestamp}, the timestamp
  // being the clock's local time now in whole seconds (RFC 3339, "Z" in UTC).
  void Send(std::string_view peer, std::string_view msg, std::string_view event_type,
            std::string_view mechanism);
  // Serves the clients until ctx is done, logs the exit line, then marks wg done (the
  // caller added one for this task).
  void Run(util::ContextPtr ctx, util::WaitGroup& wg);

  system::WebSocketBroadcast& broadcast() { return hub_; }

 private:
  util::Clock& clock_;
  system::WebSocketBroadcast hub_;
};

// The process-wide hub, never replaced.
HolePunchHub& HolePunchWebSocket();

}  // namespace vantle::dataplane::overlay
