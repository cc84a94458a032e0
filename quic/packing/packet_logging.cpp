/*
 * Turns packed packets into debug lines and tracer calls, two outputs that are checked and served
 * independently of each other. logCoalescedPacket is the entry for a whole datagram: it writes one
 * line for the datagram and then passes each packet to the long or short header method. Both of
 * these print the header and frames through logFrames, then build the tracer's frame list with
 * tracerFrames, unless the tracer has PacketFramesUnread set.
 */
#include "quic/packing/packet_logging.h"

#include <optional>

#include "quic/internal/utils/invariant.h"
#include "quic/internal/wire/log.h"

namespace quic {

logging::Frame toLoggingFrame(const wire::Frame& f) { return logging::ToLoggedFrame(f); }

namespace {

logging::StreamFrame toLoggingStreamFrame(const wire::StreamFrame& f) {
  return logging::StreamFrame{f.StreamID, static_cast<int64_t>(f.Offset), static_cast<int64_t>(f.DataLen()), f.Fin};
}

// Covers the long header types a connection sends with frames; 1-RTT packets have no such type,
// and logShortHeaderPacket writes their level itself.
std::string_view levelName(protocol::PacketType t) {
  switch (t) {
    case protocol::PacketType::Initial: return "Initial";
    case protocol::PacketType::Handshake: return "Handshake";
    case protocol::PacketType::ZeroRTT: return "0-RTT";
    default: Fatal("packetLogger", "can't determine encryption level");
  }
}

}  // namespace

// The ACK is not part of the list, because the tracer receives it as a separate argument. Stream
// frames come last, after the other frames.
logging::Frames packetLogger::tracerFrames(const std::vector<ackhandler::Frame>& frames,
                                           const std::vector<ackhandler::StreamFrame>& streamFrames) {
  logging::Frames out;
  out.reserve(frames.size() + streamFrames.size());
  for (const auto& f : frames) out.push_back(toLoggingFrame(f.Frame));
  for (const auto& sf : streamFrames) out.emplace_back(toLoggingStreamFrame(*sf.Frame));
  return out;
}

// Does not check the log level, so callers do that first and spare the loops when debug logging is
// off.
void packetLogger::logFrames(const wire::AckFrame* ack, const std::vector<ackhandler::Frame>& frames,
                             const std::vector<ackhandler::StreamFrame>& streamFrames) const {
  // The frame variant holds a non-const AckFrame pointer, hence the cast; the ACK is passed here
  // for printing.
  if (ack) wire::LogFrame(logger_, wire::Frame(const_cast<wire::AckFrame*>(ack)), true);
  for (const auto& f : frames) wire::LogFrame(logger_, f.Frame, true);
  for (const auto& sf : streamFrames) {
    const auto& s = *sf.Frame;
    logger_.Debugf("\t-> &wire.StreamFrame{{StreamID: {}, Fin: {}, Offset: {}, Data length: {}, Offset + Data length: {}}}",
                   s.StreamID, s.Fin, s.Offset, s.DataLen(), s.Offset + static_cast<int64_t>(s.DataLen()));
  }
}

void packetLogger::logShortHeaderPacket(const protocol::ConnectionID& dest, const wire::AckFrame* ack,
                                        const std::vector<ackhandler::Frame>& frames,
                                        const std::vector<ackhandler::StreamFrame>& streamFrames,
                                        protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
                                        protocol::KeyPhaseBit kp, protocol::ECN ecn, protocol::ByteCount size,
                                        bool isCoalesced) const {
  if (logger_.Debug()) {
    // For a coalesced packet logCoalescedPacket has already written the line about the datagram.
    if (!isCoalesced) {
      logger_.Debugf("-> Sending packet {} ({} bytes) for connection {}, 1-RTT (ECN: {})", pn, size, logID_,
                     protocol::String(ecn));
    }
    logger_.Debugf("\tShort Header{{DestConnectionID: {}, PacketNumber: {}, PacketNumberLen: {}, KeyPhase: {}}}",
                   dest.String(), pn, pnLen, protocol::String(kp));
    logFrames(ack, frames, streamFrames);
  }
  if (tracer_ && tracer_->SentShortHeaderPacket) {
    const logging::ShortHeader hdr{dest, pn, pnLen, kp};
    // Skips copying the ACK and converting the frames; the tracer still gets the header, size and
    // ECN mark.
    if (tracer_->PacketFramesUnread) {
      tracer_->SentShortHeaderPacket(hdr, size, ecn, nullptr, {});
      return;
    }
    // The tracer is given a pointer to this local copy, not to the packet's own ACK. The pointer
    // is valid until the call returns; a null ACK stays null.
    std::optional<wire::AckFrame> ackCopy;
    if (ack) ackCopy = *ack;
    tracer_->SentShortHeaderPacket(hdr, size, ecn, ackCopy ? &*ackCopy : nullptr, tracerFrames(frames, streamFrames));
  }
}

void packetLogger::logLongHeaderPacket(const longHeaderPacket& p, protocol::ECN ecn) const {
  if (logger_.Debug()) {
    p.header.Log(logger_);
    logFrames(p.ack, p.frames, p.streamFrames);
  }
  if (tracer_ && tracer_->SentLongHeaderPacket) {
    if (tracer_->PacketFramesUnread) {
      tracer_->SentLongHeaderPacket(p.header, p.length, ecn, nullptr, {});
      return;
    }
    std::optional<wire::AckFrame> ackCopy;
    if (p.ack) ackCopy = *p.ack;
    tracer_->SentLongHeaderPacket(p.header, p.length, ecn, ackCopy ? &*ackCopy : nullptr,
                                  tracerFrames(p.frames, p.streamFrames));
  }
}

void packetLogger::logCoalescedPacket(const coalescedPacket& p, protocol::ECN ecn) const {
  // A lone 1-RTT packet passes false for isCoalesced, so that logShortHeaderPacket writes the
  // sending line, which the code below would not do for it.
  if (p.longHdrPackets.empty() && p.shortHdrPacket) {
    logShortHeaderPacket(*p.shortHdrPacket, ecn, p.shortHdrPacket->Length, false);
    return;
  }
  if (logger_.Debug()) {
    if (p.longHdrPackets.size() > 1) {
      logger_.Debugf("-> Sending coalesced packet ({} parts, {} bytes) for connection {}", p.longHdrPackets.size(),
                     p.buffer.Len(), logID_);
    } else if (!p.longHdrPackets.empty()) {
      const auto& l = p.longHdrPackets.front();
      logger_.Debugf("-> Sending packet {} ({} bytes) for connection {}, {}", l.header.PacketNumber, p.buffer.Len(),
                     logID_, levelName(l.header.Type));
    }
  }
  // Packets are reported in the order in which they lie in the datagram, the short header packet
  // last.
  for (const auto& l : p.longHdrPackets) logLongHeaderPacket(l, ecn);
  if (p.shortHdrPacket) logShortHeaderPacket(*p.shortHdrPacket, ecn, p.shortHdrPacket->Length, true);
}

}  // namespace quic
