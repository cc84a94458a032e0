// packetPacker: builds the protected packets of one connection. For each packet it
// chooses the frames (ACK, at most one DATAGRAM, retransmissions, control and STREAM
// frames from the framer, CRYPTO data), writes the header, pads where needed (client
// Initials fill the datagram; every packet leaves room for a header-protection
// sample), seals, protects the header and uses the packet number. During the
// handshake it coalesces Initial, Handshake and 0-RTT/1-RTT packets into one
// datagram; it also builds ACK-only packets, PTO probes, path-MTU probes of an exact
// size, path probes of 1200 bytes (less where an amplification limit says so) and
// CONNECTION_CLOSE datagrams. A datagram carrying PATH_RESPONSE is expanded to 1200
// bytes as far as the room given allows.
//
// Packet numbers are only peeked while a packet is composed and popped once it is
// written. ACK frame pointers in the results are owned by the ACK source and stay
// valid until its next GetAckFrame call: log and register a packet before packing
// the next one.
//
// A DATAGRAM frame that can never fit its packet is dropped; it is counted
// (DroppedDatagrams) and logged at debug level, never lost without trace.
//
// Not synchronised: used on its connection's task only (the DATAGRAM queue it reads
// guards itself).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "util/result.h"
#include "quic/conn/buffer_pool.h"
#include "quic/conn/crypto_stream.h"
#include "quic/conn/datagram_queue.h"
#include "quic/conn/framer.h"
#include "quic/conn/retransmission_queue.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/header.h"

namespace quic {

// "nothing to pack": no 1-RTT packet could be filled. An ordinary outcome.
extern const vantle::util::Error& errNothingToPack;

// What the packer needs of packet-number generation (the sent-packet handler).
class packetNumberManager {
 public:
  virtual ~packetNumberManager() = default;
  virtual std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const = 0;
  virtual protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) = 0;
};

// What the packer needs of ACK generation (the received-packet handler).
class ackFrameSource {
 public:
  virtual ~ackFrameSource() = default;
  virtual wire::AckFrame* GetAckFrame(protocol::EncryptionLevel level, ackhandler::Time now, bool onlyIfQueued) = 0;
};

// Adapters for the connection's ack handlers.
class sentPacketHandlerPNManager final : public packetNumberManager {
 public:
  explicit sentPacketHandlerPNManager(ackhandler::SentPacketHandler* h) : h_(h) {}
  std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const override {
    return h_->PeekPacketNumber(level);
  }
  protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) override { return h_->PopPacketNumber(level); }

 private:
  ackhandler::SentPacketHandler* h_;
};

class receivedPacketHandlerAckSource final : public ackFrameSource {
 public:
  explicit receivedPacketHandlerAckSource(ackhandler::ReceivedPacketHandler* h) : h_(h) {}
  wire::AckFrame* GetAckFrame(protocol::EncryptionLevel level, ackhandler::Time now, bool onlyIfQueued) override {
    return h_->GetAckFrame(level, now, onlyIfQueued);
  }

 private:
  ackhandler::ReceivedPacketHandler* h_;
};

struct longHeaderPacket {
  wire::ExtendedHeader header;
  wire::AckFrame* ack = nullptr;
  std::vector<ackhandler::Frame> frames;
  std::vector<ackhandler::StreamFrame> streamFrames;
  protocol::ByteCount length = 0;  // of the protected packet

  protocol::EncryptionLevel EncryptionLevel() const;
  bool IsAckEliciting() const;
};

struct shortHeaderPacket {
  protocol::PacketNumber PacketNumber = 0;
  std::vector<ackhandler::Frame> Frames;
  std::vector<ackhandler::StreamFrame> StreamFrames;
  wire::AckFrame* Ack = nullptr;
  protocol::ByteCount Length = 0;  // of the protected packet
  bool IsPathMTUProbePacket = false;
  bool IsPathProbePacket = false;
  protocol::ConnectionID DestConnID;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseBit::Undefined;

  bool IsAckEliciting() const;
};

