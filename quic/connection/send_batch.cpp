#include "quic/connection/send_batch.h"

#include <algorithm>
#include <optional>

#include "quic/packing/packet_packer.h"

namespace quic {

using ackhandler::SendMode;

vantle::util::Result<sendTurnEnd> sendBatchedTurn(batchPacker& p, sender& q) {
  for (;;) {
    // A small buffer when only an acknowledgement is likely: the large class is for bursts.
    packetBuffer buf = standardPacketBufferPool().Get(p.HasMoreToSend() ? kMaxBatchBytes : kPacketBufferSize);
    const size_t room = std::min(buf.Cap(), kMaxBatchBytes);
    const protocol::ECN ecn = p.NextECN();
    protocol::ByteCount segSize = 0;
    size_t segs = 0;
    std::optional<sendTurnEnd> end;
    for (;;) {
      auto n = p.AppendPacket(buf, segs == 0 ? p.MaxPacketSize() : segSize, ecn);
      if (!n) {
        if (!vantle::util::Is(n.error(), errNothingToPack)) return n.error();
        // What is left may only miss this batch's segment size (a DATAGRAM frame
        // longer than a short first packet): a new batch has a full packet's room.
        if (segs == 0 || !p.HasMoreToSend()) end = sendTurnEnd::NothingToSend;
        break;
      }
      if (segs++ == 0) segSize = *n;
      const SendMode mode = p.Mode();
      if (mode == SendMode::SendPacingLimited) {
        end = sendTurnEnd::PacingLimited;
        break;
      }
      if (mode != SendMode::SendAny) {
        end = sendTurnEnd::OtherMode;
        break;
      }
      if (p.ReceivedPacketsWaiting()) {
        end = sendTurnEnd::ReceivedPackets;
        break;
      }
      if (*n < segSize || segs == kMaxBatchSegments || buf.Len() + segSize > room) break;
      if (p.NextECN() != ecn) break;
    }
    if (segs > 0) q.Send(std::move(buf), segs > 1 ? static_cast<uint16_t>(segSize) : 0, ecn);
    if (end) return *end;
    if (q.WouldBlock()) return sendTurnEnd::QueueFull;
  }
}

}  // namespace quic
