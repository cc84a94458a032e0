// The receive path: the bounded queue between the socket's read thread and the
// connection, coalesced packets, Retry and Version Negotiation, unprotection and its
// failures, duplicates, and the server's move to a client's new address.
#include <iterator>

#include <fmt/format.h>

#include "quic/connection/connection_impl.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/sys/addr.h"

namespace quic {

namespace {

// The limit counts packets still waiting, that is receivedPackets_.size() - receivedHead_, not
// slots in the vector. With 300 slots and a head of 64, 236 packets wait and 20 more fit.
constexpr size_t kMaxQueuedReceivedPackets = 256;
// A backlog is handled in slices with a send turn after each, so acknowledgements go
// out while it is worked off rather than once it is gone (RFC 9000 §13.2.1), and a
// peer limited by its congestion window is not left waiting for all of it.
constexpr size_t kMaxPacketsPerPass = 32;
// Room the emptied queue keeps (a read batch), so that packets arriving a few at a time
// (an idle link) cost no allocation each, while an idle connection holds little.
constexpr size_t kKeptReceivedSlots = 8;

using logging::PacketDropReason;
using logging::PacketType;

// Formats versions for the log, separated by single spaces; an empty list gives "[]".
std::string versionList(const std::vector<protocol::Version>& vs) {
  std::string out = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) out += ' ';
    out += vs[i].String();
  }
  return out + "]";
}

// The span covers just p.data, which handleOnePacket has narrowed to one packet of the datagram,
// so unprotecting one part leaves the parts behind it alone.
std::span<uint8_t> mutableBytes(const receivedPacket& p) {
  // The packet owns its handle on the buffer: unprotecting in place is allowed.
  return {const_cast<uint8_t*>(p.data.data()), p.data.size()};
}

}  // namespace

// Reports a drop to the tracer and changes no connection state. Callers pass -1 as the packet
// number while it is still unknown, for example because header protection has not been removed.
void connection::dropped(PacketType t, protocol::PacketNumber pn, protocol::ByteCount size,
                         PacketDropReason r) const {
  if (tracer_ && tracer_->DroppedPacket) tracer_->DroppedPacket(t, pn, size, r);
}

// ---- the queue ----

void connection::handlePacket(receivedPacket p) {
  // A finished connection takes no packets: p is released on return, and no drop is traced.
  if (state_.load() == lifecycle::Finished) return;
  // Size and header form are read before the lock because p is moved into the queue below and must
  // not be read after that.
  const auto size = static_cast<protocol::ByteCount>(p.Size());
  const bool oneRTT = !p.data.empty() && !wire::IsLongHeaderPacket(p.data[0]);
  bool queued = false;
  bool beforeRun = false;
  {
    std::lock_guard lock(receivedPacketMx_);
    if (receivedPackets_.size() - receivedHead_ < kMaxQueuedReceivedPackets) {
      if (receivedPackets_.capacity() == 0) receivedPackets_.reserve(kKeptReceivedSlots);
      receivedPackets_.push_back(std::move(p));
      // A copy of the waiting count, stored under the lock each time the queue changes, so that
      // receivedPacketsWaiting can do without the lock.
      receivedQueued_.store(receivedPackets_.size() - receivedHead_, std::memory_order_release);
      queued = true;
      // run's first pass reads the queue after it leaves Idle under this lock.
      beforeRun = state_.load() == lifecycle::Idle;
    }
  }
  if (!queued) {
    // The buffer goes back to its pool with p.
    dropped(PacketType::NotDetermined, -1, size, PacketDropReason::DoSPrevention);
    return;
  }
  // Raised only once the packet is in the queue, so whoever sees the flag also finds the packet.
  notifyReceivedPacket_.store(true, std::memory_order_release);
  if (beforeRun) return;  // a job for a connection not yet running would find nothing to do
  wakeForReceived(1, oneRTT);
}

// A lone 1-RTT packet (the read thread found no more after it) of an established
// connection is handled on the read thread when the loop is idle, which saves a
// worker's wake-up per packet on a quiet link; a longer burst, or the handshake's
// costly crypto, goes to a worker, so that reading goes on meanwhile.
void connection::wakeForReceived(size_t packets, bool oneRTT) {
  // The three conditions must hold together: a single Handshake packet goes to a worker, and so
  // does a burst of three 1-RTT packets.
  if (packets == 1 && oneRTT && handshakeCompleteCtx_->Done()) {
    wakeHere();
  } else {
    wake();
  }
}

