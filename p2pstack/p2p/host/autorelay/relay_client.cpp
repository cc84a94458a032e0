/*
 * Digs the refusal status out of an error chain and binds a clock to the circuit client's Reserve.
 */
#include "p2pstack/p2p/host/autorelay/relay_client.h"

namespace p2p::autorelay {

std::optional<int32_t> reservationErrorStatus(const vantle::util::Error& err) {
  if (const auto* re = err.As<ReservationError>()) return re->Status;
  return std::nullopt;
}

ReserveFunc DefaultReserve(vantle::util::Clock* clock) {
  // The clock is held as a bare pointer and must outlive the returned function.
  return [clock](const vantle::util::ContextPtr& ctx, host::Host& h, const peer::AddrInfo& relay) {
    circuitv2::client::ReserveOptions o;
    o.Clock = clock;
    return circuitv2::client::Reserve(ctx, h, relay, o);
  };
}

}  // namespace p2p::autorelay
