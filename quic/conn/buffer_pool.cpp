/*
 * Serves every packet buffer request from the process-wide pool and treats an empty or wrongly
 * sized buffer as fatal.
 */
#include "quic/conn/buffer_pool.h"

#include "quic/internal/utils/invariant.h"

namespace quic {

vantle::util::BufferPool& standardPacketBufferPool() { return vantle::util::DefaultBufferPool(); }

packetBuffer getPacketBuffer() {
  packetBuffer b = standardPacketBufferPool().Get(kPacketBufferSize);
  if (!b || b.Cap() != kPacketBufferSize) Fatal("getPacketBuffer", "pool returned a buffer of the wrong size");
  return b;
}

}  // namespace quic
