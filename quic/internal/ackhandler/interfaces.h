// Loss recovery and acknowledgement generation as a connection uses them.
//
// NewAckHandler builds both halves for one connection: the SentPacketHandler (packet
// numbers, sent packets, the peer's ACKs, loss detection, probe timeouts, congestion
// control, pacing, ECN and the anti-amplification limit) and the ReceivedPacketHandler
// (received packet numbers and the ACK frames to send). Both are pure logic: time is
// always passed in, nothing sleeps, nothing starts a task. The connection arms its own
// timer at the earlier of GetLossDetectionTimeout and GetAlarmTimeout (the zero time
// means none) and calls OnLossDetectionTimeout / GetAckFrame when it fires.
//
// Both objects belong to one connection and are used only on its event-loop task.
// The received handler calls into the sent handler; destroy it first (or together).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/logging/connection_tracer.h"

namespace quic::ackhandler {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::PacketNumber;
using protocol::PacketNumberLen;

// What the send path may send now.
enum class SendMode : uint8_t {
  SendNone = 0,           // nothing
  SendAck = 1,            // ACK-only packets
  SendPTOInitial = 2,     // a probe at the Initial level
  SendPTOHandshake = 3,   // a probe at the Handshake level
  SendPTOAppData = 4,     // a probe at the 1-RTT level
  SendPacingLimited = 5,  // wait for TimeUntilSend
  SendAny = 6,            // anything
};
// "none", "ack", "pto (Initial)", "pto (Handshake)", "pto (Application Data)",
// "pacing limited", "any"; else "invalid send mode: %d".
std::string String(SendMode m);

class SentPacketHandler {
 public:
  virtual ~SentPacketHandler() = default;

  // Keys of a level were discarded (Initial, Handshake) or 0-RTT was rejected.
  virtual void DropPackets(EncryptionLevel level, Time now) = 0;
  // The codepoint to send a packet with.
  virtual protocol::ECN ECNMode(bool isShortHeaderPacket) = 0;
  // When OnLossDetectionTimeout is due; the zero time means never.
  virtual Time GetLossDetectionTimeout() const = 0;
  // The connection moved to a new path: fresh RTT and congestion state, every
  // application-data packet of the old path declared lost.
  virtual void MigratedPath(Time now, ByteCount initialMaxDatagramSize) = 0;
  virtual vantle::util::Status OnLossDetectionTimeout(Time now) = 0;
  // The next packet number of the level and the length to encode it with.
  virtual std::pair<PacketNumber, PacketNumberLen> PeekPacketNumber(EncryptionLevel level) const = 0;
  virtual PacketNumber PopPacketNumber(EncryptionLevel level) = 0;
  // Hands the frames of the oldest outstanding packet of the level to their owners as
  // lost, to fill a probe packet; false when there is none.
  virtual bool QueueProbePacket(EncryptionLevel level) = 0;
  // Processes an ACK frame received at level; answers whether a 1-RTT packet was
  // acknowledged. A TransportError (PROTOCOL_VIOLATION) for an ACK of packets never sent.
  virtual vantle::util::Result<bool> ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level, Time rcvTime) = 0;
  // Every received datagram's size (anti-amplification).
  virtual void ReceivedBytes(ByteCount n, Time rcvTime) = 0;
  // The bytes that may still be sent before the peer's address is validated: three
  // times those received less those sent; kMaxByteCount once validated (and always on
  // a client). No datagram may exceed it. SendMode says SendNone while it is below
  // 1200 bytes, the least a datagram with an ack-eliciting Initial packet must have.
  virtual ByteCount AmplificationWindow() const = 0;
  // The client received a Retry.
  virtual void ResetForRetry(Time now) = 0;
  virtual ackhandler::SendMode SendMode(Time now) const = 0;
  // Registers a sent packet. The frame vectors are taken (left empty); the packet is
  // ack-eliciting when it carries at least one frame.
  virtual void SentPacket(Time t, PacketNumber pn, PacketNumber largestAcked, std::vector<StreamFrame>&& streamFrames,
                          std::vector<Frame>&& frames, EncryptionLevel level, protocol::ECN ecn, ByteCount size,
                          bool isPathMTUProbePacket, bool isPathProbePacket) = 0;
  // Only grows; forwarded to the congestion controller.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The pacing deadline; the zero time means now.
  virtual Time TimeUntilSend() const = 0;
};

class ReceivedPacketHandler {
 public:
  virtual ~ReceivedPacketHandler() = default;

  virtual void DropPackets(EncryptionLevel level) = 0;
  // The ACK frame to send at level, or null. The record is owned by the handler and
  // valid until the next call; write it into the packet before asking again.
  virtual wire::AckFrame* GetAckFrame(EncryptionLevel level, Time now, bool onlyIfQueued) = 0;
  // When a 1-RTT ACK becomes due; the zero time means none.
  virtual Time GetAlarmTimeout() const = 0;
  virtual bool IsPotentiallyDuplicate(PacketNumber pn, EncryptionLevel level) const = 0;
  virtual vantle::util::Status ReceivedPacket(PacketNumber pn, protocol::ECN ecn, EncryptionLevel level, Time rcvTime,
                                              bool ackEliciting) = 0;
};

// What the received-packet handler needs of the sent-packet handler.
class sentPacketTracker {
 public:
  virtual ~sentPacketTracker() = default;
  virtual PacketNumber GetLowestPacketNotConfirmedAcked() const = 0;
  virtual void ReceivedPacket(EncryptionLevel level, Time rcvTime) = 0;
};

// The connection's tunnel switches: the tuning applies when both are set.
struct ackHandlerOptions {
  bool EnableDatagrams = false;
  bool EnableTunnelOptimizations = false;
};
bool TunnelTuningApplies(const ackHandlerOptions* opts);

struct AckHandlers {
  std::unique_ptr<SentPacketHandler> Sent;
  std::unique_ptr<ReceivedPacketHandler> Received;
};

// rttStats is shared with the connection and must outlive both handlers; opts may be
// null (no tuning).
AckHandlers NewAckHandler(PacketNumber initialPacketNumber, ByteCount initialMaxDatagramSize, utils::RTTStats* rttStats,
                          bool clientAddressValidated, bool enableECN, protocol::Perspective pers,
                          std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
                          const ackHandlerOptions* opts);

}  // namespace quic::ackhandler
