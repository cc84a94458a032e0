// The byte format of "/dataplane/v1" streams: the encoder of a peer's batch and the
// resumable parser of an inbound stream.
//
// A stream carries frames one way, back to back, integers little-endian. A frame starts
// with a u16 W: W != 0xFFFF is a plain IPv4 packet of W bytes; W == 0xFFFF starts an
// extended frame: FF FF, a type byte, a u32 payload length L, then L bytes. Types:
// 1 a virtio-net frame (10-byte header, packet), 2 the same after a u64 sequence
// number, 3 an IP batch (entries of u16 length N and N packet bytes).
//
// The encoder writes a whole batch into one buffer of the batch pool (one copy per
// packet), so the batch costs one Write. It writes plain frames, or IP batches when the
// peer is known to read them; a batch over the readers' payload limit is split into
// several IP-batch frames.
//
// The parser works in one pooled buffer per stream: the stream reads straight into
// ReadSpace(), Next() parses the complete frames in place and gathers their packets
// into a batch of at most kBatchSize entries that point into the buffer until
// ReleaseBatch(). Reads may end anywhere; a frame is parsed once all of it has
// arrived. A batch is handed out as soon as the buffered bytes run out, so a slow
// sender never holds back packets that have arrived. A frame that breaks the format
// closes the stream; a packet longer than this agent's MTU, which a peer with a larger
// MTU sends legitimately, is skipped ("oversize_frame") and the stream goes on.
//
// Thread safety: an encoded batch and a parser each belong to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/dataPlane/forwarding/constants.h"
#include "internal/dataPlane/forwarding/pools.h"
#include "internal/dataPlane/forwarding/queues.h"

namespace vantle::dataplane::forwarding {

// ---- wire format ----
inline constexpr uint16_t kExtendedFrameMark = 0xFFFF;
inline constexpr std::size_t kPlainFrameHeaderLen = 2;
inline constexpr std::size_t kExtendedFrameHeaderLen = 7;
inline constexpr std::size_t kIPBatchEntryHeaderLen = 2;
inline constexpr std::size_t kSeqNumberLen = 8;

inline constexpr uint8_t kFrameRawVNet = 1;
inline constexpr uint8_t kFrameSeqRawVNet = 2;
inline constexpr uint8_t kFrameIPBatch = 3;

// IPv4 packets this agent frames: a header at least, and W = 0xFFFF is the mark.
inline constexpr std::size_t kMinStreamIPLen = 20;
inline constexpr std::size_t kMaxStreamIPLen = 65534;
// Payload lengths a reader accepts per extended type.
inline constexpr uint32_t kMinRawVNetFrameLen = 11;
inline constexpr uint32_t kMaxRawVNetFrameLen = 65545;
inline constexpr uint32_t kMinSeqRawVNetFrameLen = 19;
inline constexpr uint32_t kMaxSeqRawVNetFrameLen = 65553;
inline constexpr uint32_t kMinIPBatchLen = 22;
inline constexpr uint32_t kMaxIPBatchLen = 262144;
// Raw frames shorter than a virtio-net header and an IPv4 header are dropped.
inline constexpr uint32_t kMinRawVNetFrameRx = 30;
inline constexpr uint32_t kMinSeqRawVNetFrameRx = 38;

inline constexpr std::string_view kDropOversizeFrame = "oversize_frame";
inline constexpr std::string_view kDropShortRawVNetFrame = "short_raw_vnet_frame_rx";

// ---- encoder ----

// The bytes of one encoded batch: a buffer of the batch pool, or one of its own when the
// batch needs more than a pooled buffer holds.
class EncodedBatch {
 public:
  EncodedBatch() = default;
  EncodedBatch(EncodedBatch&&) noexcept = default;
  EncodedBatch& operator=(EncodedBatch&&) noexcept = default;

  std::span<const uint8_t> Bytes() const { return {data_, len_}; }
  std::size_t Size() const { return len_; }
  bool Empty() const { return len_ == 0; }
  // Packets framed, and packets skipped for a length no stream carries.
  std::size_t Packets() const { return packets_; }
  std::size_t Skipped() const { return skipped_; }

