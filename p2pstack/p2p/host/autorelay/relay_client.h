// What AutoRelay uses of the circuit relay client: a reservation's expiry, the call
// that obtains one, and the status a refused reservation carries. The call is a seam
// (a function object in the settings) so that tests can hand out reservations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace p2p::host {
class Host;
}

namespace p2p::autorelay {

// The relay client's reservation, as far as AutoRelay reads it.
struct Reservation {
  vantle::util::WallTime Expiration{};
  std::vector<multiaddr::Multiaddr> Addrs;
};

// Every failure of a reservation request names a status of the relay protocol.
class ReservationError final : public vantle::util::ErrorPayload {
 public:
  ReservationError(uint32_t status, std::string reason, vantle::util::Error cause = {})
      : Status(status), Reason(std::move(reason)), err(std::move(cause)) {
    if (err) causes_.push_back(err);
  }
  std::string Message() const override;
  const std::vector<vantle::util::Error>* Causes() const override { return causes_.empty() ? nullptr : &causes_; }

  uint32_t Status;
  std::string Reason;
  vantle::util::Error err;

 private:
  std::vector<vantle::util::Error> causes_;
};

// The status of the first reservation error in the error's chain.
std::optional<uint32_t> reservationErrorStatus(const vantle::util::Error& err);

using ReserveFunc = std::function<vantle::util::Result<Reservation>(
    const vantle::util::ContextPtr& ctx, host::Host& h, const peer::AddrInfo& relay)>;

// The relay client's Reserve.
ReserveFunc DefaultReserve();

}  // namespace p2p::autorelay