// Takes a read batch under one lock, in order, and drops the tail that does not fit. Queued
// elements of ps are moved from, so the caller must not use them afterwards.
void connection::handlePackets(std::span<receivedPacket> ps) {
  if (ps.empty() || state_.load() == lifecycle::Finished) return;
  // Looking at the first packet is enough, since wakeForReceived uses the header form only when
  // the batch holds a single packet.
  const bool oneRTT = !ps[0].data.empty() && !wire::IsLongHeaderPacket(ps[0].data[0]);
  size_t queued = 0;
  bool beforeRun = false;
  {
    std::lock_guard lock(receivedPacketMx_);
    // Cannot wrap below zero, because both ways into the queue stop at the limit. With 250 packets
    // waiting and 10 arriving, room is 6: six are queued and four dropped.
    const size_t room = kMaxQueuedReceivedPackets - (receivedPackets_.size() - receivedHead_);
    queued = std::min(room, ps.size());
    // Storage is missing at the start and after a pass has taken it over. A batch of 3 then
    // reserves 8 slots, a batch of 20 reserves 20.
    if (receivedPackets_.capacity() == 0) receivedPackets_.reserve(std::max(queued, kKeptReceivedSlots));
    for (size_t i = 0; i < queued; ++i) receivedPackets_.push_back(std::move(ps[i]));
    receivedQueued_.store(receivedPackets_.size() - receivedHead_, std::memory_order_release);
    beforeRun = state_.load() == lifecycle::Idle;
  }
  // Elements from index queued onwards were not moved, so their sizes are still valid. The tracer
  // is called after the lock is released and does not hold up the queue.
  for (size_t i = queued; i < ps.size(); ++i) {
    dropped(PacketType::NotDetermined, -1, static_cast<protocol::ByteCount>(ps[i].Size()),
            PacketDropReason::DoSPrevention);
  }
  // Nothing was added, so there is nothing new to announce.
  if (queued == 0) return;
  notifyReceivedPacket_.store(true, std::memory_order_release);
  if (beforeRun) return;
  // Passes the number that arrived, not the number queued: a burst of which one packet fitted
  // still counts as a burst and goes to a worker.
  wakeForReceived(ps.size(), oneRTT);
}

// Asked after every packet a send turn packs: read without the queue's lock.
bool connection::receivedPacketsWaiting() { return receivedQueued_.load(std::memory_order_acquire) > 0; }

