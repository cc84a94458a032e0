/*
 * Turns hole-punch progress into JSON events for WebSocket clients. Send builds and queues an
 * event on the caller's thread, while Run drives the broadcast loop on its own until the context
 * ends. HolePunchWebSocket gives all callers one shared hub.
 */
#include "internal/dataPlane/p2p/holepunch_hub.h"

#include "util/log_sink.h"
#include "util/time_text.h"
#include "model/dataplane.h"
#include "model/json.h"

namespace vantle::dataplane::overlay {

HolePunchHub::HolePunchHub(util::Clock& clock)
    : clock_(clock), hub_(system::HubOptions{.producer_queue = kHolePunchQueue}) {}

void HolePunchHub::Send(std::string_view peer, std::string_view msg, std::string_view event_type,
                        std::string_view mechanism) {
  model::dataplane::HolePunchEvent e;
  e.PeerId = peer;
  e.Mechanism = mechanism;
  e.EventType = event_type;
  e.Msg = msg;
  // Floored, not rounded: 08:30:45.700 UTC gives 08:30:45Z, or 10:30:45+02:00 two hours east.
  e.TimeStamp = util::FormatLocalTime(std::chrono::floor<std::chrono::seconds>(clock_.WallNow()), 'T', true);
  hub_.OfferBroadcast(model::ToJson(e));  // refused while no data plane runs: the event is lost
}

void HolePunchHub::Run(util::ContextPtr ctx, util::WaitGroup& wg) {
  hub_.Run(std::move(ctx));
  const util::LogField fields[] = {{"module", "dataplane"}, {"fn", "hole_punching_websocket_broadcast"}};
  util::Log(util::LogLevel::Debug, "dataplane", "Exiting hole punching websocket broadcast", fields);
  // Comes last, so whoever waits on wg knows the exit line is already logged.
  wg.Done();
}

HolePunchHub& HolePunchWebSocket() {
  static HolePunchHub* hub = new HolePunchHub();  // lives until exit
  return *hub;
}

}  // namespace vantle::dataplane::overlay
