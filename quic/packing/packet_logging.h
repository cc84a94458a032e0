// Reporting of the packets a connection sends: debug log lines (only when the logger
// is at debug level) and the tracer's SentLongHeaderPacket / SentShortHeaderPacket
// (only when set). Each packet of a datagram reaches the tracer exactly once. Frames
// reach tracers in their logging form (lengths instead of data) and every record is
// made for the call, so a tracer may keep it.
//
// Stateless; called on the connection's task.
#pragma once

#include <memory>
#include <string>

#include "quic/internal/utils/log.h"
#include "quic/logging/connection_tracer.h"
#include "quic/packing/packet_packer.h"

namespace quic {

logging::Frame toLoggingFrame(const wire::Frame& f);

class packetLogger {
 public:
  // logID: the text form of the connection's ID; tracer may be null.
  packetLogger(utils::Logger logger, std::shared_ptr<logging::ConnectionTracer> tracer, std::string logID)
      : logger_(std::move(logger)), tracer_(std::move(tracer)), logID_(std::move(logID)) {}

  void logCoalescedPacket(const coalescedPacket& p, protocol::ECN ecn) const;
  void logLongHeaderPacket(const longHeaderPacket& p, protocol::ECN ecn) const;
  void logShortHeaderPacket(const protocol::ConnectionID& dest, const wire::AckFrame* ack,
                            const std::vector<ackhandler::Frame>& frames,
                            const std::vector<ackhandler::StreamFrame>& streamFrames, protocol::PacketNumber pn,
                            protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp, protocol::ECN ecn,
                            protocol::ByteCount size, bool isCoalesced) const;
  void logShortHeaderPacket(const shortHeaderPacket& p, protocol::ECN ecn, protocol::ByteCount size,
                            bool isCoalesced) const {
    logShortHeaderPacket(p.DestConnID, p.Ack, p.Frames, p.StreamFrames, p.PacketNumber, p.PacketNumberLen, p.KeyPhase,
                         ecn, size, isCoalesced);
  }

 private:
  void logFrames(const wire::AckFrame* ack, const std::vector<ackhandler::Frame>& frames,
                 const std::vector<ackhandler::StreamFrame>& streamFrames) const;
  static logging::Frames tracerFrames(const std::vector<ackhandler::Frame>& frames,
                                      const std::vector<ackhandler::StreamFrame>& streamFrames);

  utils::Logger logger_;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
  std::string logID_;
};

}  // namespace quic