// The pass's packets leave the queue under one lock, so the read thread, which adds
// under the same lock, meets the connection once per pass rather than once per packet.
vantle::util::Result<bool> connection::handlePackets() {
  // Packets are moved here under the lock and handled after it is released, so the read thread can
  // go on queueing while frames are processed.
  std::vector<receivedPacket> batch;
  bool empty;
  {
    std::lock_guard lock(receivedPacketMx_);
    const size_t queued = receivedPackets_.size() - receivedHead_;
    // An empty queue is no error; the pass reports that nothing was processed and skips stream
    // delivery as well.
    if (queued == 0) return false;
    // Before the handshake completes, one packet per pass: each may bring the keys the
    // next one needs.
    const size_t n = handshakeComplete_ ? std::min(queued, kMaxPacketsPerPass) : 1;
    // True when this pass takes all that waits. With 70 packets queued after the handshake, passes
    // take 32, 32 and 6, and only the last one sets it.
    empty = n == queued;
    if (empty && receivedHead_ == 0) {
      // Possible only with the head at 0, since otherwise the moved-from slots in front would come
      // along as packets. The queue is left with no capacity, which the next arrival's reserve
      // makes good.
      batch.swap(receivedPackets_);  // the whole queue, with its storage
    } else {
      auto first = receivedPackets_.begin() + static_cast<std::ptrdiff_t>(receivedHead_);
      batch.assign(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
      // The slots just emptied stay in front of the head, which saves shifting the remaining
      // packets. Code that reads the queue must therefore start at receivedHead_.
      receivedHead_ += n;
      if (empty) {
        // Storage grown by a burst is freed, while a small one is kept for the next packets.
        if (receivedPackets_.capacity() > kKeptReceivedSlots) {
          receivedPackets_ = std::vector<receivedPacket>();
        } else {
          receivedPackets_.clear();
        }
        // Must go back to 0 together with the emptied vector, or size() - receivedHead_ would wrap
        // around to a huge count.
        receivedHead_ = 0;
      }
    }
    receivedQueued_.store(receivedPackets_.size() - receivedHead_, std::memory_order_release);
  }
  bool processed = false;
  for (auto& p : batch) {
    // A teardown released the queue meanwhile: the rest of the batch goes with it.
    if (state_.load() != lifecycle::Running) break;
    auto r = handleOnePacket(std::move(p));
    // An error ends the pass at once: the rest of the batch is released unhandled and the stream
    // frames are not delivered here.
    if (!r) return r.error();
    processed = processed || *r;
  }
  // Releases the packets first, so that only empty storage can go back to the queue.
  batch.clear();
  if (batch.capacity() > 0 && batch.capacity() <= kKeptReceivedSlots) {
    // Small storage goes back to an emptied queue: a link that brings a few packets at a
    // time then costs no allocation per pass.
    std::lock_guard lock(receivedPacketMx_);
    // The read thread may have queued packets since the lock was released. Swapping then would
    // move them into batch and lose them on return, hence the second look at the capacity.
    if (receivedPackets_.capacity() == 0) receivedPackets_.swap(batch);
  }
  // Done once for the whole batch rather than after each packet, and before the wake-up for any
  // backlog.
  if (auto st = deliverStreamFrames(); !st.ok()) return st.error();
  // A backlog left by this pass has no new arrival to announce it, so the pass raises the flag
  // itself. If the pass emptied the queue, later packets bring their own wake-up.
  if (!empty && receivedPacketsWaiting()) {
    notifyReceivedPacket_.store(true, std::memory_order_release);
    wake();
  }
  return processed;
}

// ---- one datagram ----

vantle::util::Result<bool> connection::handleOnePacket(receivedPacket p) {
  // Counts the whole datagram once, before parsing, so bytes that are dropped later are included.
  sentPacketHandler_->ReceivedBytes(static_cast<protocol::ByteCount>(p.Size()), p.rcvTime);
  // Version Negotiation has no packet number and no protection and takes up the whole datagram, so
  // it is handled before the loop over coalesced packets.
  if (wire::IsVersionNegotiationPacket(p.data)) {
    handleVersionNegotiationPacket(p);
    return false;
  }
  bool processed = false;
  // Counts the long-header packets accepted so far; above zero it also means that lastConnID holds
  // a value to compare with.
  uint8_t counter = 0;
  protocol::ConnectionID lastConnID;
  std::span<const uint8_t> data = p.data;
  while (!data.empty()) {
    // What a drop in this round reports, as the loop gives up on everything behind the bad packet
    // too. If a 300-byte Initial opens a 1200-byte datagram and the second packet fails to parse,
    // 900 bytes are reported.
    const auto remaining = static_cast<protocol::ByteCount>(data.size());
    // Coalesced packets must share one destination connection ID (RFC 9000 §12.2), so later parts
    // are compared with the part before them.
    if (counter > 0) {
      auto dest = wire::ParseConnectionID(data, srcConnIDLen_);
      if (!dest) {
        dropped(PacketType::NotDetermined, -1, remaining, PacketDropReason::HeaderParseError);
        logger_.Debugf("error parsing packet, couldn't parse connection ID: {}", dest.error());
        break;
      }
      if (*dest != lastConnID) {
        dropped(PacketType::NotDetermined, -1, remaining, PacketDropReason::UnknownConnectionID);
        logger_.Debugf("coalesced packet has different destination connection ID: {}, expected {}", *dest,
                       lastConnID);
        break;
      }
    }
    // Each part gets its own handle on the buffer, because a packet whose keys are not there yet
    // is moved away and has to outlive this loop.
    receivedPacket cur = p.Clone();
    cur.data = data;
    if (!wire::IsLongHeaderPacket(data[0])) {
      auto r = handleShortHeaderPacket(std::move(cur));
      if (!r) return r.error();
      processed = processed || *r;
      break;  // a short-header packet runs to the end of the datagram
    }
    wire::Header hdr;
    std::span<const uint8_t> packet, rest;
    if (auto st = wire::ParsePacket(data, hdr, packet, rest); !st.ok()) {
      dropped(PacketType::NotDetermined, -1, remaining,
              vantle::util::Is(st.error(), wire::ErrUnsupportedVersion) ? PacketDropReason::UnsupportedVersion
                                                                : PacketDropReason::HeaderParseError);
      logger_.Debugf("error parsing packet: {}", st.error());
      break;
    }
    lastConnID = hdr.DestConnectionID;
    // The parser may accept a version that this connection does not speak. The rest of the
    // datagram is given up along with the packet.
    if (hdr.Version != version_) {
      dropped(logging::PacketTypeFromHeader(hdr), -1, remaining, PacketDropReason::UnexpectedVersion);
      logger_.Debugf("Dropping packet with version {:x}. Expected {:x}.", hdr.Version.value, version_.value);
      break;
    }
    ++counter;
    if (logger_.Debug() && (counter > 1 || !rest.empty())) {
      logger_.Debugf("Parsed a coalesced packet. Part {}: {} bytes. Remaining: {} bytes.", counter, packet.size(),
                     rest.size());
    }
    // Narrows the view from the remaining datagram to this one packet before it is unprotected in
    // place.
    cur.data = packet;
    auto r = handleLongHeaderPacket(std::move(cur), hdr);
    if (!r) return r.error();
    processed = processed || *r;
    // An empty rest ends the loop; a dropped packet that raised no error does not keep the parts
    // behind it from being handled.
    data = rest;
  }
  return processed;
}

// ---- long headers ----

vantle::util::Result<bool> connection::handleLongHeaderPacket(receivedPacket p, wire::Header& hdr) {
  const auto size = static_cast<protocol::ByteCount>(p.Size());
  // A Retry carries an integrity tag instead of a packet number and protected payload, so it must
  // not reach the unpacker.
  if (hdr.Type == protocol::PacketType::Retry) return handleRetryPacket(hdr, p.data, p.rcvTime);
  // The peer's source connection ID is fixed by the first packet processed; later Initials with
  // another one are discarded (RFC 9000 §7.2), without closing the connection.
  if (receivedFirstPacket_ && hdr.Type == protocol::PacketType::Initial &&
      hdr.SrcConnectionID != handshakeDestConnID_) {
    dropped(PacketType::Initial, -1, size, PacketDropReason::UnknownConnectionID);
    logger_.Debugf("Dropping Initial packet ({} bytes) with unexpected source connection ID: {} (expected {})", size,
                   hdr.SrcConnectionID, handshakeDestConnID_);
    return false;
  }
  // Only clients send 0-RTT, so a client has no use for such a packet.
  if (perspective_ == protocol::Perspective::Client && hdr.Type == protocol::PacketType::ZeroRTT) {
    dropped(PacketType::ZeroRTT, -1, size, PacketDropReason::UnexpectedPacket);
    return false;
  }
  auto up = unpacker_->UnpackLongHeader(hdr, mutableBytes(p));
  // The failure handler may move p away to wait for keys, so p must not be used after this call.
  if (!up) return handleUnpackError(up.error(), p, logging::PacketTypeFromHeader(hdr));
  if (logger_.Debug()) {
    logger_.Debugf("<- Reading packet {} ({} bytes) for connection {}, {}", up->hdr.PacketNumber, size,
                   hdr.DestConnectionID, up->encryptionLevel);
    up->hdr.Log(logger_);
  }
  // The packet number is readable only after unprotection, so the check cannot come earlier. It
  // has to precede the frames, or a repeated packet would have its frames applied twice.
  if (receivedPacketHandler_->IsPotentiallyDuplicate(up->hdr.PacketNumber, up->encryptionLevel)) {
    logger_.Debugf("Dropping (potentially) duplicate packet.");
    dropped(logging::PacketTypeFromHeader(hdr), up->hdr.PacketNumber, size, PacketDropReason::Duplicate);
    return false;
  }
  if (auto st = handleUnpackedLongHeaderPacket(*up, p.ecn, p.rcvTime, size); !st.ok()) return st.error();
  return true;
}

// Runs for long-header packets that were unprotected and are not duplicates. Connection IDs and
// keys are settled first, then the frames are handled, and the packet is recorded for
// acknowledgement last.
Status connection::handleUnpackedLongHeaderPacket(unpackedPacket& packet, protocol::ECN ecn, MonoTime rcvTime,
                                                  protocol::ByteCount size) {
  const auto& hdr = packet.hdr;
  // Set here rather than on arrival, so a packet that could not be unprotected neither fixes the
  // peer's connection ID nor makes the client refuse a Retry.
  if (!receivedFirstPacket_) {
    receivedFirstPacket_ = true;
    const bool client = perspective_ == protocol::Perspective::Client;
    if (!versionNegotiated_ && tracer_ && tracer_->NegotiatedVersion) {
      // Each side knows only its own versions at this point, so the other side's list is reported
      // as empty.
      const std::vector<protocol::Version> none;
      tracer_->NegotiatedVersion(version_, client ? config_->Versions : none, client ? none : config_->Versions);
    }
    // The peer chooses the ID it wants to be addressed by. handshakeDestConnID_ serves the check
    // on later Initials, and the manager supplies the ID for outgoing packets, so both must change
    // together.
    if (hdr.SrcConnectionID != handshakeDestConnID_) {
      if (client) logger_.Debugf("Received first packet. Switching destination connection ID to: {}", hdr.SrcConnectionID);
      handshakeDestConnID_ = hdr.SrcConnectionID;
      connIDManager_->ChangeInitialConnID(hdr.SrcConnectionID);
    }
    if (!client && tracer_ && tracer_->StartedConnection) {
      tracer_->StartedConnection(conn_->LocalAddr(), conn_->RemoteAddr(), hdr.SrcConnectionID,
                                 hdr.DestConnectionID);
    }
  }
  // A Handshake packet shows that the client has Handshake keys, so the server is done with the
  // Initial level (RFC 9001 §4.9.1). The flag keeps this from being repeated.
  if (perspective_ == protocol::Perspective::Server && packet.encryptionLevel == protocol::EncryptionLevel::Handshake &&
      !droppedInitialKeys_) {
    if (auto st = dropEncryptionLevel(protocol::EncryptionLevel::Initial, rcvTime); !st.ok()) return st;
  }
  // Receiving a packet starts a new idle period: the earlier ack-eliciting send no longer counts,
  // and a keep-alive PING may be sent again.
  lastPacketReceivedTime_ = rcvTime;
  firstAckElicitingPacketAfterIdleSentTime_ = MonoTime{};
  keepAlivePingSent_ = false;
  // 0-RTT and 1-RTT packets share one packet number space, so both raise the same maximum.
  if (packet.encryptionLevel == protocol::EncryptionLevel::ZeroRTT) {
    largestRcvdAppData_ = std::max(largestRcvdAppData_, hdr.PacketNumber);
  }
  frameLogger log;
  const bool traced = tracer_ && tracer_->ReceivedLongHeaderPacket;
  auto trace = [this, &hdr, size, ecn](const logging::Frames& frames) {
    tracer_->ReceivedLongHeaderPacket(hdr, size, ecn, frames);
  };
  if (traced && !tracer_->PacketFramesUnread) log = trace;
  auto r = handleFrames(packet.data, hdr.DestConnectionID, packet.encryptionLevel, log ? &log : nullptr, rcvTime);
  // Comes before the error check, so a packet whose frames fail is still traced, with an empty
  // frame list when no list was wanted.
  if (traced && !log) trace({});
  if (!r) return r.error();
  // Recorded only after its frames were handled: they decide whether it is ack-eliciting, and a
  // packet whose frames failed must not be acknowledged.
  return receivedPacketHandler_->ReceivedPacket(hdr.PacketNumber, ecn, packet.encryptionLevel, rcvTime,
                                                r->ackEliciting);
}

// ---- short headers ----

vantle::util::Result<bool> connection::handleShortHeaderPacket(receivedPacket p) {
  const auto size = static_cast<protocol::ByteCount>(p.Size());
  // A short header does not state the length of its connection ID, so the length of the IDs issued
  // by this side is needed to find it.
  auto dest = wire::ParseConnectionID(p.data, srcConnIDLen_);
  if (!dest) {
    dropped(PacketType::OneRTT, -1, size, PacketDropReason::HeaderParseError);
    return false;
  }
  auto up = unpacker_->UnpackShortHeader(p.rcvTime, mutableBytes(p));
  if (!up) return handleUnpackError(up.error(), p, PacketType::OneRTT);
  largestRcvdAppData_ = std::max(largestRcvdAppData_, up->pn);
  if (logger_.Debug()) {
    logger_.Debugf("<- Reading packet {} ({} bytes) for connection {}, 1-RTT", up->pn, size, *dest);
    wire::LogShortHeader(logger_, *dest, up->pn, up->pnLen, up->kp);
  }
  if (receivedPacketHandler_->IsPotentiallyDuplicate(up->pn, protocol::EncryptionLevel::OneRTT)) {
    logger_.Debugf("Dropping (potentially) duplicate packet.");
    dropped(PacketType::OneRTT, up->pn, size, PacketDropReason::Duplicate);
    return false;
  }
  auto nonProbing = handleUnpackedShortHeaderPacket(*dest, *up, p.ecn, p.rcvTime, size);
  if (!nonProbing) return nonProbing.error();
  // Only the server follows its peer to a new address; the client stops here.
  if (perspective_ == protocol::Perspective::Client) return true;

  const sockaddr_storage current = conn_->RemoteAddr();
  // Only the highest-numbered packet may move the path. If packet 12 came from the new address, a
  // delayed packet 11 from the old one returns here and cannot switch back (RFC 9000 §9.3).
  if (up->pn != largestRcvdAppData_ || addrsEqual(&p.remoteAddr, &current)) return true;
  // Created on the first packet from another address, so a connection that stays on one path never
  // needs it.
  if (!pathManager_) {
    pathManager_ = pathManager::New([this](pathID id) { return connIDManager_->GetConnIDForPath(id); },
                                    [this](pathID id) { connIDManager_->RetireConnIDForPath(id); }, logger_);
  }
  auto res = pathManager_->HandlePacket(p.remoteAddr, *nonProbing, size);
  // A probe needs both a challenge frame and a connection ID for the new path; with either
  // missing, none is sent.
  if (res.frame && res.connID) {
    auto probe = packer_->PackPathProbePacket(*res.connID, std::move(*res.frame), res.maxProbeSize, version_);
    if (probe) {
      logger_.Debugf("sending path probe packet to {}", addrString(p.remoteAddr));
      const auto len = static_cast<protocol::ByteCount>(probe->buffer.Len());
      packetLogger_->logShortHeaderPacket(probe->packet, protocol::ECN::NotECT, len, false);
      // The probe is registered as sent before it is handed over, so its packet number is already
      // tracked when an acknowledgement arrives.
      registerPackedShortHeaderPacket(probe->packet, protocol::ECN::NotECT, p.rcvTime);
      pathManager_->SentChallenge(p.remoteAddr, len);
      // The address is given explicitly because conn_ still points to the old path until the
      // switch below.
      sendQueue_->SendProbe(probe->buffer, p.remoteAddr);
    } else if (vantle::util::Is(probe.error(), errNothingToPack)) {
      // The next packet from there brings the room.
      logger_.Debugf("amplification limit of path {} leaves no room for a PATH_CHALLENGE yet",
                     addrString(p.remoteAddr));
    } else {
      return probe.error();
    }
  }
  // Loss recovery, packet size and MTU search were learned on the old path, so they are reset
  // before conn_ is pointed at the new address.
  if (res.shouldSwitch) {
    pathManager_->SwitchToPath(p.remoteAddr);
    initialPacketSize_ = InitialPacketSizeFor(*config_, p.remoteAddr);
    sentPacketHandler_->MigratedPath(p.rcvTime, initialPacketSize_);
    auto params = peerParams();
    // Zero stands for a peer limit that is not known, as its transport parameters are absent.
    const protocol::ByteCount maxSize = mtuUpperBound(params ? params->MaxUDPPayloadSize : 0);
    if (mtuDiscoverer_) mtuDiscoverer_->Reset(p.rcvTime, initialPacketSize_, maxSize);
    // The new path starts again from the initial size: so does the datagram bound.
    currentMTUEstimate_.store(estimateMaxPayloadSize(initialPacketSize_));
    conn_->ChangeRemoteAddr(p.remoteAddr, p.info);
  }
  return true;
}

// The result tells whether the packet held a non-probing frame, which the caller passes to the
// path manager; it does not tell whether the packet was processed.
vantle::util::Result<bool> connection::handleUnpackedShortHeaderPacket(const protocol::ConnectionID& destConnID,
                                                                       const unpackedShortHeaderPacket& p,
                                                                       protocol::ECN ecn, MonoTime rcvTime,
                                                                       protocol::ByteCount size) {
  lastPacketReceivedTime_ = rcvTime;
  firstAckElicitingPacketAfterIdleSentTime_ = MonoTime{};
  keepAlivePingSent_ = false;
  frameLogger log;
  const bool traced = tracer_ && tracer_->ReceivedShortHeaderPacket;
  auto trace = [&](const logging::Frames& frames) {
    tracer_->ReceivedShortHeaderPacket(logging::ShortHeader{destConnID, p.pn, p.pnLen, p.kp}, size, ecn, frames);
  };
  // Frames nobody reads are not listed: no list, and no logger, per packet.
  if (traced && !tracer_->PacketFramesUnread) log = trace;
  auto r = handleFrames(p.data, destConnID, protocol::EncryptionLevel::OneRTT, log ? &log : nullptr, rcvTime);
  if (traced && !log) trace({});
  if (!r) return r.error();
  if (auto st = receivedPacketHandler_->ReceivedPacket(p.pn, ecn, protocol::EncryptionLevel::OneRTT, rcvTime,
                                                       r->ackEliciting);
      !st.ok()) {
    return st.error();
  }
  return r->nonProbing;
}

// ---- unpacking failures ----

vantle::util::Result<bool> connection::handleUnpackError(const Error& err, receivedPacket& p, PacketType pt) {
  // Sorts failures into two outcomes: false drops or postpones this packet and lets the datagram
  // go on, while an error ends the pass and goes up to the caller.
  const auto size = static_cast<protocol::ByteCount>(p.Size());
  using vantle::util::Is;
  if (Is(err, handshake::ErrKeysDropped)) {
    dropped(pt, -1, size, PacketDropReason::KeyUnavailable);
    logger_.Debugf("Dropping {} packet ({} bytes) because we already dropped the keys.", static_cast<int>(pt), size);
    return false;
  }
  if (Is(err, handshake::ErrKeysNotYetAvailable)) {
    // Not a drop: the packet is kept back for when its keys arrive, and p is left moved from.
    tryQueueingUndecryptablePacket(std::move(p), pt);
    return false;
  }
  // Reserved bits are judged after unprotection, so a wrong value comes from the peer itself and
  // is a protocol violation (RFC 9000 §17.2).
  if (Is(err, wire::ErrInvalidReservedBits)) {
    return qerr::NewTransportError(qerr::TransportErrorCode::ProtocolViolation, err.Message());
  }
  // Bytes that fail authentication cannot be attributed to the peer, so they cost only this packet
  // and not the connection.
  if (Is(err, handshake::ErrDecryptionFailed)) {
    dropped(pt, -1, size, PacketDropReason::PayloadDecryptError);
    logger_.Debugf("Dropping {} packet ({} bytes) that could not be unpacked. Error: {}", static_cast<int>(pt), size,
                   err);
    return false;
  }
  if (err.As<headerParseError>()) {
    dropped(pt, -1, size, PacketDropReason::HeaderParseError);
    logger_.Debugf("Dropping {} packet ({} bytes) for which we couldn't unpack the header. Error: {}",
                   static_cast<int>(pt), size, err);
    return false;
  }
  return err;
}

// ---- Retry ----

bool connection::handleRetryPacket(const wire::Header& hdr, std::span<const uint8_t> data, MonoTime rcvTime) {
  const auto size = static_cast<protocol::ByteCount>(data.size());
  if (perspective_ == protocol::Perspective::Server) {
    dropped(PacketType::Retry, -1, size, PacketDropReason::UnexpectedPacket);
    logger_.Debugf("Ignoring Retry.");
    return false;
  }
  // A client accepts a Retry only before it has processed another packet from the server (RFC 9000
  // §17.2.5).
  if (receivedFirstPacket_) {
    dropped(PacketType::Retry, -1, size, PacketDropReason::UnexpectedPacket);
    logger_.Debugf("Ignoring Retry, since we already received a packet.");
    return false;
  }
  // Still the ID that the client's Initial was sent to. The integrity tag is computed over it, so
  // it must be read before the IDs change below.
  const protocol::ConnectionID destConnID = connIDManager_->Get();
  if (hdr.SrcConnectionID == destConnID) {
    dropped(PacketType::Retry, -1, size, PacketDropReason::UnexpectedPacket);
    logger_.Debugf("Ignoring Retry, since the server didn't change the Source Connection ID.");
    return false;
  }
  // Needs its own flag because a Retry does not set receivedFirstPacket_; without it a second
  // Retry would get this far.
  if (receivedRetry_) {
    logger_.Debugf("Ignoring Retry, since a Retry was already received.");
    return false;
  }
  constexpr size_t kTagLen = 16;
  // Checked before the subtraction below: data of 16 bytes or fewer has nothing in front of the
  // tag, and a shorter length would wrap.
  bool tagOK = data.size() > kTagLen;
  if (tagOK) {
    const auto tag = handshake::GetRetryIntegrityTag(data.first(data.size() - kTagLen), destConnID, hdr.Version);
    tagOK = std::equal(tag.begin(), tag.end(), data.end() - kTagLen);
  }
  if (!tagOK) {
    dropped(PacketType::Retry, -1, size, PacketDropReason::PayloadDecryptError);
    logger_.Debugf("Ignoring spoofed Retry. Integrity Tag doesn't match.");
    return false;
  }
  // State changes start only here, after every check has passed, so an ignored Retry leaves the
  // connection as it was.
  receivedRetry_ = true;
  sentPacketHandler_->ResetForRetry(rcvTime);
  handshakeDestConnID_ = hdr.SrcConnectionID;
  retrySrcConnID_ = hdr.SrcConnectionID;
  // Initial keys are derived from the destination connection ID, so the crypto side must follow
  // the new ID or the server could not read the next Initial.
  cryptoStreamHandler_->ChangeConnectionID(hdr.SrcConnectionID);
  // The next Initial has to carry the server's token back, as proof that the client receives at
  // its address.
  packer_->SetToken(hdr.Token);
  connIDManager_->ChangeInitialConnID(hdr.SrcConnectionID);
  if (logger_.Debug()) {
    logger_.Debugf("<- Received Retry:");
    wire::ExtendedHeader ext;
    static_cast<wire::Header&>(ext) = hdr;
    ext.Log(logger_);
    logger_.Debugf("Switching destination connection ID to: {}", hdr.SrcConnectionID);
  }
  if (tracer_ && tracer_->ReceivedRetry) tracer_->ReceivedRetry(hdr);
  // Nothing else may be due to trigger a send, so the Initial with the new ID and token is asked
  // for here.
  scheduleSending();
  return true;
}

// ---- Version Negotiation ----

void connection::handleVersionNegotiationPacket(const receivedPacket& p) {
  const auto size = static_cast<protocol::ByteCount>(p.Size());
  // Version Negotiation means something only to a client that has processed no packet yet and has
  // not already changed version.
  if (perspective_ == protocol::Perspective::Server || receivedFirstPacket_ || versionNegotiated_) {
    dropped(PacketType::VersionNegotiation, -1, size, PacketDropReason::UnexpectedPacket);
    return;
  }
  auto vn = wire::ParseVersionNegotiationPacket(p.data);
  if (!vn) {
    dropped(PacketType::VersionNegotiation, -1, size, PacketDropReason::HeaderParseError);
    logger_.Debugf("Error parsing Version Negotiation packet: {}", vn.error());
    return;
  }
  const auto& theirs = vn->Versions;
  // A server that lists the version in use had no reason to refuse it, so the packet is ignored
  // (RFC 9000 §6.2).
  if (std::find(theirs.begin(), theirs.end(), version_) != theirs.end()) {
    dropped(PacketType::VersionNegotiation, -1, size, PacketDropReason::UnexpectedVersion);
    return;
  }
  logger_.Infof("Received a Version Negotiation packet. Supported Versions: {}", versionList(theirs));
  if (tracer_ && tracer_->ReceivedVersionNegotiationPacket) {
    tracer_->ReceivedVersionNegotiationPacket(vn->Dest, vn->Src, theirs);
  }
  // The order of the client's own list decides. With A, B configured and B, C offered, A is passed
  // over and B is chosen.
  for (const auto& v : config_->Versions) {
    if (std::find(theirs.begin(), theirs.end(), v) == theirs.end()) continue;
    if (tracer_ && tracer_->NegotiatedVersion) tracer_->NegotiatedVersion(v, config_->Versions, theirs);
    logger_.Infof("Switching to QUIC version {}.", v);
    // The connection does not change version in place. It is destroyed with an error that carries
    // the chosen version and the next Initial packet number, so that a successor can continue the
    // numbering.
    const auto next = sentPacketHandler_->PeekPacketNumber(protocol::EncryptionLevel::Initial).first;
    destroyImpl(vantle::util::MakeError<errCloseForRecreating>(next, v));
    return;
  }
  // Reached only when no configured version is in the peer's list; the error carries both lists.
  destroyImpl(vantle::util::MakeError<qerr::VersionNegotiationError>(config_->Versions, theirs));
  logger_.Infof("No compatible QUIC version found.");
}

}  // namespace quic
