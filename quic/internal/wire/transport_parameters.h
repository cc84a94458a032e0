// The transport parameters one side of a connection announces (RFC 9000 section 18,
// max_datagram_frame_size of RFC 9221): the TLS extension body, its validated
// decoding, the compact form stored in session tickets, the 0-RTT comparisons and a
// debug text form (which leaves the stateless reset token out).
//
// A record belongs to one connection: filled once, then only read. A default-made
// record holds the protocol defaults (25 ms max_ack_delay, exponent 3, connection-ID
// limit 2, no DATAGRAM support), so it marshals to the shortest form.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::wire {

struct PreferredAddress {
  std::array<uint8_t, 4> IPv4{};
  uint16_t IPv4Port = 0;
  std::array<uint8_t, 16> IPv6{};
  uint16_t IPv6Port = 0;
  protocol::ConnectionID ConnectionID;  // 1..20 bytes
  protocol::StatelessResetToken StatelessResetToken{};
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

class TransportParameters {
 public:
  using Duration = std::chrono::nanoseconds;

  protocol::ByteCount InitialMaxStreamDataBidiLocal = 0;
  protocol::ByteCount InitialMaxStreamDataBidiRemote = 0;
  protocol::ByteCount InitialMaxStreamDataUni = 0;
  protocol::ByteCount InitialMaxData = 0;
  Duration MaxAckDelay = protocol::kDefaultMaxAckDelay;
  uint8_t AckDelayExponent = protocol::kDefaultAckDelayExponent;
  bool DisableActiveMigration = false;
  // 0 means not set; a peer's absent value reads as 2^62 - 1.
  protocol::ByteCount MaxUDPPayloadSize = 0;
  protocol::StreamNum MaxUniStreamNum = 0;
  protocol::StreamNum MaxBidiStreamNum = 0;
  Duration MaxIdleTimeout{0};
  std::optional<wire::PreferredAddress> PreferredAddress;
  protocol::ConnectionID OriginalDestinationConnectionID;
  protocol::ConnectionID InitialSourceConnectionID;
  // Absent and present-but-empty differ.
  std::optional<protocol::ConnectionID> RetrySourceConnectionID;
  std::optional<protocol::StatelessResetToken> StatelessResetToken;
  uint64_t ActiveConnectionIDLimit = protocol::kDefaultActiveConnectionIDLimit;
  // -1: the parameter is absent (no DATAGRAM support).
  protocol::ByteCount MaxDatagramFrameSize = protocol::kInvalidByteCount;

  // The extension body as the writer of perspective `pers` sends it, led by one
  // reserved (grease) parameter. Server-only parameters are left out for a client.
  std::vector<uint8_t> Marshal(protocol::Perspective pers) const;
  // Fills the record from the peer's extension; sentBy is the peer's perspective.
  // Every failure is a TransportError TRANSPORT_PARAMETER_ERROR with the reason.
  vantle::util::Status Unmarshal(std::span<const uint8_t> data, protocol::Perspective sentBy);

  // The session-ticket form, appended to b; its reader returns plain errors.
  void MarshalForSessionTicket(std::vector<uint8_t>& b) const;
  vantle::util::Status UnmarshalFromSessionTicket(std::span<const uint8_t> data);

  // Whether the current record (this) allows 0-RTT data sent under `saved`, and
  // whether it may replace `saved` after 0-RTT was accepted.
  bool ValidFor0RTT(const TransportParameters& saved) const;
  bool ValidForUpdate(const TransportParameters& saved) const;

  // "&wire.TransportParameters{OriginalDestinationConnectionID: ..., ...}"
  std::string String() const;

  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;

 private:
  vantle::util::Status unmarshal(std::span<const uint8_t> data, protocol::Perspective sentBy,
                                 bool fromSessionTicket);
};

}  // namespace quic::wire
