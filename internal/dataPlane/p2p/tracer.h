// The data plane's hole-punch tracer: the EventTracer of the data-plane node's
// hole-punching service, turning the start of a hole punch and every failed dial into
// hole-punch hub events (mechanism "DPDT", for the remote peer). Other events, and
// successful dials, send nothing. Never fails.
//
// Thread safety: Trace may be called from several threads; one lock serialises the
// calls (the hub's Send never waits, so the lock is held only for the event's own work).
#pragma once

#include <mutex>

#include "p2pstack/p2p/protocol/holepunch/tracer.h"
#include "internal/dataPlane/p2p/holepunch_hub.h"

namespace vantle::dataplane::overlay {

class HolePunchTracer final : public ::p2p::holepunch::EventTracer {
 public:
  explicit HolePunchTracer(HolePunchHub& hub = HolePunchWebSocket()) : hub_(hub) {}
  void Trace(::p2p::holepunch::Event evt) override;

 private:
  HolePunchHub& hub_;
  std::mutex mu_;
};

}  // namespace vantle::dataplane::overlay
