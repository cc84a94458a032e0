// The QUIC frame records (RFC 9000 section 19, DATAGRAM of RFC 9221) except ACK
// (ack_frame.h) and STREAM (stream_frame.h); frame.h joins them all into `Frame`.
//
// Every record is a plain value. `Append(b, version)` appends the frame's complete
// wire form (type, then fields) to the caller's buffer, growing it only when its
// capacity is short; `Length(version)` is exactly the number of bytes Append writes,
// computed without writing. Varint fields hold values below 2^62; a larger value is a
// programming error that aborts in the varint writer. No format depends on the
// version. Records read from a packet own copies of their byte fields (a DATAGRAM
// payload in a pooled buffer), so the receive buffer may be reused at once. A record is used by one task at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/buffer_pool.h"
#include "util/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/error_codes.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::Version;

namespace detail {
// Grows b by n bytes and returns where they start.
inline uint8_t* Grow(std::vector<uint8_t>& b, size_t n) {
  const size_t old = b.size();
  b.resize(old + n);
  return b.data() + old;
}
inline int VLen(uint64_t v) { return quicvarint::Len(v); }
inline int VLen(int64_t v) { return quicvarint::Len(static_cast<uint64_t>(v)); }
}  // namespace detail

struct PingFrame {
  void Append(std::vector<uint8_t>& b, Version) const { b.push_back(0x01); }
  ByteCount Length(Version) const { return 1; }
  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};

struct ResetStreamFrame {
  protocol::StreamID StreamID = 0;
  qerr::StreamErrorCode ErrorCode = 0;
  ByteCount FinalSize = 0;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const {
    return 1 + detail::VLen(StreamID) + detail::VLen(ErrorCode) + detail::VLen(FinalSize);
  }
  friend bool operator==(const ResetStreamFrame&, const ResetStreamFrame&) = default;
};

struct StopSendingFrame {
  protocol::StreamID StreamID = 0;
  qerr::StreamErrorCode ErrorCode = 0;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 1 + detail::VLen(StreamID) + detail::VLen(ErrorCode); }
  friend bool operator==(const StopSendingFrame&, const StopSendingFrame&) = default;
};

class CryptoFrame {
 public:
  ByteCount Offset = 0;
  std::vector<uint8_t> Data;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const {
    const auto n = static_cast<uint64_t>(Data.size());
    return 1 + detail::VLen(Offset) + detail::VLen(n) + static_cast<ByteCount>(n);
  }
  // The largest data length for which the whole frame fits maxSize; 0 when not even
  // the header fits. Assumes the length field needs at most 2 bytes (packets of at
  // most 1452 bytes).
  ByteCount MaxDataLen(ByteCount maxSize) const;
  // When the frame is longer than maxSize: a new frame at the same offset with the
  // first MaxDataLen bytes (to send now), this frame keeping the rest at the advanced
  // offset. Returns (new frame or none, whether a split was needed).
  std::pair<std::optional<CryptoFrame>, bool> MaybeSplitOffFrame(ByteCount maxSize, Version v);
  friend bool operator==(const CryptoFrame&, const CryptoFrame&) = default;
};

struct NewTokenFrame {
  std::vector<uint8_t> Token;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const {
    return 1 + detail::VLen(static_cast<uint64_t>(Token.size())) + static_cast<ByteCount>(Token.size());
  }
  friend bool operator==(const NewTokenFrame&, const NewTokenFrame&) = default;
};

struct MaxDataFrame {
  ByteCount MaximumData = 0;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 1 + detail::VLen(MaximumData); }
  friend bool operator==(const MaxDataFrame&, const MaxDataFrame&) = default;
};

struct MaxStreamDataFrame {
  protocol::StreamID StreamID = 0;
  ByteCount MaximumStreamData = 0;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 1 + detail::VLen(StreamID) + detail::VLen(MaximumStreamData); }
  friend bool operator==(const MaxStreamDataFrame&, const MaxStreamDataFrame&) = default;
};

// Type selects the type byte (0x12 bidi, 0x13 uni); it is not a field on the wire.
// The 2^60 limit is not checked on writing; callers never exceed it.
struct MaxStreamsFrame {
  protocol::StreamType Type = protocol::StreamType::Bidi;
  protocol::StreamNum MaxStreamNum = 0;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 1 + detail::VLen(MaxStreamNum); }
  friend bool operator==(const MaxStreamsFrame&, const MaxStreamsFrame&) = default;
};

