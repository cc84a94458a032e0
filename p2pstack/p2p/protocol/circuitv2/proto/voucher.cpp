/*
 * Converts reservation vouchers to and from their protobuf bytes, and clock times to and from Unix
 * seconds. Both record methods run inside Guard and go through the same two time conversions, so a
 * voucher's expiration loses any fraction of a second on the way out and is clamped to the clock's
 * range on the way in.
 */
#include "p2pstack/p2p/protocol/circuitv2/proto/voucher.h"

#include <climits>
#include <limits>

#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/p2p/protocol/circuitv2/pb/voucher.pb.h"

namespace p2p::circuitv2::proto {

namespace util = vantle::util;

namespace {

// Envelopes carrying vouchers are opened from the start: register before main runs.
const bool kVoucherRegistered = [] {
  record::RegisterType(ReservationVoucher{});
  return true;
}();

}  // namespace

util::WallTime FromUnixSeconds(uint64_t seconds) {
  using Rep = util::WallTime::duration::rep;
  using Ratio = util::WallTime::period;
  // The clock counts in ticks finer than a second; keep the product in range.
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(std::numeric_limits<Rep>::max() / Ratio::den * Ratio::num);
  // With a 64-bit nanosecond clock the bound is 9223372036 seconds; a larger value from the wire
  // would overflow in the conversion to ticks.
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return util::WallTime(std::chrono::duration_cast<util::WallTime::duration>(
      std::chrono::seconds(static_cast<int64_t>(seconds))));
}

uint64_t ToUnixSeconds(util::WallTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // The cast truncates toward zero, so half a second before the epoch is already 0; earlier times
  // would wrap to huge values without this test.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

Bytes ReservationVoucher::Codec() const { return Bytes(std::begin(RecordCodec), std::end(RecordCodec)); }

util::Result<Bytes> ReservationVoucher::MarshalRecord() const {
  return p2p::internal::Guard("relay voucher marshal", [&]() -> util::Result<Bytes> {
    ::circuit::pb::ReservationVoucher msg;
    const ByteView relay = Relay.bytes(), holder = Peer.bytes();
    msg.set_relay(relay.data(), relay.size());
    msg.set_peer(holder.data(), holder.size());
    msg.set_expiration(ToUnixSeconds(Expiration));
    const std::string out = msg.SerializeAsString();
    return Bytes(out.begin(), out.end());
  });
}

util::Status ReservationVoucher::UnmarshalRecord(ByteView data) {
  return p2p::internal::Guard("relay voucher unmarshal", [&]() -> util::Status {
    ::circuit::pb::ReservationVoucher msg;
    // The parser takes an int length, so the size is checked before it is narrowed.
    if (data.size() > static_cast<size_t>(INT_MAX) || !(msg.ParsePartialFromArray(data.data(), static_cast<int>(data.size())) && msg.IsInitialized())) {
      return util::Error::New("proto: cannot parse invalid wire-format data");
    }
    // Both identifiers are decoded into locals first, so a failure leaves the voucher's fields as
    // they were.
    VTRY_ASSIGN(auto relay, peer::IDFromBytes(AsBytes(msg.relay())));
    VTRY_ASSIGN(auto holder, peer::IDFromBytes(AsBytes(msg.peer())));
    Relay = std::move(relay);
    Peer = std::move(holder);
    Expiration = FromUnixSeconds(msg.expiration());
    return {};
  });
}

}  // namespace p2p::circuitv2::proto
