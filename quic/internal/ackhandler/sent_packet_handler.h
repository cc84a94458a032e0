// sentPacketHandler: the SentPacketHandler of a connection (loss recovery in the
// manner of RFC 9002).
//
// It numbers outgoing packets, keeps every sent packet in the history of its
// packet-number space, processes the peer's ACK frames (RTT samples, frame owners told
// of acknowledgements, ECN feedback), declares packets lost by the packet threshold (3)
// and the time threshold (9/8 RTT), runs the one loss-detection timer (loss time,
// probe timeout with back-off capped at 60 s, path-probe timeout), decides the send
// mode, applies the 3x anti-amplification limit, and drives the congestion controller
// and the ECN tracker. One connection task at a time.
#pragma once

#include <memory>
#include <vector>

#include "quic/internal/ackhandler/ecn.h"
#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/ackhandler/packet_number_generator.h"
#include "quic/internal/ackhandler/sent_packet_history.h"
#include "quic/internal/congestion/interface.h"

namespace quic::ackhandler {

struct packetNumberSpace {
  packetNumberSpace(PacketNumber initialPN, bool isAppData, const RandIntn& rand);

  sentPacketHistory history;
  std::unique_ptr<packetNumberGenerator> pns;
  // When a packet of this space will be lost by the time threshold; zero = none.
  Time lossTime{};
  Time lastAckElicitingPacketTime{};
  PacketNumber largestAcked = protocol::kInvalidPacketNumber;
  PacketNumber largestSent = protocol::kInvalidPacketNumber;
};

struct alarmTimer {
  ackhandler::Time Time{};  // zero: no alarm
  logging::TimerType TimerType = logging::TimerType::ACK;
  protocol::EncryptionLevel EncryptionLevel = protocol::EncryptionLevel::Initial;
  friend bool operator==(const alarmTimer&, const alarmTimer&) = default;
};

class sentPacketHandler final : public SentPacketHandler, public sentPacketTracker {
 public:
  // pnRand draws the application-data packet numbers to skip; empty means the secure
  // random source (tests pass a seeded one).
  sentPacketHandler(PacketNumber initialPN, ByteCount initialMaxDatagramSize, utils::RTTStats* rttStats,
                    bool clientAddressValidated, bool enableECN, protocol::Perspective pers,
                    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
                    const ackHandlerOptions* opts, RandIntn pnRand = {});
  ~sentPacketHandler() override;

  void DropPackets(EncryptionLevel level, Time now) override;
  protocol::ECN ECNMode(bool isShortHeaderPacket) override;
  Time GetLossDetectionTimeout() const override { return alarm_.Time; }
  void MigratedPath(Time now, ByteCount initialMaxDatagramSize) override;
  vantle::util::Status OnLossDetectionTimeout(Time now) override;
  std::pair<PacketNumber, PacketNumberLen> PeekPacketNumber(EncryptionLevel level) const override;
  PacketNumber PopPacketNumber(EncryptionLevel level) override;
  bool QueueProbePacket(EncryptionLevel level) override;
  vantle::util::Result<bool> ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level, Time rcvTime) override;
  void ReceivedBytes(ByteCount n, Time rcvTime) override;
  ByteCount AmplificationWindow() const override;
  void ResetForRetry(Time now) override;
  ackhandler::SendMode SendMode(Time now) const override;
  void SentPacket(Time t, PacketNumber pn, PacketNumber largestAcked, std::vector<StreamFrame>&& streamFrames,
                  std::vector<Frame>&& frames, EncryptionLevel level, protocol::ECN ecn, ByteCount size,
                  bool isPathMTUProbePacket, bool isPathProbePacket) override;
  void SetMaxDatagramSize(ByteCount size) override { congestion_->SetMaxDatagramSize(size); }
  Time TimeUntilSend() const override { return congestion_->TimeUntilSend(bytesInFlight_); }

  // sentPacketTracker
  PacketNumber GetLowestPacketNotConfirmedAcked() const override { return lowestNotConfirmedAcked_; }
  void ReceivedPacket(EncryptionLevel level, Time rcvTime) override;

  // Read-only views for the connection's diagnostics and for tests.
  ByteCount BytesInFlight() const { return bytesInFlight_; }
  uint32_t PTOCount() const { return ptoCount_; }
  int NumProbesToSend() const { return numProbesToSend_; }
  const alarmTimer& Alarm() const { return alarm_; }
  const congestion::SendAlgorithmWithDebugInfos& Congestion() const { return *congestion_; }
  bool PeerAddressValidated() const { return peerAddressValidated_; }
  bool PeerCompletedAddressValidation() const { return peerCompletedAddressValidation_; }
  bool HandshakeConfirmed() const { return handshakeConfirmed_; }
  // The space of a level; null once dropped.
  const packetNumberSpace* Space(EncryptionLevel level) const;
  const ecnTracker* ECN() const { return ecnTracker_.get(); }

 private:
  packetNumberSpace* getPacketNumberSpace(EncryptionLevel level) const;
  packetNumberSpace* spaceOrDie(EncryptionLevel level) const;
  bool hasOutstandingCryptoPackets() const;
  bool isAmplificationLimited() const;
  int packetsInFlight() const;
  void tracePacketsInFlight() const;
  void removeFromBytesInFlight(packet* p);
  void queueFramesForRetransmission(packet* p);
  vantle::util::Status detectAndRemoveAckedPackets(const wire::AckFrame& ack, EncryptionLevel level);
  void detectLostPackets(Time now, EncryptionLevel level);
  void detectLostPathProbes(Time now);
  std::pair<Time, EncryptionLevel> getLossTimeAndSpace() const;
  std::pair<Time, EncryptionLevel> getPTOTimeAndSpace(Time now) const;
  std::chrono::nanoseconds getScaledPTO(bool includeMaxAckDelay) const;
  alarmTimer lossDetectionTime(Time now) const;
  void setLossDetectionTimer(Time now);

  std::unique_ptr<packetNumberSpace> initialPackets_;
  std::unique_ptr<packetNumberSpace> handshakePackets_;
  std::unique_ptr<packetNumberSpace> appDataPackets_;
  bool peerCompletedAddressValidation_;
  ByteCount bytesReceived_ = 0;
  ByteCount bytesSent_ = 0;
  bool peerAddressValidated_;
  bool handshakeConfirmed_ = false;
  PacketNumber lowestNotConfirmedAcked_ = 0;
  // Scratch of every ACK: the newly acknowledged packets in ascending order, and the
  // records taken out of the history for them.
  std::vector<packet*> ackedPackets_;
  std::vector<PacketPtr> ackedOwned_;
  std::vector<PacketNumber> lostPathProbes_;
  ByteCount bytesInFlight_ = 0;
  std::unique_ptr<congestion::SendAlgorithmWithDebugInfos> congestion_;
  utils::RTTStats* rttStats_;
  uint32_t ptoCount_ = 0;
  ackhandler::SendMode ptoMode_ = ackhandler::SendMode::SendNone;
  int numProbesToSend_ = 0;
  alarmTimer alarm_;
  bool enableECN_ = false;
  std::unique_ptr<ecnTracker> ecnTracker_;
  protocol::Perspective perspective_;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
  utils::Logger logger_;
  RandIntn pnRand_;
};

}  // namespace quic::ackhandler
