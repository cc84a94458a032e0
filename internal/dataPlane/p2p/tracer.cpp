#include "internal/dataPlane/p2p/tracer.h"

#include <nlohmann/json.hpp>

#include "p2pstack/p2p/protocol/holepunch/event_json.h"

namespace vantle::dataplane::overlay {

namespace hp = ::p2p::holepunch;

void HolePunchTracer::Trace(hp::Event evt) {
  std::lock_guard lk(mu_);
  if (evt.Type == hp::StartHolePunchEvtT) {
    hub_.Send(evt.Remote.String(), "Initiating hole punch with peer", hp::StartHolePunchEvtT, kMechanismDPDT);
    return;
  }
  // The payload is looked at by member name, as its JSON form shows it: any event with
  // a false "Success" is a failed dial.
  auto payload = nlohmann::json::parse(hp::EvtJSON(evt.Evt), nullptr, false);
  if (!payload.is_object()) return;
  auto success = payload.find("Success");
  if (success == payload.end() || !success->is_boolean() || success->get<bool>()) return;
  hub_.Send(evt.Remote.String(), "Failed to dial peer", hp::HolePunchAttemptEvtT, kMechanismDPDT);
}

}  // namespace vantle::dataplane::overlay
