// The server's reply task: Retry, INVALID_TOKEN, CONNECTION_REFUSED and Version
// Negotiation datagrams, built and written off the packet task.
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/log.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/sys/addr.h"
#include "quic/transport/server_internal.h"
#include "quic/transport/server_replies.h"

namespace quic {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;
using logging::PacketDropReason;
using logging::PacketType;

namespace {
void logReceivedHeader(const utils::Logger& logger, const wire::Header& h) {
  if (!logger.Debug()) return;
  logger.Debugf("\tLong Header{{Type: {}, DestConnectionID: {}, SrcConnectionID: {}, Token: ({} bytes), Version: {}}}",
                h.PacketType(), h.DestConnectionID, h.SrcConnectionID, h.Token.size(), h.Version);
}
}  // namespace

// Sends to the address the packet came from, with out-of-band data built from that packet's
// receive info, so p must still be intact when the reply is written.
Result<size_t> baseServer::writeReply(std::span<const uint8_t> b, const receivedPacket& p) {
  const auto oob = OOB(p.info);
  return conn_->WritePacket(b, p.remoteAddr, oob, 0, protocol::ECN::Unsupported);
}

// The connection ID is generated first because both the token and the Retry's source field need
// it. A failure at any step is logged at debug level and ends the attempt; the client then gets no
// reply from this call.
void baseServer::sendRetry(rejectedPacket&& rp) {
  logReceivedHeader(logger_, rp.hdr);
  auto fail = [&](const Error& err) { logger_.Debugf("Error sending Retry packet: {}", err); };
  auto srcConnID = opts_.connIDGenerator->GenerateConnectionID();
  if (!srcConnID.ok()) return fail(srcConnID.error());
  // The token ties together the client's address, its original destination ID and the new ID. When
  // the client returns with it, the server can recover both IDs from the token.
  auto token = tokenGenerator_->NewRetryToken(rp.packet.remoteAddr, rp.hdr.DestConnectionID, *srcConnID);
  if (!token.ok()) return fail(token.error());
  auto reply = composeRetry(rp.hdr, *srcConnID, *token);
  if (!reply.ok()) return fail(reply.error());
  if (logger_.Debug()) {
    logger_.Debugf("Changing connection ID to {}.", *srcConnID);
    logger_.Debugf("-> Sending Retry");
    reply->hdr.Log(logger_);
  }
  // The tracer and its callback are each optional. The event comes before the write, so it does
  // not prove that the write succeeded. The frame list is empty because a Retry carries no frames.
  if (opts_.tracer && opts_.tracer->SentPacket) {
    opts_.tracer->SentPacket(rp.packet.remoteAddr, reply->hdr, static_cast<protocol::ByteCount>(reply->datagram.size()),
                             {});
  }
  if (auto w = writeReply(reply->datagram, rp.packet); !w.ok()) fail(w.error());
}

void baseServer::maybeSendInvalidToken(rejectedPacket&& rp) {
  // Only an Initial that authenticates is answered: a corrupted or forged one gets
  // nothing that could be reflected at a third party.
  const auto check = authenticateInitial(rp.hdr, rp.packet.data);
  // The drop keeps the reason found by the check: a flipped bit in the AEAD tag, for example, is
  // reported as PayloadDecryptError.
  if (!check.authentic) {
    dropped(rp.packet, PacketType::Initial, check.reason);
    return;
  }
  if (logger_.Debug()) {
    logger_.Debugf("Client sent an invalid retry token. Sending INVALID_TOKEN to {}.", addrString(rp.packet.remoteAddr));
  }
  if (auto st = sendError(rp, qerr::TransportErrorCode::InvalidToken); !st.ok()) {
    logger_.Debugf("Error sending INVALID_TOKEN error: {}", st.error());
  }
}

void baseServer::sendConnectionRefused(rejectedPacket&& rp) {
  if (auto st = sendError(rp, qerr::TransportErrorCode::ConnectionRefused); !st.ok()) {
    logger_.Debugf("Error sending CONNECTION_REFUSED error: {}", st.error());
  }
}

// Shared by both close replies. It returns errors instead of logging them, so that each caller can
// name the reply that failed. If composing fails, it returns before anything is logged or traced
// as sent.
Status baseServer::sendError(const rejectedPacket& rp, qerr::TransportErrorCode code) {
  VTRY_ASSIGN(serverReply reply, composeInitialClose(rp.hdr, code));
  // This copy serves only the log and the tracer; the datagram already holds its own frame. Its
  // fields must match what composeInitialClose writes: a transport error (false), the same code
  // and an empty reason.
  const wire::ConnectionCloseFrame frame{false, static_cast<uint64_t>(code), 0, {}};
  if (logger_.Debug()) {
    reply.hdr.Log(logger_);
    wire::LogFrame(logger_, wire::Frame(frame), true);
  }
  if (opts_.tracer && opts_.tracer->SentPacket) {
    opts_.tracer->SentPacket(rp.packet.remoteAddr, reply.hdr, static_cast<protocol::ByteCount>(reply.datagram.size()),
                             {logging::Frame(frame)});
  }
  return writeReply(reply.datagram, rp.packet).status();
}

// Works on the raw bytes, since the layout of an unknown version is known only up to its
// connection IDs. Those IDs are read as arbitrary-length because another version may allow longer
// ones than version 1 does.
void baseServer::maybeSendVersionNegotiationPacket(receivedPacket&& p) {
  auto v = wire::ParseVersion(p.data);
  if (!v.ok()) {
    logger_.Debugf("failed to parse version for sending version negotiation packet: {}", v.error());
    return;
  }
  auto ids = wire::ParseArbitraryLenConnectionIDs(p.data);
  if (!ids.ok()) {
    logger_.Debugf("Dropping a packet with an unknown version for which we failed to parse connection IDs");
    dropped(p, PacketType::NotDetermined, PacketDropReason::UnexpectedPacket);
    return;
  }
  logger_.Debugf("Client offered version {}, sending Version Negotiation", *v);
  const auto& versions = config_->Versions;
  // The IDs swap roles: a client that sent destination 1,2,3,4,5 and source 6,7,8 gets a reply
  // with destination 6,7,8 and source 1,2,3,4,5. The composer also adds a greased version, so two
  // configured versions give three on the wire, while the tracer receives only the configured
  // list.
  auto datagram = wire::ComposeVersionNegotiation(ids->Src, ids->Dest, versions);
  if (opts_.tracer && opts_.tracer->SentVersionNegotiationPacket) {
    opts_.tracer->SentVersionNegotiationPacket(p.remoteAddr, ids->Dest, ids->Src, versions);
  }
  if (auto w = writeReply(datagram, p); !w.ok()) logger_.Debugf("Error sending Version Negotiation: {}", w.error());
}

}  // namespace quic