 private:
  friend EncodedBatch EncodeStreamBatch(std::span<const PktData>, bool, CappedBufferPool&,
                                        std::string_view);
  PoolBuffer pooled_;
  std::unique_ptr<uint8_t[]> own_;
  uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t packets_ = 0;
  std::size_t skipped_ = 0;
};

// The IP-batch payload of `pkts` (entries of every present packet), or none when the
// batch cannot go as IP batches: no present packet, a virtio-net packet, or an IP
// length outside 20..65534. Empty PktData entries are passed over.
std::optional<std::size_t> streamIPBatchPayloadSize(std::span<const PktData> pkts);

// Encodes one batch for a peer. With `ipBatch` (the peer reads IP batches) and a batch
// that streamIPBatchPayloadSize accepts, it becomes IP-batch frames of at most
// kMaxIPBatchLen payload bytes each; otherwise plain frames, skipping (with a debug
// line naming `peer`) packets whose IP length is outside 20..65534 and virtio-net
// packets that still ask for checksum completion or segmentation. Empty PktData
// entries are passed over. An empty result means nothing is to be written.
EncodedBatch EncodeStreamBatch(std::span<const PktData> pkts, bool ipBatch, CappedBufferPool& pool,
                               std::string_view peer);

// ---- parser ----

// One packet of an inbound stream; its spans point into the parser's buffer.
struct StreamPacket {
  std::span<uint8_t> ip;     // the IPv4 packet
  std::span<uint8_t> frame;  // virtio-net frames: header and packet; empty for plain ones
  uint64_t seq = 0;          // sequenced frames
  bool raw = false;          // a virtio-net frame (type 1 or 2)
  bool sequenced = false;    // type 2
};

class StreamFrameParser {
 public:
  // Reports a frame passed over (reason, length); the plane's rate-limited drop log.
  using DropFn = std::function<void(std::string_view reason, std::size_t len)>;

  enum class Status {
    kNeedMore,  // read into ReadSpace(), Commit, then Next again
    kBatch,     // Batch() is ready: write it, ReleaseBatch, then Next again
    kClosed,    // the stream broke the format: close it; the unfinished batch is lost
  };

  // The buffer comes from `pool` (the batch pool) and goes back when the parser goes.
  StreamFrameParser(CappedBufferPool& pool, int tunMTU, DropFn drop = {},
                    std::size_t batchMax = static_cast<std::size_t>(kBatchSize));
  StreamFrameParser(const StreamFrameParser&) = delete;
  StreamFrameParser& operator=(const StreamFrameParser&) = delete;

  // Where the next read goes; not empty after Next() gave kNeedMore.
  std::span<uint8_t> ReadSpace() { return {data_ + end_, cap_ - end_}; }
  // `n` bytes were read into ReadSpace().
  void Commit(std::size_t n) { end_ += n; }

  Status Next();
  std::span<const StreamPacket> Batch() const { return batch_; }
  // Packets (plain or batch entries) and raw frames in Batch().
  std::size_t BatchPackets() const { return packets_; }
  std::size_t BatchFrames() const { return batch_.size() - packets_; }
  // The batch was written; its bytes may be reused.
  void ReleaseBatch();

  bool Closed() const { return closed_; }
  std::size_t BufferSize() const { return cap_; }

 private:
  Status Wait(std::size_t need);
  Status Close();
  void Drop(std::string_view reason, std::size_t len);
  bool ValidIPBatch(std::size_t payload) const;
  void EmitPacket(std::size_t at, std::size_t len);

  const std::size_t mtu_;
  const std::size_t batchMax_;
  DropFn drop_;
  PoolBuffer pooled_;
  std::unique_ptr<uint8_t[]> own_;
  uint8_t* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;      // first byte not yet parsed
  std::size_t end_ = 0;        // end of the bytes read
  std::size_t skip_ = 0;       // bytes of a passed-over frame still to come
  std::size_t batchLeft_ = 0;  // bytes of a checked IP batch not yet walked
  std::vector<StreamPacket> batch_;
  std::size_t packets_ = 0;
  bool closed_ = false;
};

}  // namespace vantle::dataplane::forwarding
