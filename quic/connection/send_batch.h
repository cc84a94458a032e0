// The send turn with segmentation offload: consecutive 1-RTT packets of one size packed
// into one buffer that the kernel cuts into datagrams (UDP_SEGMENT), so a burst costs
// one system call instead of one per datagram.
//
// A batch holds at most kMaxBatchSegments packets and kMaxBatchBytes bytes (the largest
// UDP payload); its first packet fixes the segment size, later ones are packed to at
// most that size. A shorter packet is the batch's last; a change of the ECN mark starts
// a new one, and so does what does not fit the segment size (the packer keeps a DATAGRAM
// frame that a full packet could hold queued, never drops it for a short batch). The turn ends, with the batch so far written, when the pacer or the
// congestion controller stops it (the send mode, read after every packet, so both count
// each packet), when received datagrams wait to be handled, when the send queue is full
// or when there is nothing more to pack. A batch of one packet is sent as a datagram of
// its own (segment size 0).
#pragma once

#include <cstddef>

#include "util/result.h"
#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/sys/send_conn.h"

namespace quic {

inline constexpr size_t kMaxBatchSegments = 64;
inline constexpr size_t kMaxBatchBytes = 65507;

// What the turn asks of its connection.
class batchPacker {
 public:
  virtual ~batchPacker() = default;
  // The ECN mark of the next 1-RTT packet.
  virtual protocol::ECN NextECN() = 0;
  virtual protocol::ByteCount MaxPacketSize() = 0;
  // Appends one 1-RTT packet of at most maxSize bytes to buf, logged and registered with
  // loss recovery: its size, or errNothingToPack.
  virtual vantle::util::Result<protocol::ByteCount> AppendPacket(packetBuffer& buf, protocol::ByteCount maxSize,
                                                                 protocol::ECN ecn) = 0;
  virtual ackhandler::SendMode Mode() = 0;
  virtual bool ReceivedPacketsWaiting() = 0;
  // More than acknowledgements may be packed (a hint): a batch is worth a large buffer.
  virtual bool HasMoreToSend() = 0;
};

enum class sendTurnEnd { NothingToSend, QueueFull, PacingLimited, OtherMode, ReceivedPackets };

vantle::util::Result<sendTurnEnd> sendBatchedTurn(batchPacker& p, sender& q);

}  // namespace quic