struct coalescedPacket {
  packetBuffer buffer;  // the whole datagram
  std::vector<longHeaderPacket> longHdrPackets;
  std::optional<shortHeaderPacket> shortHdrPacket;

  bool IsOnlyShortHeaderPacket() const { return longHdrPackets.empty() && shortHdrPacket.has_value(); }
};

struct packedShortHeaderPacket {
  shortHeaderPacket packet;
  packetBuffer buffer;
};

class packetPacker {
 public:
  // Every pointer outlives the packer. cryptoSetup serves as the sealing manager.
  packetPacker(protocol::ConnectionID srcConnID, std::function<protocol::ConnectionID()> getDestConnID,
               std::shared_ptr<cryptoStream> initialStream, std::shared_ptr<cryptoStream> handshakeStream,
               packetNumberManager* pnManager, std::shared_ptr<retransmissionQueue> retransmissionQueue,
               handshake::CryptoSetup* cryptoSetup, frameSource* framer, ackFrameSource* acks,
               datagramQueue* datagramQueue, protocol::Perspective perspective,
               utils::Logger logger = utils::DefaultLogger());

  vantle::util::Result<std::optional<coalescedPacket>> PackCoalescedPacket(bool onlyAck, protocol::ByteCount maxSize,
                                                                          ackhandler::Time now, protocol::Version v);
  vantle::util::Result<packedShortHeaderPacket> PackAckOnlyPacket(protocol::ByteCount maxSize, ackhandler::Time now,
                                                                  protocol::Version v);
  // Appends one 1-RTT packet of at most maxSize bytes behind the bytes buffer already
  // holds. fullSize: the largest packet the connection sends, when this one is held to
  // less (a later segment of a batch is no longer than the first); a DATAGRAM frame
  // that fits a packet of that size but not this one stays queued for the next.
  vantle::util::Result<shortHeaderPacket> AppendPacket(packetBuffer& buffer, protocol::ByteCount maxSize,
                                                       ackhandler::Time now, protocol::Version v,
                                                       protocol::ByteCount fullSize = 0);
  vantle::util::Result<std::optional<coalescedPacket>> MaybePackPTOProbePacket(protocol::EncryptionLevel level,
                                                                              protocol::ByteCount maxSize,
                                                                              ackhandler::Time now,
                                                                              protocol::Version v);
  // A packet of exactly size bytes around ping.
  vantle::util::Result<packedShortHeaderPacket> PackMTUProbePacket(ackhandler::Frame ping, protocol::ByteCount size,
                                                                   protocol::Version v);
  // A packet of exactly 1200 bytes around a PATH_CHALLENGE or PATH_RESPONSE, or of
  // maxSize bytes when the new path's amplification limit leaves less;
  // errNothingToPack when not even the unpadded packet fits maxSize.
  vantle::util::Result<packedShortHeaderPacket> PackPathProbePacket(const protocol::ConnectionID& destConnID,
                                                                    ackhandler::Frame frame, protocol::ByteCount maxSize,
                                                                    protocol::Version v);
  vantle::util::Result<coalescedPacket> PackConnectionClose(const qerr::TransportError& e, protocol::ByteCount maxSize,
                                                            protocol::Version v);
  vantle::util::Result<coalescedPacket> PackApplicationClose(const qerr::ApplicationError& e,
                                                             protocol::ByteCount maxSize, protocol::Version v);
  void SetToken(std::vector<uint8_t> token) { token_ = std::move(token); }

  // DATAGRAM frames dropped because they could not fit a packet.
  uint64_t DroppedDatagrams() const { return droppedDatagrams_; }

  // Hands back the empty frame lists a sent packet's record gave up (the sent-packet
  // handler swaps a pooled record's lists for the packet's), so that the next 1-RTT
  // packet of the same send turn fills them instead of allocating new ones. Lists
  // holding frames are left alone.
  void RecycleFrameLists(std::vector<ackhandler::Frame>&& frames, std::vector<ackhandler::StreamFrame>&& streamFrames);
  // At the end of a send turn: frees the kept lists unless they are small (room for
  // kKeptFrameSlots frames), so that a connection sending a packet per turn (an idle
  // link) packs without allocating while an idle one holds next to nothing.
  void ReleaseSpareFrameLists();
  static constexpr size_t kKeptFrameSlots = 4;

