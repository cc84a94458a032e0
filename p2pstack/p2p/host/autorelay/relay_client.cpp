#include "p2pstack/p2p/host/autorelay/relay_client.h"

#include <fmt/format.h>

namespace p2p::autorelay {

std::string ReservationError::Message() const {
  return fmt::format("reservation error: status: {} reason: {} err: {}", Status, Reason,
                     err ? err.Message() : std::string("<nil>"));
}

std::optional<uint32_t> reservationErrorStatus(const vantle::util::Error& err) {
  if (const auto* re = err.As<ReservationError>()) return re->Status;
  return std::nullopt;
}

ReserveFunc DefaultReserve() {
  return [](const vantle::util::ContextPtr&, host::Host&, const peer::AddrInfo&) -> vantle::util::Result<Reservation> {
    return vantle::util::Error::New("no relay client in this build");
  };
}

}  // namespace p2p::autorelay
