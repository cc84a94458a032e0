// packetBuffer: the pooled buffer every received and sent datagram lives in.
//
// A packetBuffer is a reference-counted handle on one 1452-byte buffer of the
// process-wide pool (util's BufferPool, class 1452). Copying the handle is
// what "one more packet uses the buffer" means: the coalesced packets of one
// datagram each hold a copy. When the last handle goes (destroyed or Reset), the
// buffer returns to the pool, or is freed when the pool already keeps its maximum
// of idle buffers, so memory taken by a burst is given back once it has passed.
// Nothing has to be released by hand, and no path can leak a buffer or free it twice.
//
// Thread safety: getPacketBuffer and dropping handles are safe from any thread. The
// bytes of one buffer are used by one task at a time (the one that holds the packet).
#pragma once

#include <cstddef>

#include "util/buffer_pool.h"
#include "quic/internal/protocol/params.h"

namespace quic {

using packetBuffer = vantle::util::Buffer;

inline constexpr std::size_t kPacketBufferSize = static_cast<std::size_t>(protocol::kMaxPacketBufferSize);

// The pool packet buffers come from (util's process-wide pool).
vantle::util::BufferPool& standardPacketBufferPool();

// A buffer with capacity 1452, length 0 (contents not cleared), one handle.
packetBuffer getPacketBuffer();

}  // namespace quic
