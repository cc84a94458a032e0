/*
 * Writes and reads the QUIC transport parameters, a flat sequence of entries made of a varint
 * identifier, a varint length and a value. Marshal builds the handshake form, and Unmarshal reads
 * it through the private unmarshal, which resets the object, walks the entries and then checks for
 * missing and repeated ones. A session ticket holds a shorter form behind a version number and
 * goes through the same reader with the handshake-only checks switched off. ValidFor0RTT and
 * ValidForUpdate then compare current parameters with the saved ones. Writer and reader must agree
 * on the defaults, because values equal to a default may be left out.
 */
#include "quic/internal/wire/transport_parameters.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/duration.h"
#include "quic/internal/wire/cursor.h"
#include "quic/quicvarint/varint.h"
#include "util/random.h"

namespace quic::wire {

using protocol::Perspective;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Status;

namespace {

// Unscoped with a uint64_t base, so the names convert directly for the varint writers and can
// label a switch over an identifier read from the wire, including one that matches no name.
enum ParamID : uint64_t {
  kOriginalDestinationConnectionID = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUDPPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIDLimit = 0x0e,
  kInitialSourceConnectionID = 0x0f,
  kRetrySourceConnectionID = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// Both reserves are only capacity hints that save reallocations; longer output or more entries
// still work.
constexpr size_t kMarshalReserve = 256;
constexpr size_t kSeenReserve = 32;

// The length field holds the encoded size of v, not v itself. For id 0x04 and v 1000 the bytes are
// 04 02 43 e8: 1000 needs a two-byte varint, so the length is 2.
void marshalVarintParam(std::vector<uint8_t>& b, uint64_t id, uint64_t v) {
  quicvarint::Append(b, id);
  quicvarint::Append(b, static_cast<uint64_t>(quicvarint::Len(v)));
  quicvarint::Append(b, v);
}

// An empty value is valid and writes just the identifier and a zero length, which is how a flag
// such as kDisableActiveMigration is sent (0c 00).
void marshalBytesParam(std::vector<uint8_t>& b, uint64_t id, std::span<const uint8_t> v) {
  quicvarint::Append(b, id);
  quicvarint::Append(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}

// Rounds down: 1,900,000 ns gives 1 and anything under a millisecond gives 0. Negative durations
// also give 0, since the cast would turn them into huge numbers.
uint64_t Millis(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count() / 1000000);
}

// v milliseconds, saturating instead of overflowing the nanosecond count.
std::chrono::nanoseconds FromMillis(uint64_t v) {
  // The largest whole millisecond count that fits int64 nanoseconds, 9223372036854. Larger input
  // is caught before the conversion multiplies it by a million.
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000);
  if (v > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<int64_t>(v));
}

// High byte first, the network order that readPreferredAddress expects: 4433 (0x1151) becomes 11
// 51.
void PutU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Entry order carries no meaning for the reader. Optional values are skipped when they equal what
// unmarshal would assume, and the server-only entries are written only for Perspective::Server
// because the reader rejects them from a client.
std::vector<uint8_t> TransportParameters::Marshal(Perspective pers) const {
  std::vector<uint8_t> b;
  b.reserve(kMarshalReserve);

  // One reserved parameter first: identifier 27 + 31 * N, 0 to 15 random bytes.
  uint8_t r[18] = {};
  (void)vantle::util::RandomBytes(r);
  // r[0] picks the identifier, r[1] the length, and the value starts at r[2]. With r[0] = 2 and
  // r[1] = 35 the entry has identifier 89 and 3 bytes. At most 15 of the 16 remaining bytes are
  // used, so the span stays inside r.
  const size_t greaseLen = r[1] % 16;
  marshalBytesParam(b, 27 + 31 * uint64_t{r[0]}, std::span<const uint8_t>(r + 2, greaseLen));

  marshalVarintParam(b, kInitialMaxStreamDataBidiLocal, static_cast<uint64_t>(InitialMaxStreamDataBidiLocal));
  marshalVarintParam(b, kInitialMaxStreamDataBidiRemote, static_cast<uint64_t>(InitialMaxStreamDataBidiRemote));
  marshalVarintParam(b, kInitialMaxStreamDataUni, static_cast<uint64_t>(InitialMaxStreamDataUni));
  marshalVarintParam(b, kInitialMaxData, static_cast<uint64_t>(InitialMaxData));
  marshalVarintParam(b, kInitialMaxStreamsBidi, static_cast<uint64_t>(MaxBidiStreamNum));
  marshalVarintParam(b, kInitialMaxStreamsUni, static_cast<uint64_t>(MaxUniStreamNum));
  marshalVarintParam(b, kMaxIdleTimeout, Millis(MaxIdleTimeout));
  // Zero means not set. It must not be sent, as the reader refuses values below its minimum.
  if (MaxUDPPayloadSize > 0) marshalVarintParam(b, kMaxUDPPayloadSize, static_cast<uint64_t>(MaxUDPPayloadSize));
  // Left out at the default, which works because unmarshal starts from the same constant; the
  // exponent and the connection ID limit below follow the same pattern.
  if (MaxAckDelay != protocol::kDefaultMaxAckDelay) marshalVarintParam(b, kMaxAckDelay, Millis(MaxAckDelay));
  if (AckDelayExponent != protocol::kDefaultAckDelayExponent) {
    marshalVarintParam(b, kAckDelayExponent, AckDelayExponent);
  }
  if (DisableActiveMigration) marshalBytesParam(b, kDisableActiveMigration, {});
  if (pers == Perspective::Server) {
    if (StatelessResetToken) marshalBytesParam(b, kStatelessResetToken, *StatelessResetToken);
    // Written without a condition, even if empty, because the reader fails a server's parameters
    // that lack it.
    marshalBytesParam(b, kOriginalDestinationConnectionID, OriginalDestinationConnectionID.Bytes());
    if (PreferredAddress) {
      const wire::PreferredAddress& p = *PreferredAddress;
      quicvarint::Append(b, kPreferredAddress);
      // The length goes out before the value, so it is added up by hand: IPv4 and port, IPv6 and
      // port, the ID length byte, the ID, the token. That is 41 plus the ID length, so 49 for an
      // 8-byte ID. A change to the fields written below must change this sum too.
      quicvarint::Append(b, 4 + 2 + 16 + 2 + 1 + static_cast<uint64_t>(p.ConnectionID.Len()) + 16);
      b.insert(b.end(), p.IPv4.begin(), p.IPv4.end());
      PutU16(b, p.IPv4Port);
      b.insert(b.end(), p.IPv6.begin(), p.IPv6.end());
      PutU16(b, p.IPv6Port);
      b.push_back(static_cast<uint8_t>(p.ConnectionID.Len()));
      b.insert(b.end(), p.ConnectionID.Bytes().begin(), p.ConnectionID.Bytes().end());
      b.insert(b.end(), p.StatelessResetToken.begin(), p.StatelessResetToken.end());
    }
  }
  if (ActiveConnectionIDLimit != protocol::kDefaultActiveConnectionIDLimit) {
    marshalVarintParam(b, kActiveConnectionIDLimit, ActiveConnectionIDLimit);
  }
  // Sent by both sides, since the reader requires it from client and server alike.
  marshalBytesParam(b, kInitialSourceConnectionID, InitialSourceConnectionID.Bytes());
  if (pers == Perspective::Server && RetrySourceConnectionID) {
    marshalBytesParam(b, kRetrySourceConnectionID, RetrySourceConnectionID->Bytes());
  }
  // The marker for "no datagram support" is a special value and not zero, so a limit of 0 is still
  // written.
  if (MaxDatagramFrameSize != protocol::kInvalidByteCount) {
    marshalVarintParam(b, kMaxDatagramFrameSize, static_cast<uint64_t>(MaxDatagramFrameSize));
  }
  return b;
}

// Parse failures of whatever kind become one transport error code with the original message kept.
// After a failure the object holds the entries read so far, so its values must not be used.
Status TransportParameters::Unmarshal(std::span<const uint8_t> data, Perspective sentBy) {
  Status st = unmarshal(data, sentBy, false);
  if (!st.ok()) {
    return qerr::NewTransportError(qerr::TransportErrorCode::TransportParameterError, st.error().Message());
  }
  return {};
}

namespace {

// Reads a numeric parameter's value from the start of its entry (c at the entry).
vantle::util::Result<uint64_t> readNumericTransportParameter(detail::Cursor& c, uint64_t id, uint64_t expectedLen) {
  // Kept to measure how many bytes the varint really took.
  const size_t start = c.pos;
  uint64_t v = 0;
  const int n = c.VarintStatus(v);
  // Zero and negative results both mean failure: zero is reported as EOF, negative as unexpected
  // EOF.
  if (n <= 0) {
    const Error& e = n == 0 ? quicvarint::ErrEOF : quicvarint::ErrUnexpectedEOF;
    return Errorf("error while reading transport parameter {}: {}", id, e.Message());
  }
  // The varint's own prefix decides how much is read, so it may disagree with the declared length.
  // A declared length of 4 over the one-byte value 05 consumes 1 byte and is refused here;
  // otherwise the next entry would be read from the wrong place.
  if (c.pos - start != expectedLen) {
    return Errorf("inconsistent transport parameter length for transport parameter {:#x}", id);
  }
  return v;
}

vantle::util::Result<PreferredAddress> readPreferredAddress(detail::Cursor& c, uint64_t expectedLen) {
  const size_t start = c.pos;
  // 25 is the fixed part up to and including the ID length byte: 4 + 2 + 16 + 2 + 1. This one
  // check covers the reads up to len.
  if (c.Remaining() < 25) return quicvarint::ErrEOF;
  PreferredAddress p;
  uint8_t port[2] = {};  // Copy writes nothing past the end (the length was checked above)
  c.Copy(p.IPv4.data(), 4);
  c.Copy(port, 2);
  p.IPv4Port = static_cast<uint16_t>((port[0] << 8) | port[1]);
  c.Copy(p.IPv6.data(), 16);
  c.Copy(port, 2);
  p.IPv6Port = static_cast<uint16_t>((port[0] << 8) | port[1]);
  uint8_t len = 0;
  c.Byte(len);
  // An empty connection ID is refused here, unlike the other ID parameters, which only have an
  // upper bound.
  if (len == 0 || len > protocol::kMaxConnIDLen) return Errorf("invalid connection ID length: {}", len);
  // Covers both the ID and the 16-byte token, so the two reads below can't run short.
  if (c.Remaining() < size_t{len} + 16) return quicvarint::ErrEOF;
  std::span<const uint8_t> id;
  c.Take(len, id);
  p.ConnectionID = protocol::ParseConnectionID(id);
  c.Copy(p.StatelessResetToken.data(), 16);
  // The checks above look at the whole remaining input, not at this entry's declared length, so a
  // value that spills into the next entry or stops early is caught only here.
  if (c.pos - start != expectedLen) {
    return Errorf("expected preferred_address to be {} long, read {} bytes", expectedLen, c.pos - start);
  }
  return p;
}

}  // namespace

// Reads entries until the input ends, then applies the defaults and checks that need the whole
// list. sentBy decides which entries are allowed and required; fromSessionTicket turns off the
// demands a ticket can't meet.
Status TransportParameters::unmarshal(std::span<const uint8_t> data, Perspective sentBy, bool fromSessionTicket) {
  *this = TransportParameters();
  // Values the sender may omit. They are set before the loop so that a received entry overrides
  // them.
  AckDelayExponent = protocol::kDefaultAckDelayExponent;
  MaxAckDelay = protocol::kDefaultMaxAckDelay;
  MaxDatagramFrameSize = protocol::kInvalidByteCount;

  // Used to refuse the entries only a server may send.
  const bool fromClient = sentBy == Perspective::Client;
  bool sawODCID = false, sawISCID = false, sawCIDLimit = false;
  std::vector<uint64_t> seen;
  seen.reserve(kSeenReserve);

  detail::Cursor c(data);
  while (c.Remaining() > 0) {
    uint64_t id = 0, len = 0;
    int n = c.VarintStatus(id);
    if (n <= 0) return n == 0 ? quicvarint::ErrEOF : quicvarint::ErrUnexpectedEOF;
    n = c.VarintStatus(len);
    if (n <= 0) return n == 0 ? quicvarint::ErrEOF : quicvarint::ErrUnexpectedEOF;
    // Must come before first() below, which requires the length to be within the span, and before
    // len is narrowed to size_t.
    if (c.Remaining() < len) {
      return Errorf("remaining length ({}) smaller than parameter length ({})", c.Remaining(), len);
    }
    // Recorded for unknown identifiers too, so repeats of those also count as duplicates.
    seen.push_back(id);
    // Only a view: the cursor stays at the start of the value. Numeric entries and the preferred
    // address read through the cursor instead.
    std::span<const uint8_t> value = c.Rest().first(static_cast<size_t>(len));

    switch (id) {
      case kMaxIdleTimeout:
      case kMaxUDPPayloadSize:
      case kInitialMaxData:
      case kInitialMaxStreamDataBidiLocal:
      case kInitialMaxStreamDataBidiRemote:
      case kInitialMaxStreamDataUni:
      case kInitialMaxStreamsBidi:
      case kInitialMaxStreamsUni:
      case kAckDelayExponent:
      case kMaxAckDelay:
      case kActiveConnectionIDLimit:
      case kMaxDatagramFrameSize: {
        auto v = readNumericTransportParameter(c, id, len);
        if (!v) return v.error();
        const uint64_t x = *v;
        // Repeats the labels of the outer case list, so a numeric parameter has to be added in
        // both places; missing here, it would be read and then dropped.
        switch (id) {
          case kMaxIdleTimeout:
            // Short timeouts are raised to the minimum instead of refused, and that includes 0.
            // Very large ones saturate in FromMillis.
            MaxIdleTimeout = std::max<std::chrono::nanoseconds>(protocol::kMinRemoteIdleTimeout, FromMillis(x));
            break;
          case kMaxUDPPayloadSize:
            if (x < static_cast<uint64_t>(protocol::kMinInitialPacketSize)) {
              return Errorf("invalid value for max_udp_payload_size: {} (minimum 1200)", x);
            }
            MaxUDPPayloadSize = static_cast<protocol::ByteCount>(x);
            break;
          case kInitialMaxData: InitialMaxData = static_cast<protocol::ByteCount>(x); break;
          case kInitialMaxStreamDataBidiLocal: InitialMaxStreamDataBidiLocal = static_cast<protocol::ByteCount>(x); break;
          case kInitialMaxStreamDataBidiRemote:
            InitialMaxStreamDataBidiRemote = static_cast<protocol::ByteCount>(x);
            break;
          case kInitialMaxStreamDataUni: InitialMaxStreamDataUni = static_cast<protocol::ByteCount>(x); break;
          case kInitialMaxStreamsBidi:
            // Checked on the full 64-bit value before the cast, so a huge count can't turn into a
            // small or negative one.
            if (x > static_cast<uint64_t>(protocol::kMaxStreamCount)) {
              return Errorf("initial_max_streams_bidi too large: {} (maximum {})", x, protocol::kMaxStreamCount);
            }
            MaxBidiStreamNum = static_cast<protocol::StreamNum>(x);
            break;
          case kInitialMaxStreamsUni:
            if (x > static_cast<uint64_t>(protocol::kMaxStreamCount)) {
              return Errorf("initial_max_streams_uni too large: {} (maximum {})", x, protocol::kMaxStreamCount);
            }
            MaxUniStreamNum = static_cast<protocol::StreamNum>(x);
            break;
          case kAckDelayExponent:
            // The range check has to precede the narrowing to uint8_t, which would turn 256 into
            // 0.
            if (x > protocol::kMaxAckDelayExponent) {
              return Errorf("invalid value for ack_delay_exponent: {} (maximum {})", x, protocol::kMaxAckDelayExponent);
            }
            AckDelayExponent = static_cast<uint8_t>(x);
            break;
          case kMaxAckDelay:
            if (x > static_cast<uint64_t>(protocol::kMaxMaxAckDelay.count())) {
              return Errorf("invalid value for max_ack_delay: {}ms (maximum {}ms)", x, protocol::kMaxMaxAckDelay.count());
            }
            MaxAckDelay = FromMillis(x);
            break;
          case kActiveConnectionIDLimit:
            if (x < 2) return Errorf("invalid value for active_connection_id_limit: {} (minimum 2)", x);
            ActiveConnectionIDLimit = x;
            // Lets the code after the loop tell whether the default still has to be filled in.
            sawCIDLimit = true;
            break;
          case kMaxDatagramFrameSize: MaxDatagramFrameSize = static_cast<protocol::ByteCount>(x); break;
        }
        continue;  // the cursor already stands after the value
      }
      case kOriginalDestinationConnectionID:
        if (fromClient) return Error::New("client sent an original_destination_connection_id");
        if (len > protocol::kMaxConnIDLen) return Error::New("invalid Connection ID length");
        OriginalDestinationConnectionID = protocol::ParseConnectionID(value);
        sawODCID = true;
        break;
      case kStatelessResetToken: {
        if (fromClient) return Error::New("client sent a stateless_reset_token");
        // The copy below is bounded only by value, so the length must match the fixed-size token
        // exactly.
        if (len != 16) return Errorf("wrong length for stateless_reset_token: {} (expected 16)", len);
        protocol::StatelessResetToken t;
        std::copy(value.begin(), value.end(), t.begin());
        StatelessResetToken = t;
        break;
      }
      case kDisableActiveMigration:
        // The presence of the entry is the whole message, so a value is an error.
        if (len != 0) return Errorf("wrong length for disable_active_migration: {} (expected empty)", len);
        DisableActiveMigration = true;
        break;
      case kPreferredAddress: {
        if (fromClient) return Error::New("client sent a preferred_address");
        auto p = readPreferredAddress(c, len);
        if (!p) return p.error();
        PreferredAddress = *p;
        continue;  // the cursor already stands after the value
      }
      case kInitialSourceConnectionID:
        if (len > protocol::kMaxConnIDLen) return Error::New("invalid Connection ID length");
        InitialSourceConnectionID = protocol::ParseConnectionID(value);
        sawISCID = true;
        break;
      case kRetrySourceConnectionID:
        if (fromClient) return Error::New("client sent a retry_source_connection_id");
        if (len > protocol::kMaxConnIDLen) return Error::New("invalid Connection ID length");
        RetrySourceConnectionID = protocol::ParseConnectionID(value);
        break;
      default:
        break;  // reserved and unknown parameters are skipped
    }
    // Cases that leave the switch with break have not moved the cursor, so it is advanced here.
    // Those that read through the cursor use continue; with break they would skip len bytes twice
    // and lose the next entry.
    c.pos += static_cast<size_t>(len);
  }

  if (!sawCIDLimit) ActiveConnectionIDLimit = protocol::kDefaultActiveConnectionIDLimit;
  // MarshalForSessionTicket writes no connection IDs, so these demands apply to the handshake form
  // only. From a ticket an absent MaxUDPPayloadSize therefore stays 0, while here it becomes the
  // maximum. Zero can only mean absent, as smaller values than the minimum were refused in the
  // loop.
  if (!fromSessionTicket) {
    if (sentBy == Perspective::Server && !sawODCID) {
      return Error::New("missing original_destination_connection_id");
    }
    if (MaxUDPPayloadSize == 0) MaxUDPPayloadSize = protocol::kMaxByteCount;
    if (!sawISCID) return Error::New("missing initial_source_connection_id");
  }
  // Sorting puts equal identifiers side by side, so comparing neighbours is enough: 4, 1, 4
  // becomes 1, 4, 4 and fails with 0x4. A missing required entry is reported ahead of a duplicate
  // because those checks come first.
  std::sort(seen.begin(), seen.end());
  for (size_t i = 1; i < seen.size(); ++i) {
    if (seen[i] == seen[i - 1]) return Errorf("received duplicate transport parameter {:#x}", seen[i]);
  }
  return {};
}

// Appends to b without clearing it. Only the limits that the two Valid functions compare are
// stored; identifiers, tokens and timeouts stay out. Unlike in Marshal, the connection ID limit is
// written even at its default.
void TransportParameters::MarshalForSessionTicket(std::vector<uint8_t>& b) const {
  quicvarint::Append(b, 1);  // version of this form
  marshalVarintParam(b, kInitialMaxStreamDataBidiLocal, static_cast<uint64_t>(InitialMaxStreamDataBidiLocal));
  marshalVarintParam(b, kInitialMaxStreamDataBidiRemote, static_cast<uint64_t>(InitialMaxStreamDataBidiRemote));
  marshalVarintParam(b, kInitialMaxStreamDataUni, static_cast<uint64_t>(InitialMaxStreamDataUni));
  marshalVarintParam(b, kInitialMaxData, static_cast<uint64_t>(InitialMaxData));
  marshalVarintParam(b, kInitialMaxStreamsBidi, static_cast<uint64_t>(MaxBidiStreamNum));
  marshalVarintParam(b, kInitialMaxStreamsUni, static_cast<uint64_t>(MaxUniStreamNum));
  if (MaxDatagramFrameSize != protocol::kInvalidByteCount) {
    marshalVarintParam(b, kMaxDatagramFrameSize, static_cast<uint64_t>(MaxDatagramFrameSize));
  }
  marshalVarintParam(b, kActiveConnectionIDLimit, ActiveConnectionIDLimit);
}

Status TransportParameters::UnmarshalFromSessionTicket(std::span<const uint8_t> data) {
  auto ver = quicvarint::Parse(data);
  if (!ver) return ver.error();
  // The version is checked before the entries are read, so a ticket in another layout fails with a
  // clear error. Changing the stored form means changing this number and the one in
  // MarshalForSessionTicket together.
  if (ver->value != 1) return Errorf("unknown transport parameter marshaling version: {}", ver->value);
  // Parsing resumes right after the version varint. The saved values are a server's, hence the
  // fixed perspective. Errors from here are returned as they are, without the transport error that
  // Unmarshal adds.
  return unmarshal(data.subspan(static_cast<size_t>(ver->len)), Perspective::Server, true);
}

namespace {
// Datagram support may be added or widened but not withdrawn. Saved none passes whatever the
// current value; saved 1200 fails against none or 1000 and passes at 1200 or more. The marker is
// tested by itself so that it is never compared as a size.
bool DatagramRuleFails(const TransportParameters& cur, const TransportParameters& saved) {
  return saved.MaxDatagramFrameSize != protocol::kInvalidByteCount &&
         (cur.MaxDatagramFrameSize == protocol::kInvalidByteCount ||
          cur.MaxDatagramFrameSize < saved.MaxDatagramFrameSize);
}
}  // namespace

// This object holds the current parameters and saved the remembered ones. Limits may have grown
// but not shrunk, since data may be sent under the old ones; the connection ID limit must be
// equal.
bool TransportParameters::ValidFor0RTT(const TransportParameters& saved) const {
  if (DatagramRuleFails(*this, saved)) return false;
  return InitialMaxStreamDataBidiLocal >= saved.InitialMaxStreamDataBidiLocal &&
         InitialMaxStreamDataBidiRemote >= saved.InitialMaxStreamDataBidiRemote &&
         InitialMaxStreamDataUni >= saved.InitialMaxStreamDataUni && InitialMaxData >= saved.InitialMaxData &&
         MaxBidiStreamNum >= saved.MaxBidiStreamNum && MaxUniStreamNum >= saved.MaxUniStreamNum &&
         ActiveConnectionIDLimit == saved.ActiveConnectionIDLimit;
}

// Differs from ValidFor0RTT only in the connection ID limit, which may grow here: saved 4 and
// current 8 passes this check and fails the other.
bool TransportParameters::ValidForUpdate(const TransportParameters& saved) const {
  if (DatagramRuleFails(*this, saved)) return false;
  return ActiveConnectionIDLimit >= saved.ActiveConnectionIDLimit && InitialMaxData >= saved.InitialMaxData &&
         InitialMaxStreamDataBidiLocal >= saved.InitialMaxStreamDataBidiLocal &&
         InitialMaxStreamDataBidiRemote >= saved.InitialMaxStreamDataBidiRemote &&
         InitialMaxStreamDataUni >= saved.InitialMaxStreamDataUni && MaxBidiStreamNum >= saved.MaxBidiStreamNum &&
         MaxUniStreamNum >= saved.MaxUniStreamNum;
}

// The parts before the main block end with a comma and the optional one after it starts with one,
// so leaving either out keeps the punctuation right. MaxUDPPayloadSize, DisableActiveMigration and
// PreferredAddress are not printed.
std::string TransportParameters::String() const {
  std::string s = fmt::format("&wire.TransportParameters{{OriginalDestinationConnectionID: {}, InitialSourceConnectionID: {}, ",
                              OriginalDestinationConnectionID, InitialSourceConnectionID);
  if (RetrySourceConnectionID) s += fmt::format("RetrySourceConnectionID: {}, ", *RetrySourceConnectionID);
  s += fmt::format(
      "InitialMaxStreamDataBidiLocal: {}, InitialMaxStreamDataBidiRemote: {}, InitialMaxStreamDataUni: {}, "
      "InitialMaxData: {}, MaxBidiStreamNum: {}, MaxUniStreamNum: {}, MaxIdleTimeout: {}, AckDelayExponent: {}, "
      "MaxAckDelay: {}, ActiveConnectionIDLimit: {}",
      InitialMaxStreamDataBidiLocal, InitialMaxStreamDataBidiRemote, InitialMaxStreamDataUni, InitialMaxData,
      MaxBidiStreamNum, MaxUniStreamNum, utils::DurationString(MaxIdleTimeout), AckDelayExponent,
      utils::DurationString(MaxAckDelay), ActiveConnectionIDLimit);
  // The stateless reset token is a secret: the text form leaves it out.
  if (MaxDatagramFrameSize != protocol::kInvalidByteCount) s += fmt::format(", MaxDatagramFrameSize: {}", MaxDatagramFrameSize);
  return s + "}";
}

}  // namespace quic::wire
