// The reservation voucher: a relay's signed statement that a peer holds a reservation
// on it until a given second. It travels inside a signed envelope of domain
// "libp2p-relay-rsvp" and payload type 0x03 0x02; the type is registered with the
// record registry before main runs, so ConsumeEnvelope yields a ReservationVoucher.
//
// A plain value; not synchronised.
#pragma once

#include <string>
#include <string_view>

#include "util/clock.h"
#include "p2pstack/core/peer/peer_id.h"
#include "p2pstack/core/record/record.h"

namespace p2p::circuitv2::proto {

inline constexpr std::string_view RecordDomain = "libp2p-relay-rsvp";
inline constexpr uint8_t RecordCodec[] = {0x03, 0x02};

class ReservationVoucher final : public record::Record {
 public:
  peer::ID Relay;  // the relay that granted the reservation
  peer::ID Peer;   // the peer that holds it
  vantle::util::WallTime Expiration{};  // whole seconds

  std::string Domain() const override { return std::string(RecordDomain); }
  Bytes Codec() const override;
  // All three fields, the expiration as Unix seconds.
  vantle::util::Result<Bytes> MarshalRecord() const override;
  // Fails on bytes that do not decode and on an identifier that is not a multihash;
  // an absent expiration reads as the Unix epoch.
  vantle::util::Status UnmarshalRecord(ByteView data) override;
};

// The point in time of `seconds` since the Unix epoch (saturating at the clock's range).
vantle::util::WallTime FromUnixSeconds(uint64_t seconds);
// Whole seconds since the Unix epoch; 0 for anything before it.
uint64_t ToUnixSeconds(vantle::util::WallTime t);

}  // namespace p2p::circuitv2::proto
