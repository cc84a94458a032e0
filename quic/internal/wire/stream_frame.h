// The STREAM frame (RFC 9000 section 19.8, types 0x08 to 0x0f) and its record pool.
//
// StreamFrame records live on the heap and are held by StreamFramePtr, which returns a
// record to the process-wide pool when its buffer is a pool buffer (FromPool) and
// frees it otherwise, so a frame is owned by exactly one user at a time and released
// exactly once. Pool buffers have a capacity of exactly kMaxPacketBufferSize (1452)
// bytes; nothing ever writes past a buffer's capacity (a remainder that would not fit
// gets a buffer of its own). The pool is safe for concurrent use from any thread;
// a record is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "util/result.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic::wire {

class StreamFrame;

// Releases a record: back to the pool when FromPool, else deleted. A pooled record
// whose buffer capacity is not 1452 is an invariant violation and aborts
// ("wire.PutStreamFrame called with packet of wrong size!").
struct StreamFrameReleaser {
  void operator()(StreamFrame* f) const;
};
using StreamFramePtr = std::unique_ptr<StreamFrame, StreamFrameReleaser>;

class StreamFrame {
 public:
  protocol::StreamID StreamID = 0;
  protocol::ByteCount Offset = 0;
  // The data. For a pooled record the capacity is 1452 and stays so as long as the
  // size stays within it.
  std::vector<uint8_t> Data;
  bool Fin = false;
  // An explicit length field; without it the data runs to the end of the packet.
  bool DataLenPresent = false;

  bool FromPool() const { return fromPool_; }
  protocol::ByteCount DataLen() const { return static_cast<protocol::ByteCount>(Data.size()); }

  // Fails with "StreamFrame: attempting to write empty frame without FIN".
  vantle::util::Status Append(std::vector<uint8_t>& b, protocol::Version v) const;
  protocol::ByteCount Length(protocol::Version v) const;
  // The largest data length for which the frame fits maxSize; 0 when not one byte does.
  protocol::ByteCount MaxDataLen(protocol::ByteCount maxSize, protocol::Version v) const;
  // When the frame does not fit maxSize: a new pooled frame with the first
  // MaxDataLen bytes (same stream, offset and DataLenPresent, no FIN), to be sent now;
  // this frame keeps the rest at the advanced offset and its FIN. Returns (new frame
  // or none, whether a split was needed).
  std::pair<StreamFramePtr, bool> MaybeSplitOffFrame(protocol::ByteCount maxSize, protocol::Version v);

  // Field equality (the pool mark is not compared).
  friend bool operator==(const StreamFrame& a, const StreamFrame& b) {
    return a.StreamID == b.StreamID && a.Offset == b.Offset && a.Data == b.Data && a.Fin == b.Fin &&
           a.DataLenPresent == b.DataLenPresent;
  }

 private:
  friend struct StreamFrameReleaser;
  friend StreamFramePtr GetStreamFrame();
  friend vantle::util::Result<size_t> parseStreamFrame(StreamFramePtr& out, std::span<const uint8_t> b,
                                                       uint64_t type, protocol::Version v);
  bool fromPool_ = false;
};

// A record from the pool: an empty Data buffer of capacity 1452, FromPool set. The
// other fields keep the values of the record's previous use: set every field.
StreamFramePtr GetStreamFrame();
// A record outside the pool (Data of whatever size the caller gives it).
StreamFramePtr NewStreamFrame();
// Returns a record (the same as letting the pointer go).
inline void PutBack(StreamFramePtr f) { f.reset(); }

// Reads a STREAM frame (payload after the type, `type` 0x08..0x0f). Frames with fewer
// than 128 data bytes get a record of their own, larger ones a pooled record. Returns
// the bytes consumed. Errors: "EOF" for truncation (and data longer than 1452 bytes),
// "stream data overflows maximum offset".
vantle::util::Result<size_t> parseStreamFrame(StreamFramePtr& out, std::span<const uint8_t> b, uint64_t type,
                                              protocol::Version v);

}  // namespace quic::wire
