// The send path: one send turn per loop pass, chosen by the send mode; packets are
// packed, logged, registered with loss recovery and handed to the send queue. Also
// the CONNECTION_CLOSE datagram, written directly when the connection ends.
#include <fmt/format.h>

#include "quic/connection/connection_impl.h"
#include "quic/connection/send_batch.h"

namespace quic {

namespace {

using ackhandler::SendMode;

// A packet is ack-eliciting for the idle timer when it carries anything other than
// ACK and CONNECTION_CLOSE.
bool hasAckElicitingFrame(const std::vector<ackhandler::Frame>& frames) {
  for (const auto& f : frames) {
    // An entry holding std::monostate carries no frame, so it does not count either. One PING next
    // to an ACK is enough for true; an ACK alone gives false.
    if (!std::holds_alternative<wire::AckFrame*>(f.Frame) && !std::holds_alternative<wire::ConnectionCloseFrame>(f.Frame) &&
        !std::holds_alternative<std::monostate>(f.Frame)) {
      return true;
    }
  }
  return false;
}

// A packet without an ACK frame has a null pointer here, which maps to the same invalid number
// that path probes are registered with.
protocol::PacketNumber largestAckedOf(const wire::AckFrame* ack) {
  return ack ? ack->LargestAcked() : protocol::kInvalidPacketNumber;
}

}  // namespace

protocol::ByteCount connection::pathPacketSize() const {
  // The discoverer's current size wins whenever there is one, for either side. Without it a client
  // keeps its configured initial size, while a server falls back to the minimum.
  if (mtuDiscoverer_) return mtuDiscoverer_->CurrentSize();
  if (perspective_ == protocol::Perspective::Client) return initialPacketSize_;
  return protocol::kMinInitialPacketSize;
}

// Before the client's address is validated a server datagram also fits what the
// amplification limit leaves; the send mode keeps that at 1200 bytes or more.
protocol::ByteCount connection::maxPacketSize() const {
  // The smaller bound wins: a path size of 1400 with 1250 bytes left in the window gives 1250.
  return std::min(pathPacketSize(), sentPacketHandler_->AmplificationWindow());
}

Status connection::triggerSending(MonoTime t) {
  // A deadline from the previous turn must not survive. Zero means that pacing asks for nothing,
  // so SetTimer ignores it and loopHead may wait; the branches that need another turn set it
  // again.
  pacingDeadline_ = MonoTime{};
  const SendMode mode = sentPacketHandler_->SendMode(t);
  switch (mode) {
    case SendMode::SendNone:
      return {};
    case SendMode::SendAny:
      return sendPackets(t);
    case SendMode::SendPacingLimited: {
      // TimeUntilSend answers zero for "now", but a zero pacingDeadline_ means "none". It is
      // therefore turned into kSendImmediately, which makes loopHead go on to the tail without
      // arming the timer or waiting.
      MonoTime d = sentPacketHandler_->TimeUntilSend();
      pacingDeadline_ = d == MonoTime{} ? kSendImmediately : d;
      // Pacing holds back data, not acknowledgements, so an ACK may still leave in this turn.
      return maybeSendAckOnlyPacket(t);
    }
    case SendMode::SendAck:
      return maybeSendAckOnlyPacket(t);
    case SendMode::SendPTOInitial:
    case SendMode::SendPTOHandshake:
    case SendMode::SendPTOAppData:
      if (auto st = sendProbePacket(mode, t); !st.ok()) return st;
      // With the queue full, the rest of the turn is put off. The flag set by scheduleSending
      // brings the loop back here, where the mode is asked for afresh.
      if (sendQueue_->WouldBlock()) {
        scheduleSending();
        return {};
      }
      // The probe is registered by now, so the handler can name a different mode: another probe,
      // plain sending or nothing. The recursion ends with the first mode that is not a probe, with
      // an error or with a full queue.
      return triggerSending(t);
  }
  return vantle::util::Errorf("BUG: invalid send mode {}", static_cast<int>(mode));
}

Status connection::sendPackets(MonoTime t) {
  // A due MTU probe takes the whole turn, ahead of window updates and data.
  if (handshakeConfirmed_ && mtuDiscoverer_ && mtuDiscoverer_->ShouldSendProbe(t)) {
    auto [ping, size] = mtuDiscoverer_->GetPing(t);
    auto p = packer_->PackMTUProbePacket(std::move(ping), size, version_);
    if (!p) return p.error();
    const protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
    // The order of log, register and send matters. Registering moves the frame lists out of the
    // packet, and Send takes over the buffer whose length is logged here.
    packetLogger_->logShortHeaderPacket(p->packet, ecn, static_cast<protocol::ByteCount>(p->buffer.Len()), false);
    registerPackedShortHeaderPacket(p->packet, ecn, t);
    sendQueue_->Send(std::move(p->buffer), 0, ecn);
    scheduleSending();  // the probe goes alone; the next turn follows at once
    return {};
  }
  // An offset of zero means that no update is due. Queuing the frame before packing lets it travel
  // in a packet of this same turn.
  if (const auto offset = connFlowController_->GetWindowUpdate(t); offset > 0) {
    framer_->QueueControlFrame(wire::MaxDataFrame{offset});
  }
  if (auto f = cryptoStreamManager_->GetPostHandshakeData(kMaxPostHandshakeCryptoFrameSize)) {
    queueControlFrame(std::move(*f));
  }
  // Until confirmation a turn sends at most one datagram, which may join packets of several
  // encryption levels.
  if (!handshakeConfirmed_) {
    auto p = packer_->PackCoalescedPacket(false, maxPacketSize(), t, version_);
    if (!p) return p.error();
    // Nothing to pack ends the burst: pacingDeadline_ is still zero from triggerSending, so the
    // loop can go back to waiting.
    if (!*p) return {};
    sentFirstPacket_ = true;
    auto& packet = **p;
    const bool onlyShort = packet.longHdrPackets.empty() && packet.shortHdrPacket.has_value();
    const protocol::ECN ecn = sentPacketHandler_->ECNMode(onlyShort);
    if (auto st = sendPackedCoalescedPacket(packet, ecn, t); !st.ok()) return st;
    // The packet just registered can change the mode, so it is asked for again. With SendAny the
    // immediate deadline runs another pass, so a flight of three datagrams takes three passes,
    // each looking at received packets first, and a fourth that finds nothing to pack.
    const SendMode mode = sentPacketHandler_->SendMode(t);
    if (mode == SendMode::SendPacingLimited) {
      resetPacingDeadline();
    } else if (mode == SendMode::SendAny) {
      pacingDeadline_ = kSendImmediately;
    }
    return {};
  }
  if (!conn_->capabilities().GSO) return sendPacketsWithoutGSO(t);
  return sendPacketsWithGSO(t);
}

// The connection as the batched send turn sees it.
struct connBatchPacker final : batchPacker {
  connBatchPacker(connection& c, MonoTime t) : c(c), t(t) {}
  protocol::ECN NextECN() override { return c.sentPacketHandler_->ECNMode(true); }
  protocol::ByteCount MaxPacketSize() override { return c.maxPacketSize(); }
  vantle::util::Result<protocol::ByteCount> AppendPacket(packetBuffer& buf, protocol::ByteCount maxSize,
                                                         protocol::ECN ecn) override {
    // The packet is registered with loss recovery before this returns, so a call to Mode() right
    // after it already takes that packet into account.
    return c.appendOneShortHeaderPacket(buf, maxSize, ecn, t);
  }
  SendMode Mode() override { return c.sentPacketHandler_->SendMode(t); }
  bool ReceivedPacketsWaiting() override { return c.receivedPacketsWaiting(); }
  bool HasMoreToSend() override { return c.hasMoreToSend(); }
  // Not owned: the adapter lives on the stack of sendPacketsWithGSO, within a call on the
  // connection itself.
  connection& c;
  // One timestamp serves the whole turn, so packets of a batch are registered with the same send
  // time.
  const MonoTime t;
};

Status connection::sendPacketsWithGSO(MonoTime t) {
  connBatchPacker p(*this, t);
  auto end = sendBatchedTurn(p, *sendQueue_);
  if (!end) return end.error();
  // Only these two endings need the loop to return by itself. After the others pacingDeadline_
  // stays zero, and a later event such as a free send queue or new data resumes sending.
  switch (*end) {
    case sendTurnEnd::PacingLimited:
      resetPacingDeadline();
      break;
    case sendTurnEnd::ReceivedPackets:
      pacingDeadline_ = kSendImmediately;  // come back right after handling them
      break;
    default:
      break;
  }
  return {};
}

Status connection::sendPacketsWithoutGSO(MonoTime t) {
  for (;;) {
    packetBuffer buf = getPacketBuffer();
    const protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
    auto n = appendOneShortHeaderPacket(buf, maxPacketSize(), ecn, t);
    if (!n) {
      // Running out of data is the normal end of the burst, not a failure; the unused buffer is
      // simply dropped.
      if (vantle::util::Is(n.error(), errNothingToPack)) return {};
      return n.error();
    }
    // Registered already: the mode tells whether another packet may follow at once.
    // If so, the send queue holds this one and writes the burst in one call.
    const SendMode mode = sentPacketHandler_->SendMode(t);
    // If the hint proves wrong and the next round packs nothing, the datagram held back is still
    // written by the Flush in loopTail.
    const bool more = mode == SendMode::SendAny && hasMoreToSend() && !receivedPacketsWaiting();
    sendQueue_->Send(std::move(buf), 0, ecn, more);
    // No deadline is needed here: loopTail makes the same check, marks the connection as blocked
    // and waits for the queue to report room.
    if (sendQueue_->WouldBlock()) return {};
    if (mode == SendMode::SendPacingLimited) {
      resetPacingDeadline();
      return {};
    }
    if (mode != SendMode::SendAny) return {};
    // Received packets first: come back right after handling them.
    if (receivedPacketsWaiting()) {
      pacingDeadline_ = kSendImmediately;
      return {};
    }
  }
}

// Whether the packer has more than acknowledgements to send: a hint, not a promise.
bool connection::hasMoreToSend() const {
  return framer_->HasData() || retransmissionQueue_->HasAppData() || datagramQueue_->HasQueued();
}

void connection::resetPacingDeadline() {
  const MonoTime d = sentPacketHandler_->TimeUntilSend();
  // Zero would read as "no deadline" and stall the sender, hence the replacement. A later time is
  // kept as it is, and maybeResetTimer arms the timer for it.
  pacingDeadline_ = d == MonoTime{} ? kSendImmediately : d;
}

Status connection::maybeSendAckOnlyPacket(MonoTime t) {
  // Before confirmation the acknowledgements may belong to several encryption levels, so the
  // coalescing packer is used with its ACK-only argument set. Afterwards a single short header
  // packet is enough.
  if (!handshakeConfirmed_) {
    const protocol::ECN ecn = sentPacketHandler_->ECNMode(false);
    auto p = packer_->PackCoalescedPacket(true, maxPacketSize(), t, version_);
    if (!p) return p.error();
    if (!*p) return {};
    return sendPackedCoalescedPacket(**p, ecn, t);
  }
  const protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
  auto p = packer_->PackAckOnlyPacket(maxPacketSize(), t, version_);
  if (!p) {
    // No acknowledgement being due is an ordinary outcome, so the turn ends without error.
    if (vantle::util::Is(p.error(), errNothingToPack)) return {};
    return p.error();
  }
  packetLogger_->logShortHeaderPacket(p->packet, ecn, static_cast<protocol::ByteCount>(p->buffer.Len()), false);
  registerPackedShortHeaderPacket(p->packet, ecn, t);
  sendQueue_->Send(std::move(p->buffer), 0, ecn);
  return {};
}

Status connection::sendProbePacket(SendMode mode, MonoTime t) {
  protocol::EncryptionLevel level;
  switch (mode) {
    case SendMode::SendPTOInitial:
      level = protocol::EncryptionLevel::Initial;
      break;
    case SendMode::SendPTOHandshake:
      level = protocol::EncryptionLevel::Handshake;
      break;
    case SendMode::SendPTOAppData:
      level = protocol::EncryptionLevel::OneRTT;
      break;
    default:
      return vantle::util::Errorf("connection BUG: unexpected send mode: {}", static_cast<int>(mode));
  }
  std::optional<coalescedPacket> packet;
  // Queuing something for retransmission does not guarantee a packet, so the loop goes on until
  // one is packed or the handler has nothing left to queue at this level.
  while (sentPacketHandler_->QueueProbePacket(level)) {
    auto r = packer_->MaybePackPTOProbePacket(level, maxPacketSize(), t, version_);
    if (!r) return r.error();
    if (*r) {
      packet = std::move(**r);
      break;
    }
  }
  if (!packet) {
    // With nothing to retransmit, a PING gives the probe content that the peer must acknowledge.
    retransmissionQueue_->AddPing(level);
    auto r = packer_->MaybePackPTOProbePacket(level, maxPacketSize(), t, version_);
    if (!r) return r.error();
    if (*r) packet = std::move(**r);
  }
  // A probe mode must yield a packet. The error travels through triggerSending to loopTail, which
  // closes the connection.
  if (!packet || (packet->longHdrPackets.empty() && !packet->shortHdrPacket)) {
    return vantle::util::Errorf("connection BUG: couldn't pack {} probe packet", level);
  }
  const protocol::ECN ecn = sentPacketHandler_->ECNMode(packet->IsOnlyShortHeaderPacket());
  return sendPackedCoalescedPacket(*packet, ecn, t);
}

vantle::util::Result<protocol::ByteCount> connection::appendOneShortHeaderPacket(packetBuffer& buf,
                                                                                 protocol::ByteCount maxSize,
                                                                                 protocol::ECN ecn, MonoTime t) {
  // In a batch the buffer may already hold earlier packets, so the size is the growth only: from
  // 2400 to 3600 bytes gives 1200.
  const size_t start = buf.Len();
  auto p = packer_->AppendPacket(buf, maxSize, t, version_, maxPacketSize());
  // errNothingToPack also leaves here, before anything is logged or registered; the callers tell
  // it apart from real failures.
  if (!p) return p.error();
  const auto size = static_cast<protocol::ByteCount>(buf.Len() - start);
  packetLogger_->logShortHeaderPacket(*p, ecn, size, false);
  registerPackedShortHeaderPacket(*p, ecn, t);
  return size;
}

void connection::registerPackedShortHeaderPacket(shortHeaderPacket& p, protocol::ECN ecn, MonoTime t) {
  // Path probes leave the idle timer and the connection ID manager's packet count untouched, and
  // are registered without a largest acknowledged number.
  if (p.IsPathProbePacket) {
    sentPacketHandler_->SentPacket(t, p.PacketNumber, protocol::kInvalidPacketNumber, std::move(p.StreamFrames),
                                   std::move(p.Frames), protocol::EncryptionLevel::OneRTT, ecn, p.Length,
                                   p.IsPathMTUProbePacket, true);
    return;
  }
  // Only the first such packet while the field is zero sets the time, so later sends cannot keep
  // pushing the idle deadline back. With the last packet received at 10 s, this one sent at 25 s
  // and a 30 s timeout, idleStart gives 25 s and the deadline is 55 s. The test must precede the
  // moves below, which take the frames away.
  if (firstAckElicitingPacketAfterIdleSentTime_ == MonoTime{} &&
      (!p.StreamFrames.empty() || hasAckElicitingFrame(p.Frames))) {
    firstAckElicitingPacketAfterIdleSentTime_ = t;
  }
  sentPacketHandler_->SentPacket(t, p.PacketNumber, largestAckedOf(p.Ack), std::move(p.StreamFrames),
                                 std::move(p.Frames), protocol::EncryptionLevel::OneRTT, ecn, p.Length,
                                 p.IsPathMTUProbePacket, false);
  packer_->RecycleFrameLists(std::move(p.Frames), std::move(p.StreamFrames));
  connIDManager_->SentPacket();
}

Status connection::sendPackedCoalescedPacket(coalescedPacket& p, protocol::ECN ecn, MonoTime t) {
  // Logged first, because the registrations below move the frames out of the packets.
  packetLogger_->logCoalescedPacket(p, ecn);
  for (auto& lp : p.longHdrPackets) {
    if (firstAckElicitingPacketAfterIdleSentTime_ == MonoTime{} && hasAckElicitingFrame(lp.frames)) {
      firstAckElicitingPacketAfterIdleSentTime_ = t;
    }
    const auto level = lp.EncryptionLevel();
    // Each packet in the datagram is registered on its own, with its own number, level and length,
    // although they share one buffer.
    sentPacketHandler_->SentPacket(t, lp.header.PacketNumber, largestAckedOf(lp.ack), std::move(lp.streamFrames),
                                   std::move(lp.frames), level, ecn, lp.length, false, false);
    // A client discards its Initial keys once it sent its first Handshake packet.
    if (perspective_ == protocol::Perspective::Client && level == protocol::EncryptionLevel::Handshake &&
        !droppedInitialKeys_) {
      // Runs after the registration of the Handshake packet, and the flag keeps it to one time.
      // The datagram's bytes are already packed in p.buffer, so an Initial packet in it still goes
      // out.
      if (auto st = dropEncryptionLevel(protocol::EncryptionLevel::Initial, t); !st.ok()) return st;
    }
  }
  if (p.shortHdrPacket) {
    auto& sp = *p.shortHdrPacket;
    if (firstAckElicitingPacketAfterIdleSentTime_ == MonoTime{} && hasAckElicitingFrame(sp.Frames)) {
      firstAckElicitingPacketAfterIdleSentTime_ = t;
    }
    sentPacketHandler_->SentPacket(t, sp.PacketNumber, largestAckedOf(sp.Ack), std::move(sp.StreamFrames),
                                   std::move(sp.Frames), protocol::EncryptionLevel::OneRTT, ecn, sp.Length,
                                   sp.IsPathMTUProbePacket, false);
  }
  // Counted once per datagram, however many packets were coalesced into it.
  connIDManager_->SentPacket();
  sendQueue_->Send(std::move(p.buffer), 0, ecn);
  return {};
}

vantle::util::Result<std::shared_ptr<const std::vector<uint8_t>>> connection::sendConnectionClose(const Error& cause) {
  auto pack = [&]() -> vantle::util::Result<coalescedPacket> {
    if (auto* t = cause.As<qerr::TransportError>()) {
      return packer_->PackConnectionClose(*t, pathPacketSize(), version_);
    }
    if (auto* a = cause.As<qerr::ApplicationError>()) {
      return packer_->PackApplicationClose(*a, pathPacketSize(), version_);
    }
    // An error that is neither a transport nor an application error has no close frame of its own,
    // so the peer is told of an internal error with the cause as text.
    const qerr::TransportError internal(qerr::TransportErrorCode::InternalError,
                                        fmt::format("connection BUG: unspecified error type (msg: {})", cause));
    return packer_->PackConnectionClose(internal, pathPacketSize(), version_);
  };
  auto p = pack();
  if (!p) return p.error();
  const protocol::ECN ecn = sentPacketHandler_->ECNMode(p->IsOnlyShortHeaderPacket());
  packetLogger_->logCoalescedPacket(*p, ecn);
  // The bytes are copied because the packet buffer ends with this function, while the caller
  // receives them as shared, unchangeable data.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(p->buffer.Bytes().begin(), p->buffer.Bytes().end());
  // The close packet is not registered with sentPacketHandler_, so loss recovery will not repeat
  // it. If the write fails, the caller gets the error and no bytes.
  if (auto st = conn_->Write(*bytes, 0, ecn); !st.ok()) return st.error();
  return bytes;
}

}  // namespace quic