struct DataBlockedFrame {
  ByteCount MaximumData = 0;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 1 + detail::VLen(MaximumData); }
  friend bool operator==(const DataBlockedFrame&, const DataBlockedFrame&) = default;
};

struct StreamDataBlockedFrame {
  protocol::StreamID StreamID = 0;
  ByteCount MaximumStreamData = 0;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 1 + detail::VLen(StreamID) + detail::VLen(MaximumStreamData); }
  friend bool operator==(const StreamDataBlockedFrame&, const StreamDataBlockedFrame&) = default;
};

// Type selects the type byte (0x16 bidi, 0x17 uni).
struct StreamsBlockedFrame {
  protocol::StreamType Type = protocol::StreamType::Bidi;
  protocol::StreamNum StreamLimit = 0;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 1 + detail::VLen(StreamLimit); }
  friend bool operator==(const StreamsBlockedFrame&, const StreamsBlockedFrame&) = default;
};

struct NewConnectionIDFrame {
  uint64_t SequenceNumber = 0;
  uint64_t RetirePriorTo = 0;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};

  // Fails with "invalid connection ID length: %d" for an ID above 20 bytes (which a
  // ConnectionID cannot hold; the check guards the wire format).
  vantle::util::Status Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const {
    return 1 + detail::VLen(SequenceNumber) + detail::VLen(RetirePriorTo) + 1 + ConnectionID.Len() + 16;
  }
  friend bool operator==(const NewConnectionIDFrame&, const NewConnectionIDFrame&) = default;
};

struct RetireConnectionIDFrame {
  uint64_t SequenceNumber = 0;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 1 + detail::VLen(SequenceNumber); }
  friend bool operator==(const RetireConnectionIDFrame&, const RetireConnectionIDFrame&) = default;
};

struct PathChallengeFrame {
  std::array<uint8_t, 8> Data{};

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 9; }
  friend bool operator==(const PathChallengeFrame&, const PathChallengeFrame&) = default;
};

struct PathResponseFrame {
  std::array<uint8_t, 8> Data{};

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const { return 9; }
  friend bool operator==(const PathResponseFrame&, const PathResponseFrame&) = default;
};

// IsApplicationError selects the type byte (0x1d, else 0x1c); FrameType is written
// in the transport form only.
struct ConnectionCloseFrame {
  bool IsApplicationError = false;
  uint64_t ErrorCode = 0;
  uint64_t FrameType = 0;
  std::string ReasonPhrase;

  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const {
    const auto n = static_cast<uint64_t>(ReasonPhrase.size());
    ByteCount l = 1 + detail::VLen(ErrorCode) + detail::VLen(n) + static_cast<ByteCount>(n);
    if (!IsApplicationError) l += detail::VLen(FrameType);
    return l;
  }
  friend bool operator==(const ConnectionCloseFrame&, const ConnectionCloseFrame&) = default;
};

struct HandshakeDoneFrame {
  void Append(std::vector<uint8_t>& b, Version) const { b.push_back(0x1e); }
  ByteCount Length(Version) const { return 1; }
  friend bool operator==(const HandshakeDoneFrame&, const HandshakeDoneFrame&) = default;
};

// DataLenPresent selects the type byte (0x31 with a length field, else 0x30, whose
// data runs to the end of the packet). The payload is a buffer of the process-wide
// pool (its Len() bytes; no buffer: empty), so that a datagram costs no allocation on
// its way through the connection; copies of the frame share the bytes.
struct DatagramFrame {
  bool DataLenPresent = false;
  vantle::util::Buffer Data;

  // A frame holding a pooled copy of payload.
  static DatagramFrame Of(bool dataLenPresent, std::span<const uint8_t> payload);
  std::span<const uint8_t> Payload() const {
    return Data ? std::span<const uint8_t>(Data.Data(), Data.Len()) : std::span<const uint8_t>();
  }
  size_t Size() const { return Data ? Data.Len() : 0; }
  void Append(std::vector<uint8_t>& b, Version v) const;
  ByteCount Length(Version) const {
    const auto n = static_cast<uint64_t>(Size());
    return 1 + static_cast<ByteCount>(n) + (DataLenPresent ? detail::VLen(n) : 0);
  }
  // The largest data length that fits maxSize (see CryptoFrame::MaxDataLen).
  ByteCount MaxDataLen(ByteCount maxSize, Version v) const;
  friend bool operator==(const DatagramFrame& a, const DatagramFrame& b) {
    const auto x = a.Payload(), y = b.Payload();
    return a.DataLenPresent == b.DataLenPresent && std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
};

}  // namespace quic::wire
