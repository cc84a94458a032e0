/*
 * Gathers frames into packets, encrypts them and adds them to a datagram buffer. The Pack methods
 * and AppendPacket fetch keys, peek the packet number and collect a payload whose length is summed
 * frame by frame, then hand it to appendLongHeaderPacket or appendShortHeaderPacket. These build
 * and encrypt the packet in scratch_, copy it behind what the buffer holds and only then pop the
 * number, so nothing else may take a number of that level in between. The calls share scratch_,
 * the spare frame lists and the ACK counter, and so must not overlap.
 */
#include "quic/packing/packet_packer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "quic/internal/utils/invariant.h"
#include "quic/internal/handshake/aead.h"
#include "util/random.h"

namespace quic {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

// appendPacket and PackPathProbePacket return this when they make no packet, while
// PackCoalescedPacket and MaybePackPTOProbePacket report the same with an empty optional.
const Error& errNothingToPack = Error::Sentinel("nothing to pack");

namespace {

// A datagram with no more than this much room left gets no further packet.
constexpr ByteCount kMinCoalescingRoom = 128;
constexpr ByteCount kMinRetransmissionRoom = 128;
// After this many packets in a row with nothing but an ACK, maybeGetAppDataPacket adds a PING to
// the next one.
constexpr int64_t kMaxNonAckElicitingAcks = 25;
constexpr ByteCount kMinPNAndPayload = 4;  // the sample starts 4 bytes after the packet number
constexpr ByteCount kPathProbePacketSize = 1200;

// Header protection samples the ciphertext as if the packet number had 4 bytes, so number and
// payload together must fill at least 4. A 1-byte number with a 1-byte PING needs 4 - 1 - 1 = 2
// bytes of padding; a 2-byte number with 30 bytes of payload needs none.
ByteCount samplePadding(protocol::PacketNumberLen pnLen, ByteCount payloadLen) {
  return std::max<ByteCount>(0, kMinPNAndPayload - pnLen - payloadLen);
}

// Leaves out the AEAD overhead, as longHeaderPacketLength does; callers add it. With an 8-byte
// connection ID, a 2-byte number and a lone PING the result is 1 + 8 + 2 + 1 + 1 = 13, the last
// byte being sample padding.
ByteCount shortHeaderPacketLength(const protocol::ConnectionID& dest, protocol::PacketNumberLen pnLen,
                                  const packetPacker::payload& pl) {
  return 1 + dest.Len() + pnLen + pl.length + samplePadding(pnLen, pl.length);
}

ByteCount longHeaderPacketLength(const wire::ExtendedHeader& hdr, const packetPacker::payload& pl,
                                 protocol::Version v) {
  return hdr.GetLength(v) + pl.length + samplePadding(hdr.PacketNumberLen, pl.length);
}

// Anything but ACK and CONNECTION_CLOSE obliges the peer to acknowledge; an empty list does not.
// The padding of a server's Initial packets depends on this.
bool isAckEliciting(const std::vector<ackhandler::Frame>& frames) {
  for (const auto& f : frames) {
    if (!std::holds_alternative<wire::AckFrame*>(f.Frame) && !std::holds_alternative<wire::ConnectionCloseFrame>(f.Frame))
      return true;
  }
  return false;
}

bool hasPathResponse(const std::vector<ackhandler::Frame>& frames) {
  for (const auto& f : frames) {
    if (std::holds_alternative<wire::PathResponseFrame>(f.Frame)) return true;
  }
  return false;
}

// Either state just means that nothing can be sent at this level now, so callers that go through
// several levels skip it; other errors end the packing.
bool keysUnavailable(const Error& e) {
  return vantle::util::Is(e, handshake::ErrKeysNotYetAvailable) || vantle::util::Is(e, handshake::ErrKeysDropped);
}

}  // namespace

// 1-RTT packets have a short header and no type of this kind, so a type other than these three
// ends in Fatal.
protocol::EncryptionLevel longHeaderPacket::EncryptionLevel() const {
  switch (header.Type) {
    case protocol::PacketType::Initial: return EncryptionLevel::Initial;
    case protocol::PacketType::Handshake: return EncryptionLevel::Handshake;
    case protocol::PacketType::ZeroRTT: return EncryptionLevel::ZeroRTT;
    default: Fatal("longHeaderPacket", "can't determine encryption level");
  }
}

bool longHeaderPacket::IsAckEliciting() const { return isAckEliciting(frames); }
bool shortHeaderPacket::IsAckEliciting() const { return isAckEliciting(Frames); }

packetPacker::packetPacker(protocol::ConnectionID srcConnID, std::function<protocol::ConnectionID()> getDestConnID,
                           std::shared_ptr<cryptoStream> initialStream, std::shared_ptr<cryptoStream> handshakeStream,
                           packetNumberManager* pnManager, std::shared_ptr<retransmissionQueue> retransmissionQueue,
                           handshake::CryptoSetup* cryptoSetup, frameSource* framer, ackFrameSource* acks,
                           datagramQueue* datagramQueue, protocol::Perspective perspective, utils::Logger logger)
    : srcConnID_(srcConnID),
      getDestConnID_(std::move(getDestConnID)),
      perspective_(perspective),
      cryptoSetup_(cryptoSetup),
      initialStream_(std::move(initialStream)),
      handshakeStream_(std::move(handshakeStream)),
      pnManager_(pnManager),
      framer_(framer),
      acks_(acks),
      datagramQueue_(datagramQueue),
      retransmissionQueue_(std::move(retransmissionQueue)),
      logger_(std::move(logger)) {
  // Seeds the generator with which appendPacketPayload shuffles frames; the eight bytes become one
  // 64-bit number, the first byte highest.
  uint8_t seed[8] = {};
  (void)vantle::util::RandomBytes(seed);
  uint64_t s = 0;
  for (uint8_t b : seed) s = (s << 8) | b;
  rand_.seed(s);
  // Reserved once, so that building a packet of normal size, tag included, does not make scratch_
  // grow.
  scratch_.reserve(kPacketBufferSize + 64);
}

// Only peeks the packet number, so a header whose packet is given up costs nothing. Length stays
// unset until appendLongHeaderPacket knows the padding. Callers pass no 1-RTT level.
wire::ExtendedHeader packetPacker::getLongHeader(EncryptionLevel level, protocol::Version v) const {
  wire::ExtendedHeader h;
  auto [pn, pnLen] = pnManager_->PeekPacketNumber(level);
  h.PacketNumber = pn;
  h.PacketNumberLen = pnLen;
  h.Version = v;
  h.SrcConnectionID = srcConnID_;
  h.DestConnectionID = getDestConnID_();
  switch (level) {
    case EncryptionLevel::Initial:
      h.Type = protocol::PacketType::Initial;
      // The token counts towards the header's length, so it leaves less room for CRYPTO data.
      h.Token = token_;
      break;
    case EncryptionLevel::Handshake: h.Type = protocol::PacketType::Handshake; break;
    case EncryptionLevel::ZeroRTT: h.Type = protocol::PacketType::ZeroRTT; break;
    default: break;
  }
  return h;
}

// Fills hdr and pl and returns true if there is something to send at the Initial or Handshake
// level. maxSize covers header and payload but not the AEAD overhead, which the caller has already
// taken off. On false, hdr and pl are not to be used for a packet.
bool packetPacker::maybeGetCryptoPacket(ByteCount maxSize, EncryptionLevel level, ackhandler::Time now, bool onlyAck,
                                        bool ackAllowed, protocol::Version v, wire::ExtendedHeader& hdr, payload& pl) {
  if (onlyAck) {
    if (auto* ack = acks_->GetAckFrame(level, now, true)) {
      pl.ack = ack;
      pl.length = ack->Length(v);
      hdr = getLongHeader(level, v);
      return true;
    }
    return false;
  }
  const bool initial = level == EncryptionLevel::Initial;
  auto& stream = initial ? initialStream_ : handshakeStream_;
  auto handler = initial ? retransmissionQueue_->InitialAckHandler() : retransmissionQueue_->HandshakeAckHandler();
  const bool hasRetransmission =
      initial ? retransmissionQueue_->HasInitialData() : retransmissionQueue_->HasHandshakeData();
  const bool hasData = stream && stream->HasData();
  wire::AckFrame* ack = nullptr;
  // The last argument is true when the ACK would have the packet to itself, with neither lost nor
  // new CRYPTO data waiting.
  if (ackAllowed) ack = acks_->GetAckFrame(level, now, !hasRetransmission && !hasData);
  if (!hasData && !hasRetransmission && ack == nullptr) return false;

  ByteCount remaining = maxSize;
  if (ack) {
    pl.ack = ack;
    pl.length = ack->Length(v);
    remaining -= pl.length;
  }
  hdr = getLongHeader(level, v);
  remaining -= hdr.GetLength(v);
  // Lost data goes first, and a packet that carries it takes no new CRYPTO data. The loop ends
  // when the queue returns no frame for the remaining room. The handler attached to each frame
  // gets the report of its fate.
  if (hasRetransmission) {
    for (;;) {
      wire::Frame f = initial ? retransmissionQueue_->GetInitialFrame(remaining, v)
                              : retransmissionQueue_->GetHandshakeFrame(remaining, v);
      if (std::holds_alternative<std::monostate>(f)) break;
      const ByteCount l = wire::FrameLength(f, v);
      pl.frames.push_back({std::move(f), handler});
      pl.length += l;
      remaining -= l;
    }
  } else if (hasData) {
    wire::CryptoFrame cf = stream->PopCryptoFrame(remaining);
    if (!cf.Data.empty()) {
      wire::Frame f(std::move(cf));
      pl.length += wire::FrameLength(f, v);
      pl.frames.push_back({std::move(f), handler});
    }
  }
  // Without an ACK, and with too little room for any CRYPTO data, the payload is still empty here
  // and no packet is made.
  return !pl.empty();
}

// Keeps a list's memory for composeNextPacket. The list must have been emptied by the caller,
// since the next payload is appended to it as it is, and it replaces the spare one only if its
// capacity is larger. A list that is not taken stays with the caller.
void packetPacker::RecycleFrameLists(std::vector<ackhandler::Frame>&& frames,
                                     std::vector<ackhandler::StreamFrame>&& streamFrames) {
  if (frames.empty() && frames.capacity() > spareFrames_.capacity()) spareFrames_ = std::move(frames);
  if (streamFrames.empty() && streamFrames.capacity() > spareStreamFrames_.capacity()) {
    spareStreamFrames_ = std::move(streamFrames);
  }
}

void packetPacker::recycle(payload& pl) { RecycleFrameLists(std::move(pl.frames), std::move(pl.streamFrames)); }

void packetPacker::ReleaseSpareFrameLists() {
  // Assigning a new vector gives the memory back, whereas clear() would keep the capacity.
  if (spareFrames_.capacity() > kKeptFrameSlots) spareFrames_ = std::vector<ackhandler::Frame>();
  if (spareStreamFrames_.capacity() > kKeptFrameSlots) spareStreamFrames_ = std::vector<ackhandler::StreamFrame>();
}

// Fills a 0-RTT or 1-RTT payload in a fixed order: ACK, one DATAGRAM frame, retransmissions, new
// data. maxPayload is the room in this packet, and fullPayload is what a packet of full size could
// carry. The result may be empty.
packetPacker::payload packetPacker::composeNextPacket(ByteCount maxPayload, ByteCount fullPayload, bool onlyAck,
                                                      bool ackAllowed, ackhandler::Time now, protocol::Version v) {
  payload pl;
  if (onlyAck) {
    if (auto* ack = acks_->GetAckFrame(EncryptionLevel::OneRTT, now, true)) {
      pl.ack = ack;
      pl.length = ack->Length(v);
    }
    return pl;
  }
  const bool hasData = framer_->HasData();
  const bool hasRetransmission = retransmissionQueue_->HasAppData();
  // Takes over the spare lists' memory and leaves empty ones behind; a payload that comes to
  // nothing should go back through recycle.
  pl.frames = std::exchange(spareFrames_, {});
  pl.streamFrames = std::exchange(spareStreamFrames_, {});
  if (ackAllowed) {
    if (auto* ack = acks_->GetAckFrame(EncryptionLevel::OneRTT, now, !hasRetransmission && !hasData)) {
      pl.ack = ack;
      pl.length = ack->Length(v);
    }
  }
  if (datagramQueue_) {
    if (const auto df = datagramQueue_->Peek()) {
      const ByteCount l = df->Length(v);
      // Say maxPayload is 300 and fullPayload 1200, with no ACK in the packet: a frame of 900
      // bytes stays queued for a roomier packet, while one of 1300 is dropped. If an ACK takes up
      // room, the frame stays queued in either case.
      if (l <= maxPayload - pl.length) {
        // The null handler means that a lost DATAGRAM frame is not sent again.
        pl.frames.push_back({wire::Frame(datagramQueue_->Pop()), nullptr});
        pl.length += l;
      } else if (pl.ack == nullptr && l > fullPayload) {
        // It can never fit this connection's packets: drop it, but not silently. One
        // that only misses this packet's room (a short segment of a batch, the rest
        // of a coalesced datagram) waits for the next packet.
        (void)datagramQueue_->Pop();
        ++droppedDatagrams_;
        if (logger_.Debug()) {
          logger_.Debugf("Dropping DATAGRAM frame ({} bytes) that does not fit the packet ({} bytes of room)", l,
                         maxPayload - pl.length);
        }
      }
    }
  }
  if (pl.ack && !hasData && !hasRetransmission) return pl;

  if (hasRetransmission) {
    auto handler = retransmissionQueue_->AppDataAckHandler();
    // Stops short of tiny pieces of lost data: with 1200 bytes of room and 1080 used, the 120 left
    // are below the minimum, and the rest waits for the next packet.
    while (maxPayload - pl.length >= kMinRetransmissionRoom) {
      wire::Frame f = retransmissionQueue_->GetAppDataFrame(maxPayload - pl.length, v);
      if (std::holds_alternative<std::monostate>(f)) break;
      const ByteCount l = wire::FrameLength(f, v);
      pl.frames.push_back({std::move(f), handler});
      pl.length += l;
    }
  }
  if (hasData) {
    // Marks where the framer's frames begin. Handlers are filled in from here on only, so the
    // DATAGRAM frame added above keeps its null handler.
    const size_t before = pl.frames.size();
    pl.length += framer_->Append(pl.frames, pl.streamFrames, maxPayload - pl.length, now, v);
    auto handler = retransmissionQueue_->AppDataAckHandler();
    for (size_t i = before; i < pl.frames.size(); ++i) {
      auto& f = pl.frames[i];
      if (f.Handler) continue;
      // Path validation frames are never sent again.
      if (std::holds_alternative<wire::PathChallengeFrame>(f.Frame) ||
          std::holds_alternative<wire::PathResponseFrame>(f.Frame))
        continue;
      f.Handler = handler;
    }
  }
  return pl;
}

// Adds to composeNextPacket the count of packets that hold only an ACK. A peer does not
// acknowledge such packets by themselves, so without an occasional PING a side that only receives
// would never learn which of its ACKs arrived.
packetPacker::payload packetPacker::maybeGetAppDataPacket(ByteCount maxPayload, ByteCount fullPayload, bool onlyAck,
                                                          bool ackAllowed, ackhandler::Time now, protocol::Version v) {
  payload pl = composeNextPacket(maxPayload, fullPayload, onlyAck, ackAllowed, now, v);
  if (!pl.frames.empty() || !pl.streamFrames.empty()) {
    numNonAckElicitingAcks_ = 0;
    return pl;
  }
  if (pl.ack == nullptr) return pl;
  // The first 25 ACK-only packets raise the counter from 0 to 25, and the 26th gets the PING and
  // sets it back. Any packet with other frames sets it back as well; an empty payload leaves it
  // alone.
  if (numNonAckElicitingAcks_ < kMaxNonAckElicitingAcks) {
    ++numNonAckElicitingAcks_;
    return pl;
  }
  // Make the peer acknowledge now and then, so that our ACK state can be trimmed.
  pl.frames.push_back({wire::Frame(wire::PingFrame{}), nullptr});
  pl.length += 1;
  numNonAckElicitingAcks_ = 0;
  return pl;
}

// Works in two passes. The first collects the payloads for all levels and sums their sizes, and
// the second encrypts them. They can't be merged: the padding goes into the Initial packet, which
// comes first, yet depends on the size of the packets behind it. An empty optional means that
// there was nothing to send.
Result<std::optional<coalescedPacket>> packetPacker::PackCoalescedPacket(bool onlyAck, ByteCount maxSize,
                                                                         ackhandler::Time now, protocol::Version v) {
  ByteCount size = 0;
  std::shared_ptr<handshake::LongHeaderSealer> initialSealer, handshakeSealer, zeroRTTSealer;
  handshake::ShortHeaderSealer* oneRTTSealer = nullptr;
  wire::ExtendedHeader initialHdr, handshakeHdr, zeroRTTHdr;
  payload initialPl, handshakePl, appPl, zeroRTTPl;
  protocol::ConnectionID dest;
  protocol::PacketNumber oneRTTPN = 0;
  protocol::PacketNumberLen oneRTTPNLen = 0;
  protocol::KeyPhaseBit kp = protocol::KeyPhaseBit::Undefined;

  auto is = cryptoSetup_->GetInitialSealer();
  // Initial keys exist from the start of a connection, so here only dropped keys are tolerated;
  // the later levels also accept keys that are not available yet.
  if (!is.ok() && !vantle::util::Is(is.error(), handshake::ErrKeysDropped)) return is.error();
  if (is.ok()) {
    initialSealer = *is;
    if (maybeGetCryptoPacket(maxSize - static_cast<ByteCount>(initialSealer->Overhead()), EncryptionLevel::Initial, now,
                             onlyAck, true, v, initialHdr, initialPl)) {
      size += longHeaderPacketLength(initialHdr, initialPl, v) + static_cast<ByteCount>(initialSealer->Overhead());
    }
  }
  // With maxSize 1200, another packet is begun when 1071 bytes are used but not at 1072. An
  // ACK-only datagram is complete with its first packet.
  auto roomForMore = [&] { return (onlyAck && size == 0) || (!onlyAck && size < maxSize - kMinCoalescingRoom); };
  if (roomForMore()) {
    auto hs = cryptoSetup_->GetHandshakeSealer();
    if (!hs.ok() && !keysUnavailable(hs.error())) return hs.error();
    if (hs.ok()) {
      handshakeSealer = *hs;
      // Passing size == 0 for ackAllowed lets an ACK in only if no packet precedes this one; the
      // 1-RTT packet below follows the same rule.
      if (maybeGetCryptoPacket(maxSize - size - static_cast<ByteCount>(handshakeSealer->Overhead()),
                               EncryptionLevel::Handshake, now, onlyAck, size == 0, v, handshakeHdr, handshakePl)) {
        size += longHeaderPacketLength(handshakeHdr, handshakePl, v) +
                static_cast<ByteCount>(handshakeSealer->Overhead());
      }
    }
  }
  if (roomForMore()) {
    auto s1 = cryptoSetup_->Get1RTTSealer();
    if (!s1.ok() && !keysUnavailable(s1.error())) return s1.error();
    if (s1.ok()) {
      oneRTTSealer = *s1;
      kp = oneRTTSealer->KeyPhase();
      dest = getDestConnID_();
      std::tie(oneRTTPN, oneRTTPNLen) = pnManager_->PeekPacketNumber(EncryptionLevel::OneRTT);
      const ByteCount hdrLen = 1 + dest.Len() + oneRTTPNLen;
      // The room of a 1-RTT packet alone in its datagram; full - size is what the earlier packets
      // leave of it. composeNextPacket needs both to tell a DATAGRAM frame that should wait from
      // one that can never fit.
      const ByteCount full = maxSize - hdrLen - static_cast<ByteCount>(oneRTTSealer->Overhead());
      appPl = maybeGetAppDataPacket(full - size, full, onlyAck, size == 0, now, v);
      if (!appPl.empty()) {
        size += shortHeaderPacketLength(dest, oneRTTPNLen, appPl) + static_cast<ByteCount>(oneRTTSealer->Overhead());
      }
    } else if (perspective_ == protocol::Perspective::Client && !onlyAck) {
      // A client falls back to 0-RTT while it has no 1-RTT keys. 0-RTT packets can't carry ACK
      // frames, so this is skipped for onlyAck, and ackAllowed is false below.
      auto s0 = cryptoSetup_->Get0RTTSealer();
      if (!s0.ok() && !keysUnavailable(s0.error())) return s0.error();
      if (s0.ok()) {
        zeroRTTSealer = *s0;
        zeroRTTHdr = getLongHeader(EncryptionLevel::ZeroRTT, v);
        const ByteCount full =
            maxSize - zeroRTTHdr.GetLength(v) - static_cast<ByteCount>(zeroRTTSealer->Overhead());
        zeroRTTPl = maybeGetAppDataPacket(full - size, full, false, false, now, v);
        if (!zeroRTTPl.empty()) {
          size += longHeaderPacketLength(zeroRTTHdr, zeroRTTPl, v) + static_cast<ByteCount>(zeroRTTSealer->Overhead());
        }
      }
    }
  }
  if (initialPl.empty() && handshakePl.empty() && appPl.empty() && zeroRTTPl.empty()) {
    recycle(appPl);
    return std::optional<coalescedPacket>{};
  }

  coalescedPacket packet;
  // The buffer is taken only now that a packet is certain.
  packet.buffer = getPacketBuffer();
  packet.longHdrPackets.reserve(3);
  if (!initialPl.empty()) {
    // Fills the datagram up to maxSize, as QUIC demands a minimum size for datagrams with an
    // Initial packet, except for a server's that elicit no ACK. With maxSize 1200, an Initial of
    // 300 bytes and a Handshake packet of 500, size is 800 and the Initial gets 400 bytes of
    // padding.
    const ByteCount padding = perspective_ == protocol::Perspective::Server && !isAckEliciting(initialPl.frames)
                                  ? 0
                                  : std::max<ByteCount>(0, maxSize - size);
    VTRY_ASSIGN(auto p, appendLongHeaderPacket(packet.buffer, initialHdr, std::move(initialPl), padding,
                                               EncryptionLevel::Initial, *initialSealer, v));
    packet.longHdrPackets.push_back(std::move(p));
  }
  if (!handshakePl.empty()) {
    VTRY_ASSIGN(auto p, appendLongHeaderPacket(packet.buffer, handshakeHdr, std::move(handshakePl), 0,
                                               EncryptionLevel::Handshake, *handshakeSealer, v));
    packet.longHdrPackets.push_back(std::move(p));
  }
  if (!zeroRTTPl.empty()) {
    VTRY_ASSIGN(auto p, appendLongHeaderPacket(packet.buffer, zeroRTTHdr, std::move(zeroRTTPl), 0,
                                               EncryptionLevel::ZeroRTT, *zeroRTTSealer, v));
    packet.longHdrPackets.push_back(std::move(p));
  } else if (!appPl.empty()) {
    // The room from where this packet starts in the datagram.
    const ByteCount room = maxSize - size + shortHeaderPacketLength(dest, oneRTTPNLen, appPl) +
                           static_cast<ByteCount>(oneRTTSealer->Overhead());
    // size already includes this packet, so its length is added back for the room: with maxSize
    // 1200, 400 bytes of earlier packets and 300 for this one, room is 1200 - 700 + 300 = 800. It
    // must be computed before appPl is moved away. The short header packet comes last because it
    // has no length field and runs to the end of the datagram.
    VTRY_ASSIGN(auto p, appendShortHeaderPacket(packet.buffer, dest, oneRTTPN, oneRTTPNLen, kp, std::move(appPl), 0,
                                                room, *oneRTTSealer, false, v));
    packet.shortHdrPacket = std::move(p);
  }
  return std::optional<coalescedPacket>(std::move(packet));
}

// Fails with errNothingToPack if no ACK is due. Despite onlyAck the packet may also hold the PING
// that maybeGetAppDataPacket adds now and then.
Result<packedShortHeaderPacket> packetPacker::PackAckOnlyPacket(ByteCount maxSize, ackhandler::Time now,
                                                                protocol::Version v) {
  packedShortHeaderPacket out;
  out.buffer = getPacketBuffer();
  VTRY_ASSIGN(out.packet, appendPacket(out.buffer, true, maxSize, now, v, maxSize));
  return out;
}

// Adds one 1-RTT packet behind whatever the buffer already holds. maxSize limits this packet
// alone, not the whole buffer, and a fullSize below maxSize is raised to it.
Result<shortHeaderPacket> packetPacker::AppendPacket(packetBuffer& buffer, ByteCount maxSize, ackhandler::Time now,
                                                     protocol::Version v, ByteCount fullSize) {
  return appendPacket(buffer, false, maxSize, now, v, std::max(fullSize, maxSize));
}

Result<shortHeaderPacket> packetPacker::appendPacket(packetBuffer& buffer, bool onlyAck, ByteCount maxSize,
                                                     ackhandler::Time now, protocol::Version v, ByteCount fullSize) {
  // Fetched before any frame leaves its queue, so that an error over missing keys loses no data.
  VTRY_ASSIGN(auto* sealer, cryptoSetup_->Get1RTTSealer());
  auto [pn, pnLen] = pnManager_->PeekPacketNumber(EncryptionLevel::OneRTT);
  const auto dest = getDestConnID_();
  const ByteCount hdrLen = 1 + dest.Len() + pnLen;
  const ByteCount overhead = hdrLen + static_cast<ByteCount>(sealer->Overhead());
  payload pl = maybeGetAppDataPacket(maxSize - overhead, std::max(fullSize, maxSize) - overhead, onlyAck, true, now, v);
  if (pl.empty()) {
    recycle(pl);
    return errNothingToPack;
  }
  return appendShortHeaderPacket(buffer, dest, pn, pnLen, sealer->KeyPhase(), std::move(pl), 0, maxSize, *sealer,
                                 false, v);
}

// Packs whatever waits at the one level given, with an ACK if there is one. An empty optional
// means that nothing was waiting; no PING is made up for it here. 0-RTT is not a valid level and
// ends in Fatal.
Result<std::optional<coalescedPacket>> packetPacker::MaybePackPTOProbePacket(EncryptionLevel level, ByteCount maxSize,
                                                                             ackhandler::Time now,
                                                                             protocol::Version v) {
  if (level == EncryptionLevel::OneRTT) {
    VTRY_ASSIGN(auto* sealer, cryptoSetup_->Get1RTTSealer());
    const auto kp = sealer->KeyPhase();
    const auto dest = getDestConnID_();
    auto [pn, pnLen] = pnManager_->PeekPacketNumber(EncryptionLevel::OneRTT);
    // The packet has the datagram to itself, so the room left and the full room are the same
    // value.
    const ByteCount room = maxSize - static_cast<ByteCount>(sealer->Overhead()) - pnLen - dest.Len() - 1;
    payload pl = maybeGetAppDataPacket(room, room, false, true, now, v);
    if (pl.empty()) {
      recycle(pl);
      return std::optional<coalescedPacket>{};
    }
    coalescedPacket packet;
    packet.buffer = getPacketBuffer();
    VTRY_ASSIGN(auto p, appendShortHeaderPacket(packet.buffer, dest, pn, pnLen, kp, std::move(pl), 0, maxSize, *sealer,
                                                false, v));
    packet.shortHdrPacket = std::move(p);
    return std::optional<coalescedPacket>(std::move(packet));
  }
  if (level != EncryptionLevel::Initial && level != EncryptionLevel::Handshake) Fatal("packetPacker", "unknown encryption level");
  auto s = level == EncryptionLevel::Initial ? cryptoSetup_->GetInitialSealer() : cryptoSetup_->GetHandshakeSealer();
  // Unlike in PackCoalescedPacket, unavailable or dropped keys are an error here, as no other
  // level can take over.
  if (!s.ok()) return s.error();
  auto sealer = *s;
  wire::ExtendedHeader hdr;
  payload pl;
  if (!maybeGetCryptoPacket(maxSize - static_cast<ByteCount>(sealer->Overhead()), level, now, false, true, v, hdr, pl)) {
    return std::optional<coalescedPacket>{};
  }
  ByteCount padding = 0;
  // The same rule as for coalesced datagrams, but with no packets behind this one its own length
  // is all there is to subtract.
  if (level == EncryptionLevel::Initial &&
      !(perspective_ == protocol::Perspective::Server && !isAckEliciting(pl.frames))) {
    padding = std::max<ByteCount>(
        0, maxSize - longHeaderPacketLength(hdr, pl, v) - static_cast<ByteCount>(sealer->Overhead()));
  }
  coalescedPacket packet;
  packet.buffer = getPacketBuffer();
  VTRY_ASSIGN(auto p, appendLongHeaderPacket(packet.buffer, std::move(hdr), std::move(pl), padding, level, *sealer, v));
  packet.longHdrPackets.push_back(std::move(p));
  return std::optional<coalescedPacket>(std::move(packet));
}

// Pads the packet to exactly size bytes, since the probe shows nothing about that size otherwise.
// The caller picks a size large enough for header, PING and tag.
Result<packedShortHeaderPacket> packetPacker::PackMTUProbePacket(ackhandler::Frame ping, ByteCount size,
                                                                 protocol::Version v) {
  payload pl;
  pl.length = wire::FrameLength(ping.Frame, v);
  pl.frames.push_back(std::move(ping));
  packedShortHeaderPacket out;
  out.buffer = getPacketBuffer();
  VTRY_ASSIGN(auto* sealer, cryptoSetup_->Get1RTTSealer());
  const auto dest = getDestConnID_();
  auto [pn, pnLen] = pnManager_->PeekPacketNumber(EncryptionLevel::OneRTT);
  // For size 1366, with an 8-byte connection ID, a 2-byte number and a 16-byte tag, this is 1366 -
  // 13 - 16 = 1337. The 13 includes one byte of sample padding, which appendShortHeaderPacket adds
  // again by itself, so the packet comes out at 1366.
  const ByteCount padding =
      size - shortHeaderPacketLength(dest, pnLen, pl) - static_cast<ByteCount>(sealer->Overhead());
  VTRY_ASSIGN(out.packet, appendShortHeaderPacket(out.buffer, dest, pn, pnLen, sealer->KeyPhase(), std::move(pl),
                                                  padding, size, *sealer, true, v));
  return out;
}

// Takes the connection ID from the caller instead of getDestConnID_, because the packet goes to a
// path other than the current one. It is padded to 1200 bytes, or to maxSize if that is smaller.
Result<packedShortHeaderPacket> packetPacker::PackPathProbePacket(const protocol::ConnectionID& destConnID,
                                                                  ackhandler::Frame frame, ByteCount maxSize,
                                                                  protocol::Version v) {
  auto [pn, pnLen] = pnManager_->PeekPacketNumber(EncryptionLevel::OneRTT);
  VTRY_ASSIGN(auto* sealer, cryptoSetup_->Get1RTTSealer());
  payload pl;
  pl.length = wire::FrameLength(frame.Frame, v);
  pl.frames.push_back(std::move(frame));
  const ByteCount size = std::min(maxSize, kPathProbePacketSize);
  const ByteCount unpadded = shortHeaderPacketLength(destConnID, pnLen, pl) + static_cast<ByteCount>(sealer->Overhead());
  // Checked before a buffer is taken or a packet number used up. The frame was moved in and is not
  // handed back.
  if (unpadded > size) return errNothingToPack;
  packedShortHeaderPacket out;
  out.buffer = getPacketBuffer();
  VTRY_ASSIGN(out.packet, appendShortHeaderPacket(out.buffer, destConnID, pn, pnLen, sealer->KeyPhase(), std::move(pl),
                                                  size - unpadded, size, *sealer, false, v));
  out.packet.IsPathProbePacket = true;
  return out;
}

Result<coalescedPacket> packetPacker::PackConnectionClose(const qerr::TransportError& e, ByteCount maxSize,
                                                          protocol::Version v) {
  // A crypto error's reason could reveal details of the TLS state.
  std::string reason = qerr::IsCryptoError(e.ErrorCode) ? std::string() : e.ErrorMessage;
  return packConnectionClose(false, static_cast<uint64_t>(e.ErrorCode), e.FrameType, reason, maxSize, v);
}

Result<coalescedPacket> packetPacker::PackApplicationClose(const qerr::ApplicationError& e, ByteCount maxSize,
                                                           protocol::Version v) {
  // An application close has no frame type to report, hence the 0.
  return packConnectionClose(true, static_cast<uint64_t>(e.ErrorCode), 0, e.ErrorMessage, maxSize, v);
}

// Puts a close into one packet for each level that has keys, since the sender may not know which
// keys the peer can already use. As in PackCoalescedPacket, sizes are summed first and the packets
// encrypted afterwards.
Result<coalescedPacket> packetPacker::packConnectionClose(bool application, uint64_t code, uint64_t frameType,
                                                          const std::string& reason, ByteCount maxSize,
                                                          protocol::Version v) {
  struct levelPacket {
    EncryptionLevel level;
    std::shared_ptr<handshake::LongHeaderSealer> longSealer;
    handshake::ShortHeaderSealer* shortSealer = nullptr;
    wire::ExtendedHeader hdr;
    payload pl;
    protocol::ConnectionID dest;
    protocol::PacketNumber pn = 0;
    protocol::PacketNumberLen pnLen = 0;
    protocol::KeyPhaseBit kp = protocol::KeyPhaseBit::Undefined;
  };
  std::vector<levelPacket> levels;
  ByteCount size = 0;
  size_t numLong = 0;
  // The order is that of the packets in the datagram; 1-RTT must stay last, as its short header
  // has no length. A server never sends 0-RTT packets.
  for (EncryptionLevel level :
       {EncryptionLevel::Initial, EncryptionLevel::Handshake, EncryptionLevel::ZeroRTT, EncryptionLevel::OneRTT}) {
    if (perspective_ == protocol::Perspective::Server && level == EncryptionLevel::ZeroRTT) continue;
    wire::ConnectionCloseFrame ccf{application, code, frameType, reason};
    if (application && (level == EncryptionLevel::Initial || level == EncryptionLevel::Handshake)) {
      // Application details must not leak before the peer is authenticated.
      ccf = wire::ConnectionCloseFrame{false, static_cast<uint64_t>(qerr::TransportErrorCode::ApplicationError),
                                       frameType, ""};
    }
    levelPacket lp;
    lp.level = level;
    // Measured before the next line moves ccf away, and after a possible replacement above, whose
    // length differs.
    lp.pl.length = wire::FrameLength(wire::Frame(ccf), v);
    lp.pl.frames.push_back({wire::Frame(std::move(ccf)), nullptr});
    if (level == EncryptionLevel::OneRTT) {
      auto s = cryptoSetup_->Get1RTTSealer();
      if (!s.ok()) {
        if (keysUnavailable(s.error())) continue;
        return s.error();
      }
      lp.shortSealer = *s;
      lp.dest = getDestConnID_();
      std::tie(lp.pn, lp.pnLen) = pnManager_->PeekPacketNumber(EncryptionLevel::OneRTT);
      lp.kp = lp.shortSealer->KeyPhase();
      size += shortHeaderPacketLength(lp.dest, lp.pnLen, lp.pl) + static_cast<ByteCount>(lp.shortSealer->Overhead());
    } else {
      auto s = level == EncryptionLevel::Initial     ? cryptoSetup_->GetInitialSealer()
               : level == EncryptionLevel::Handshake ? cryptoSetup_->GetHandshakeSealer()
                                                     : cryptoSetup_->Get0RTTSealer();
      if (!s.ok()) {
        if (keysUnavailable(s.error())) continue;
        return s.error();
      }
      lp.longSealer = *s;
      lp.hdr = getLongHeader(level, v);
      size += longHeaderPacketLength(lp.hdr, lp.pl, v) + static_cast<ByteCount>(lp.longSealer->Overhead());
      ++numLong;
    }
    levels.push_back(std::move(lp));
  }
  coalescedPacket packet;
  packet.buffer = getPacketBuffer();
  packet.longHdrPackets.reserve(numLong);
  // Levels without keys were left out above; if none had any, the loop does nothing and the result
  // holds no packets, without an error.
  for (auto& lp : levels) {
    if (lp.level == EncryptionLevel::OneRTT) {
      VTRY_ASSIGN(auto p, appendShortHeaderPacket(packet.buffer, lp.dest, lp.pn, lp.pnLen, lp.kp, std::move(lp.pl), 0,
                                                  maxSize, *lp.shortSealer, false, v));
      packet.shortHdrPacket = std::move(p);
      continue;
    }
    ByteCount padding = 0;
    // CONNECTION_CLOSE elicits no ACK, so in effect a client's Initial is padded here and a
    // server's is not.
    if (lp.level == EncryptionLevel::Initial &&
        !(perspective_ == protocol::Perspective::Server && !isAckEliciting(lp.pl.frames))) {
      padding = std::max<ByteCount>(0, maxSize - size);
    }
    VTRY_ASSIGN(auto p, appendLongHeaderPacket(packet.buffer, std::move(lp.hdr), std::move(lp.pl), padding, lp.level,
                                               *lp.longSealer, v));
    packet.longHdrPackets.push_back(std::move(p));
  }
  return packet;
}

// Appends the plaintext payload to scratch_, behind the header already there. The order is ACK,
// padding, shuffled frames, stream frames. Stream frames must end the packet, because a STREAM
// frame without a length field extends to the packet's end and would swallow anything after it.
Status packetPacker::appendPacketPayload(const payload& pl, ByteCount paddingLen, protocol::Version v) {
  const size_t start = scratch_.size();
  if (pl.ack) VTRY(wire::AppendFrame(scratch_, wire::Frame(pl.ack), v));
  // A zero byte is a complete PADDING frame, so extending with zeros is enough.
  if (paddingLen > 0) scratch_.resize(scratch_.size() + static_cast<size_t>(paddingLen), 0);
  if (pl.frames.size() > 1) {
    // Vary the position of frames, a DATAGRAM frame among them, from packet to packet.
    auto& frames = const_cast<std::vector<ackhandler::Frame>&>(pl.frames);
    // Shuffles the caller's own list through the cast, so the frames later reported for this
    // packet are in the order sent. The payloads passed in are not const objects, which makes the
    // cast valid.
    std::shuffle(frames.begin(), frames.end(), rand_);
  }
  for (const auto& f : pl.frames) VTRY(wire::AppendFrame(scratch_, f.Frame, v));
  for (const auto& sf : pl.streamFrames) VTRY(sf.Frame->Append(scratch_, v));
  // Compares what was written, without padding, to the length counted while collecting. The
  // padding and a long header's Length field were derived from that count, so a mismatch would
  // mean a malformed packet.
  const auto written = static_cast<ByteCount>(scratch_.size() - start) - paddingLen;
  if (written != pl.length) {
    return Error::New(
        fmt::format("PacketPacker BUG: payload size inconsistent (expected {}, got {} bytes)", pl.length, written));
  }
  return {};
}

// Encrypts scratch_ in place: first the payload, with the whole header as associated data, then
// the header. The order is fixed, because header protection takes its sample from the finished
// ciphertext, while Seal must see the header unprotected.
template <class Sealer>
void packetPacker::encryptPacket(Sealer& sealer, protocol::PacketNumber pn, size_t payloadOffset,
                                 protocol::PacketNumberLen pnLen) {
  const size_t plainLen = scratch_.size() - payloadOffset;
  scratch_.resize(scratch_.size() + sealer.Overhead());
  // Created after the resize, which may move the memory.
  std::span<uint8_t> b(scratch_);
  sealer.Seal(b.subspan(payloadOffset), b.subspan(payloadOffset, plainLen), pn, b.first(payloadOffset));
  const size_t pnOffset = payloadOffset - pnLen;
  // With an 8-byte connection ID and a 2-byte number, pnOffset is 9 and the 16-byte sample starts
  // at 13. A lone PING with its byte of padding and a 16-byte tag ends at offset 28, the sample's
  // last byte, so samplePadding leaves just enough.
  sealer.EncryptHeader(b.subspan(pnOffset + 4, handshake::kHeaderProtectionSampleLen), &b[0], b.subspan(pnOffset, pnLen));
}

// Appends the finished packet to the datagram. Until this point the buffer is untouched, so a
// packet that fails earlier leaves those before it intact.
Status packetPacker::flush(packetBuffer& buffer) {
  const size_t at = buffer.Len();
  if (!buffer.SetLen(at + scratch_.size())) {
    return Error::New(fmt::format("PacketPacker BUG: packet buffer too small ({} bytes, need {})", buffer.Cap(),
                                  at + scratch_.size()));
  }
  std::memcpy(buffer.Data() + at, scratch_.data(), scratch_.size());
  return {};
}

Result<longHeaderPacket> packetPacker::appendLongHeaderPacket(packetBuffer& buffer, wire::ExtendedHeader hdr,
                                                              payload pl, ByteCount padding, EncryptionLevel level,
                                                              handshake::LongHeaderSealer& sealer,
                                                              protocol::Version v) {
  const ByteCount paddingLen = padding + samplePadding(hdr.PacketNumberLen, pl.length);
  // The Length field counts everything after itself: a 2-byte number, 300 bytes of payload and a
  // 16-byte tag give 318. It must be set before the header is written.
  hdr.Length = hdr.PacketNumberLen + static_cast<ByteCount>(sealer.Overhead()) + pl.length + paddingLen;
  scratch_.clear();
  VTRY(hdr.Append(scratch_, v));
  const size_t payloadOffset = scratch_.size();
  VTRY(appendPacketPayload(pl, paddingLen, v));
  encryptPacket(sealer, hdr.PacketNumber, payloadOffset, hdr.PacketNumberLen);
  VTRY(flush(buffer));
  // Popped only once the packet is in the buffer, so a failure before this uses up no number. The
  // number goes into the AEAD nonce and must not be used twice with one key; a mismatch means that
  // another packet took a number since the peek.
  const auto pn = pnManager_->PopPacketNumber(level);
  if (pn != hdr.PacketNumber) {
    return Error::New(fmt::format(
        "packetPacker BUG: Peeked and Popped packet numbers do not match: expected {}, got {}", pn, hdr.PacketNumber));
  }
  longHeaderPacket p;
  p.length = static_cast<ByteCount>(scratch_.size());
  p.header = std::move(hdr);
  p.ack = pl.ack;
  p.frames = std::move(pl.frames);
  p.streamFrames = std::move(pl.streamFrames);
  return p;
}

// Unlike a long header packet this one is held to maxSize, counted from where it starts in the
// datagram. padding is the caller's wish and comes on top of the sample padding.
Result<shortHeaderPacket> packetPacker::appendShortHeaderPacket(
    packetBuffer& buffer, const protocol::ConnectionID& dest, protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
    protocol::KeyPhaseBit kp, payload pl, ByteCount padding, ByteCount maxSize, handshake::ShortHeaderSealer& sealer,
    bool isMTUProbe, protocol::Version v) {
  if (hasPathResponse(pl.frames)) {
    // The datagram answering a PATH_CHALLENGE is expanded to 1200 bytes, so that the
    // path is shown to carry that much both ways (RFC 9000 section 8.2.2), but no
    // further than the room allows: that is also where the amplification limit ends.
    const auto before = static_cast<ByteCount>(buffer.Len());  // earlier packets of the datagram
    // Earlier packets count towards the 1200 bytes: with 500 before it, this packet is brought to
    // 700 if maxSize allows, and from 1200 on the target is 0. Padding asked for by the caller is
    // part of unpadded, so a path probe that is already full gets no more.
    const ByteCount target = std::min(maxSize, kPathProbePacketSize - std::min(kPathProbePacketSize, before));
    const ByteCount unpadded =
        shortHeaderPacketLength(dest, pnLen, pl) + static_cast<ByteCount>(sealer.Overhead()) + padding;
    padding += std::max<ByteCount>(0, target - unpadded);
  }
  const ByteCount paddingLen = padding + samplePadding(pnLen, pl.length);
  scratch_.clear();
  VTRY(wire::AppendShortHeader(scratch_, dest, pn, pnLen, kp));
  const size_t payloadOffset = scratch_.size();
  VTRY(appendPacketPayload(pl, paddingLen, v));
  // Checked before encryption, so an oversized packet neither reaches the buffer nor uses up its
  // number. An MTU probe is exempt, as its size is chosen by the caller.
  if (!isMTUProbe) {
    const auto size = static_cast<ByteCount>(scratch_.size() + sealer.Overhead());
    if (size > maxSize) {
      return Error::New(fmt::format("PacketPacker BUG: packet too large ({} bytes, allowed {} bytes)", size, maxSize));
    }
  }
  encryptPacket(sealer, pn, payloadOffset, pnLen);
  VTRY(flush(buffer));
  const auto popped = pnManager_->PopPacketNumber(EncryptionLevel::OneRTT);
  if (popped != pn) {
    return Error::New(fmt::format(
        "packetPacker BUG: Peeked and Popped packet numbers do not match: expected {}, got {}", pn, popped));
  }
  shortHeaderPacket p;
  p.PacketNumber = pn;
  p.PacketNumberLen = pnLen;
  p.KeyPhase = kp;
  p.Ack = pl.ack;
  p.Frames = std::move(pl.frames);
  p.StreamFrames = std::move(pl.streamFrames);
  // The length of this packet alone, tag included, not that of the datagram.
  p.Length = static_cast<ByteCount>(scratch_.size());
  p.DestConnID = dest;
  p.IsPathMTUProbePacket = isMTUProbe;
  return p;
}

}  // namespace quic
