/*
 * Creates the sent and received packet handlers as a linked pair that the caller owns, with
 * helpers that name a send mode and test the tunnel options.
 */
#include <fmt/format.h>

#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"

namespace quic::ackhandler {

std::string String(SendMode m) {
  switch (m) {
    case SendMode::SendNone:
      return "none";
    case SendMode::SendAck:
      return "ack";
    case SendMode::SendPTOInitial:
      return "pto (Initial)";
    case SendMode::SendPTOHandshake:
      return "pto (Handshake)";
    case SendMode::SendPTOAppData:
      return "pto (Application Data)";
    case SendMode::SendPacingLimited:
      return "pacing limited";
    case SendMode::SendAny:
      return "any";
  }
  // Reached only by a value that matches no case above, for example one cast from an integer.
  return fmt::format("invalid send mode: {}", static_cast<int>(m));
}

// Null options are accepted and mean no tuning; otherwise both flags must be set.
bool TunnelTuningApplies(const ackHandlerOptions* opts) {
  return opts != nullptr && opts->EnableDatagrams && opts->EnableTunnelOptimizations;
}

AckHandlers NewAckHandler(PacketNumber initialPacketNumber, ByteCount initialMaxDatagramSize, utils::RTTStats* rttStats,
                          bool clientAddressValidated, bool enableECN, protocol::Perspective pers,
                          std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
                          const ackHandlerOptions* opts) {
  auto sent = std::make_unique<sentPacketHandler>(initialPacketNumber, initialMaxDatagramSize, rttStats,
                                                  clientAddressValidated, enableECN, pers, tracer, logger, opts);
  // The sent handler is built first because this one receives a raw pointer to it. Moving the
  // unique_ptr into h below leaves the object at the same address.
  auto received = std::make_unique<receivedPacketHandler>(sent.get(), std::move(logger), opts);
  AckHandlers h;
  h.Sent = std::move(sent);
  h.Received = std::move(received);
  return h;
}

}  // namespace quic::ackhandler
