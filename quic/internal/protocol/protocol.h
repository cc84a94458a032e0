// The small value types every layer of the QUIC implementation shares: encryption
// levels, key phases, perspectives, long-header packet types, ECN codepoints, stream
// IDs and numbers, packet numbers and byte counts, with their text forms and
// arithmetic. Connection IDs are in connection_id.h, versions in version.h, the
// protocol constants in params.h.
//
// Everything here is a value type or a pure function, safe from any thread. Values
// out of range passed by the program itself (not by the network) abort with a
// message naming the component.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>

namespace quic::protocol {

// A number of bytes, or a stream offset. Valid values are below 2^62.
using ByteCount = int64_t;
inline constexpr ByteCount kMaxByteCount = (ByteCount{1} << 62) - 1;
inline constexpr ByteCount kInvalidByteCount = -1;

// A full packet number; kInvalidPacketNumber (-1) means none.
using PacketNumber = int64_t;
inline constexpr PacketNumber kInvalidPacketNumber = -1;

// Length of a packet number on the wire: 1 to 4 bytes.
using PacketNumberLen = uint8_t;
inline constexpr PacketNumberLen kPacketNumberLen1 = 1;
inline constexpr PacketNumberLen kPacketNumberLen2 = 2;
inline constexpr PacketNumberLen kPacketNumberLen3 = 3;
inline constexpr PacketNumberLen kPacketNumberLen4 = 4;

using StatelessResetToken = std::array<uint8_t, 16>;

enum class EncryptionLevel : uint8_t {
  Initial = 1,
  Handshake = 2,
  ZeroRTT = 3,  // "0-RTT"
  OneRTT = 4,   // "1-RTT"
};
// "Initial", "Handshake", "0-RTT", "1-RTT"; any other value "unknown".
std::string_view String(EncryptionLevel l);

// The number of key updates done (0 for the first 1-RTT keys).
using KeyPhase = uint64_t;

enum class KeyPhaseBit : uint8_t { Undefined = 0, Zero = 1, One = 2 };
// "0", "1"; any other value "undefined".
std::string_view String(KeyPhaseBit b);
// Key phase zero for an even phase, one for an odd one.
constexpr KeyPhaseBit Bit(KeyPhase p) { return p % 2 == 0 ? KeyPhaseBit::Zero : KeyPhaseBit::One; }

enum class Perspective : int { Server = 1, Client = 2 };
// "server", "client"; any other value "invalid perspective".
std::string_view String(Perspective p);
constexpr Perspective Opposite(Perspective p) { return static_cast<Perspective>(3 - static_cast<int>(p)); }

// Long-header packet types; 0 is "not set" (Version Negotiation, unsupported versions).
enum class PacketType : uint8_t { Initial = 1, Retry = 2, Handshake = 3, ZeroRTT = 4 };
// "Initial", "Retry", "Handshake", "0-RTT Protected"; else "unknown packet type: %d".
std::string String(PacketType t);

enum class ECN : uint8_t { Unsupported = 0, NotECT = 1, ECT1 = 2, ECT0 = 3, CE = 4 };
// "ECN unsupported", "Not-ECT", "ECT(1)", "ECT(0)", "CE"; else "invalid ECN value: %d".
std::string String(ECN e);
// The two ECN bits of the IP header. Aborts for ECN::Unsupported ("ECN unsupported").
uint8_t ToHeaderBits(ECN e);
// The codepoint of the two ECN bits of a received packet (only the low two bits count).
ECN ParseECNHeaderBits(uint8_t bits);

// Stream IDs (RFC 9000 section 2.1): bit 0 is the initiator (0 client, 1 server),
// bit 1 the direction (0 bidirectional, 1 unidirectional).
using StreamID = int64_t;
// The ordinal of a stream among those of one type and initiator, 1 for the first;
// 0 means no stream.
using StreamNum = int64_t;
enum class StreamType : uint8_t { Uni = 0, Bidi = 1 };
inline constexpr StreamID kInvalidStreamID = -1;
// The largest stream count that may be announced: 2^60.
inline constexpr StreamNum kMaxStreamCount = StreamNum{1} << 60;

// `InitiatedBy` of a stream ID: server when bit 0 is set.
constexpr Perspective InitiatedBy(StreamID id) { return (id & 1) ? Perspective::Server : Perspective::Client; }
// `Type` of a stream ID.
constexpr StreamType StreamTypeOf(StreamID id) { return id % 4 < 2 ? StreamType::Bidi : StreamType::Uni; }
// `StreamNum` of a stream ID: ID / 4 + 1.
constexpr StreamNum StreamNumOf(StreamID id) { return id / 4 + 1; }
// `StreamID` of a stream number: -1 for number 0, else first + 4 * (num - 1).
constexpr StreamID StreamIDOf(StreamNum num, StreamType t, Perspective p) {
  if (num == 0) return kInvalidStreamID;
  StreamID first = 0;
  if (t == StreamType::Bidi) {
    first = p == Perspective::Client ? 0 : 1;
  } else {
    first = p == Perspective::Client ? 2 : 3;
  }
  return first + 4 * (num - 1);
}

// The packet-number length to write for pn when largestAcked is the largest
// acknowledged packet (-1 while none): 2, 3 or 4 bytes, never 1.
PacketNumberLen PacketNumberLengthForHeader(PacketNumber pn, PacketNumber largestAcked);

// Recovers the full packet number from its truncated form and the largest packet
// number received so far in the space (RFC 9000 Appendix A.3).
PacketNumber DecodePacketNumber(PacketNumber truncated, PacketNumberLen length, PacketNumber largest);

}  // namespace quic::protocol

#define QUIC_PROTOCOL_ENUM_FORMATTER(T)                                            \
  template <>                                                                      \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                    \
    template <class Ctx>                                                           \
    auto format(T v, Ctx& ctx) const {                                             \
      std::string s(quic::protocol::String(v));                                    \
      return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);   \
    }                                                                              \
  };
QUIC_PROTOCOL_ENUM_FORMATTER(quic::protocol::EncryptionLevel)
QUIC_PROTOCOL_ENUM_FORMATTER(quic::protocol::KeyPhaseBit)
QUIC_PROTOCOL_ENUM_FORMATTER(quic::protocol::Perspective)
QUIC_PROTOCOL_ENUM_FORMATTER(quic::protocol::PacketType)
QUIC_PROTOCOL_ENUM_FORMATTER(quic::protocol::ECN)