  struct payload {
    std::vector<ackhandler::Frame> frames;
    std::vector<ackhandler::StreamFrame> streamFrames;
    wire::AckFrame* ack = nullptr;
    protocol::ByteCount length = 0;
    bool empty() const { return frames.empty() && streamFrames.empty() && ack == nullptr; }
  };

 private:
  // An empty payload's lists become the spare ones again: a send turn that ends with
  // nothing left to pack costs the next packet no allocation.
  void recycle(payload& pl);
  wire::ExtendedHeader getLongHeader(protocol::EncryptionLevel level, protocol::Version v) const;
  bool maybeGetCryptoPacket(protocol::ByteCount maxSize, protocol::EncryptionLevel level, ackhandler::Time now,
                            bool onlyAck, bool ackAllowed, protocol::Version v, wire::ExtendedHeader& hdr,
                            payload& pl);
  // fullPayload: the payload room of the connection's largest packet (at least maxPayload).
  payload composeNextPacket(protocol::ByteCount maxPayload, protocol::ByteCount fullPayload, bool onlyAck,
                            bool ackAllowed, ackhandler::Time now, protocol::Version v);
  payload maybeGetAppDataPacket(protocol::ByteCount maxPayload, protocol::ByteCount fullPayload, bool onlyAck,
                                bool ackAllowed, ackhandler::Time now, protocol::Version v);
  vantle::util::Result<shortHeaderPacket> appendPacket(packetBuffer& buffer, bool onlyAck,
                                                       protocol::ByteCount maxSize, ackhandler::Time now,
                                                       protocol::Version v, protocol::ByteCount fullSize);
  vantle::util::Result<longHeaderPacket> appendLongHeaderPacket(packetBuffer& buffer, wire::ExtendedHeader hdr,
                                                                payload pl, protocol::ByteCount padding,
                                                                protocol::EncryptionLevel level,
                                                                handshake::LongHeaderSealer& sealer,
                                                                protocol::Version v);
  vantle::util::Result<shortHeaderPacket> appendShortHeaderPacket(
      packetBuffer& buffer, const protocol::ConnectionID& dest, protocol::PacketNumber pn,
      protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp, payload pl, protocol::ByteCount padding,
      protocol::ByteCount maxSize, handshake::ShortHeaderSealer& sealer, bool isMTUProbe, protocol::Version v);
  vantle::util::Status appendPacketPayload(const payload& pl, protocol::ByteCount paddingLen, protocol::Version v);
  template <class Sealer>
  void encryptPacket(Sealer& sealer, protocol::PacketNumber pn, size_t payloadOffset, protocol::PacketNumberLen pnLen);
  vantle::util::Status flush(packetBuffer& buffer);
  vantle::util::Result<coalescedPacket> packConnectionClose(bool application, uint64_t code, uint64_t frameType,
                                                            const std::string& reason, protocol::ByteCount maxSize,
                                                            protocol::Version v);

  protocol::ConnectionID srcConnID_;
  std::function<protocol::ConnectionID()> getDestConnID_;
  protocol::Perspective perspective_;
  handshake::CryptoSetup* cryptoSetup_;
  std::shared_ptr<cryptoStream> initialStream_, handshakeStream_;
  std::vector<uint8_t> token_;
  packetNumberManager* pnManager_;
  frameSource* framer_;
  ackFrameSource* acks_;
  datagramQueue* datagramQueue_;
  std::shared_ptr<retransmissionQueue> retransmissionQueue_;
  std::mt19937_64 rand_;
  int64_t numNonAckElicitingAcks_ = 0;
  uint64_t droppedDatagrams_ = 0;
  utils::Logger logger_;
  std::vector<uint8_t> scratch_;  // one packet while it is written and sealed
  std::vector<ackhandler::Frame> spareFrames_;
  std::vector<ackhandler::StreamFrame> spareStreamFrames_;
};

}  // namespace quic
