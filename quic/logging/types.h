// The enumerations and logging forms that tracers receive.
#pragma once

#include <cstdint>
#include <variant>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/header.h"

namespace quic::logging {

// Not the numbering of protocol::PacketType.
enum class PacketType : uint8_t {
  Initial = 0,
  Handshake = 1,
  Retry = 2,
  ZeroRTT = 3,
  VersionNegotiation = 4,
  OneRTT = 5,
  StatelessReset = 6,
  NotDetermined = 7,
};

enum class PacketDropReason : uint8_t {
  KeyUnavailable = 0,
  UnknownConnectionID = 1,
  HeaderParseError = 2,
  PayloadDecryptError = 3,
  ProtocolViolation = 4,
  DoSPrevention = 5,
  UnsupportedVersion = 6,
  UnexpectedPacket = 7,
  UnexpectedSourceConnectionID = 8,
  UnexpectedVersion = 9,
  Duplicate = 10,
};

enum class PacketLossReason : uint8_t { ReorderingThreshold = 0, TimeThreshold = 1 };

enum class TimerType : uint8_t { ACK = 1, PTO = 2, PathProbe = 3 };

enum class CongestionState : uint8_t {
  SlowStart = 0,
  CongestionAvoidance = 1,
  Recovery = 2,
  ApplicationLimited = 3,
};

// Not the numbering of the ECN tracker's internal states.
enum class ECNState : uint8_t { Testing = 1, Unknown = 2, Failed = 3, Capable = 4 };

enum class ECNStateTrigger : uint8_t {
  None = 0,
  ACKWithoutECNMarks = 1,       // an ACK without ECN marks
  DecreasedECNCounts = 2,       // an ACK that decreases ECN counts
  LostAllTestingPackets = 3,    // all ECN testing packets declared lost
  MoreECNCountsThanSent = 4,    // more ECN counts than ECN-marked packets sent
  TooFewECNCounts = 5,          // fewer new ECN counts than acknowledged ECN-marked packets
  ECNMangled = 6,               // ECN mangling detected
};

// The logging form of a 1-RTT header.
struct ShortHeader {
  protocol::ConnectionID DestConnectionID;
  protocol::PacketNumber PacketNumber = 0;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseBit::Undefined;
};

// Logging forms of the frames that carry data: lengths only.
struct StreamFrame {
  protocol::StreamID StreamID = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
  bool Fin = false;
  friend bool operator==(const StreamFrame&, const StreamFrame&) = default;
};
struct CryptoFrame {
  int64_t Offset = 0;
  int64_t Length = 0;
  friend bool operator==(const CryptoFrame&, const CryptoFrame&) = default;
};
struct DatagramFrame {
  int64_t Length = 0;
  friend bool operator==(const DatagramFrame&, const DatagramFrame&) = default;
};

// A frame as tracers see it: STREAM, CRYPTO and DATAGRAM in their logging forms, an
// ACK as a copy, every other frame as the wire record. Copyable.
using Frame = std::variant<wire::PingFrame, wire::AckFrame, wire::ResetStreamFrame, wire::StopSendingFrame,
                           CryptoFrame, wire::NewTokenFrame, StreamFrame, wire::MaxDataFrame,
                           wire::MaxStreamDataFrame, wire::MaxStreamsFrame, wire::DataBlockedFrame,
                           wire::StreamDataBlockedFrame, wire::StreamsBlockedFrame, wire::NewConnectionIDFrame,
                           wire::RetireConnectionIDFrame, wire::PathChallengeFrame, wire::PathResponseFrame,
                           wire::ConnectionCloseFrame, wire::HandshakeDoneFrame, DatagramFrame>;

// The logging form of a wire frame. A wire::Frame holding no frame gives a PING
// (callers only convert real frames).
Frame ToLoggedFrame(const wire::Frame& f);

// Version 0 gives VersionNegotiation; Initial, Retry, Handshake and 0-RTT map to
// theirs; anything else NotDetermined. (1-RTT packets never have a long header.)
PacketType PacketTypeFromHeader(const wire::Header& h);

}  // namespace quic::logging
