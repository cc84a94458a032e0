// What AutoRelay uses of the circuit relay client: its reservations, the call that
// obtains one, and the status a refused reservation carries. The call is a seam (a
// function object in the settings) so that tests can hand out reservations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"

namespace p2p::host {
class Host;
}

namespace p2p::autorelay {

using circuitv2::client::Reservation;
using circuitv2::client::ReservationError;

// The status of the first reservation error in the error's chain.
std::optional<int32_t> reservationErrorStatus(const vantle::util::Error& err);

using ReserveFunc = std::function<vantle::util::Result<Reservation>(
    const vantle::util::ContextPtr& ctx, host::Host& h, const peer::AddrInfo& relay)>;

// The relay client's Reserve; its expiry checks read `clock` (null: the system clock).
ReserveFunc DefaultReserve(vantle::util::Clock* clock = nullptr);

}  // namespace p2p::autorelay
