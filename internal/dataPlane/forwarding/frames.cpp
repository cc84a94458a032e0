#include "internal/dataPlane/forwarding/frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "util/log_sink.h"

namespace vantle::dataplane::forwarding {

namespace {

uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t LoadLE64(const uint8_t* p) { return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32; }
void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The IP bytes of a packet as a stream carries them; empty for an invalid packet
// (no length, or a length past its buffer) and a virtio-net one without a packet.
std::span<const uint8_t> IPBytes(const PktData& p) {
  if (!p || p.plen == 0 || p.plen > p.buf.Cap()) return {};
  return p.ipPacket();
}

bool StreamableLen(std::size_t n) { return n >= kMinStreamIPLen && n <= kMaxStreamIPLen; }

// A virtio-net header that still asks for checksum completion or segmentation: the
// packet behind it is not complete as it stands.
bool NeedsOffload(const PktData& p) {
  const uint8_t* h = p.buf.Data();
  return (h[0] & 0x01) != 0 || (h[1] & 0x7f) != 0;
}

}  // namespace

std::optional<std::size_t> streamIPBatchPayloadSize(std::span<const PktData> pkts) {
  std::size_t size = 0;
  bool any = false;
  for (const PktData& p : pkts) {
    if (!p) continue;
    if (p.raw_vnet) return std::nullopt;
    const std::size_t n = IPBytes(p).size();
    if (!StreamableLen(n)) return std::nullopt;
    size += n + kIPBatchEntryHeaderLen;
    any = true;
  }
  if (!any) return std::nullopt;
  return size;
}

EncodedBatch EncodeStreamBatch(std::span<const PktData> pkts, bool ipBatch, CappedBufferPool& pool,
                               std::string_view peer) {
  EncodedBatch out;
  std::optional<std::size_t> payload;
  if (ipBatch) payload = streamIPBatchPayloadSize(pkts);

  // Size first, so the copy below never runs out of room. An IP batch over the
  // readers' limit is cut into frames of whole entries.
  std::size_t need = 0;
  if (payload) {
    std::size_t frame = 0;
    need = kExtendedFrameHeaderLen;
    for (const PktData& p : pkts) {
      if (!p) continue;
      const std::size_t entry = IPBytes(p).size() + kIPBatchEntryHeaderLen;
      if (frame + entry > kMaxIPBatchLen) {
        need += kExtendedFrameHeaderLen;
        frame = 0;
      }
      frame += entry;
      need += entry;
    }
  } else {
    for (const PktData& p : pkts) {
      if (!p) continue;
      const std::size_t n = IPBytes(p).size();
      if (StreamableLen(n) && !(p.raw_vnet && NeedsOffload(p))) need += n + kPlainFrameHeaderLen;
    }
  }

  out.pooled_ = pool.Get();
  if (out.pooled_ && out.pooled_.Size() >= need) {
    out.data_ = out.pooled_.Data();
  } else {
    out.pooled_.Reset();
    out.own_ = std::make_unique<uint8_t[]>(std::max<std::size_t>(need, 1));
    out.data_ = out.own_.get();
  }

  uint8_t* w = out.data_;
  if (payload) {
    uint8_t* header = nullptr;
    std::size_t frame = 0;
    auto closeFrame = [&] {
      if (header) StoreLE32(header + 3, static_cast<uint32_t>(frame));
    };
    for (const PktData& p : pkts) {
      if (!p) continue;
      std::span<const uint8_t> ip = IPBytes(p);
      const std::size_t entry = ip.size() + kIPBatchEntryHeaderLen;
      if (!header || frame + entry > kMaxIPBatchLen) {
        closeFrame();
        header = w;
        StoreLE16(w, kExtendedFrameMark);
        w[2] = kFrameIPBatch;
        w += kExtendedFrameHeaderLen;
        frame = 0;
      }
      StoreLE16(w, static_cast<uint16_t>(ip.size()));
      std::memcpy(w + kIPBatchEntryHeaderLen, ip.data(), ip.size());
      w += entry;
      frame += entry;
      ++out.packets_;
    }
    closeFrame();
  } else {
    for (const PktData& p : pkts) {
      if (!p) continue;
      std::span<const uint8_t> ip = IPBytes(p);
      if (!StreamableLen(ip.size()) || (p.raw_vnet && NeedsOffload(p))) {
        ++out.skipped_;
        util::Log(util::LogLevel::Debug, "dataplane",
                  fmt::format("skipping runt or unsupported stream packet: pktLen={}, ipLen={}, peer={}",
                              p.plen, ip.size(), peer));
        continue;
      }
      StoreLE16(w, static_cast<uint16_t>(ip.size()));
      std::memcpy(w + kPlainFrameHeaderLen, ip.data(), ip.size());
      w += ip.size() + kPlainFrameHeaderLen;
      ++out.packets_;
    }
  }
  out.len_ = static_cast<std::size_t>(w - out.data_);
  if (out.len_ == 0) {
    out.pooled_.Reset();
    out.own_.reset();
    out.data_ = nullptr;
  }
  return out;
}

// ---- parser ----

StreamFrameParser::StreamFrameParser(CappedBufferPool& pool, int tunMTU, DropFn drop,
                                     std::size_t batchMax)
    : mtu_(static_cast<std::size_t>(std::max(tunMTU, 0))),
      batchMax_(std::max<std::size_t>(batchMax, 1)),
      drop_(std::move(drop)),
      pooled_(pool.Get()) {
  if (pooled_ && pooled_.Size() >= kExtendedFrameHeaderLen) {
    data_ = pooled_.Data();
    cap_ = pooled_.Size();
  } else {
    pooled_.Reset();
    cap_ = BatchBufferSize(static_cast<int>(mtu_));
    own_ = std::make_unique<uint8_t[]>(cap_);
    data_ = own_.get();
  }
  batch_.reserve(batchMax_);
}

void StreamFrameParser::ReleaseBatch() {
  batch_.clear();
  packets_ = 0;
}

void StreamFrameParser::Drop(std::string_view reason, std::size_t len) {
  if (drop_) drop_(reason, len);
}

StreamFrameParser::Status StreamFrameParser::Close() {
  closed_ = true;
  ReleaseBatch();
  return Status::kClosed;
}

void StreamFrameParser::EmitPacket(std::size_t at, std::size_t len) {
  StreamPacket sp;
  sp.ip = {data_ + at, len};
  batch_.push_back(sp);
  ++packets_;
}

// The next frame needs `need` bytes from start_ in the buffer. A batch in hand goes
// out first, since only then may its bytes move. Otherwise the unparsed bytes move to
// the front when the frame would run past the end (at most once per frame), and a
// frame longer than the buffer gets a larger one.
StreamFrameParser::Status StreamFrameParser::Wait(std::size_t need) {
  if (!batch_.empty()) return Status::kBatch;
  if (start_ + need > cap_ || end_ == cap_) {
    const std::size_t have = end_ - start_;
    if (need > cap_) {
      const std::size_t cap = std::max(need, std::min(cap_ * 2, kExtendedFrameHeaderLen + kMaxIPBatchLen));
      auto bigger = std::make_unique<uint8_t[]>(cap);
      std::memcpy(bigger.get(), data_ + start_, have);
      own_ = std::move(bigger);
      pooled_.Reset();
      data_ = own_.get();
      cap_ = cap;
    } else {
      std::memmove(data_, data_ + start_, have);
    }
    start_ = 0;
    end_ = have;
  }
  return Status::kNeedMore;
}

// Entries of an IP batch: each needs a length of 1 or more and its bytes inside the
// payload. Checked whole before any entry is handed out, so a broken batch delivers
// nothing.
bool StreamFrameParser::ValidIPBatch(std::size_t payload) const {
  std::size_t at = start_, left = payload;
  while (left > 0) {
    if (left < kIPBatchEntryHeaderLen) return false;
    const std::size_t n = LoadLE16(data_ + at);
    if (n == 0 || n > left - kIPBatchEntryHeaderLen) return false;
    at += kIPBatchEntryHeaderLen + n;
    left -= kIPBatchEntryHeaderLen + n;
  }
  return true;
}

StreamFrameParser::Status StreamFrameParser::Next() {
  if (closed_) return Status::kClosed;
  for (;;) {
    // A batch of raw frames alone goes at once: sequenced frames must not wait.
    if (batch_.size() >= batchMax_ || (!batch_.empty() && packets_ == 0)) return Status::kBatch;

    if (batchLeft_ > 0) {
      const std::size_t n = LoadLE16(data_ + start_);
      const std::size_t at = start_ + kIPBatchEntryHeaderLen;
      start_ = at + n;
      batchLeft_ -= kIPBatchEntryHeaderLen + n;
      if (n > mtu_) {
        Drop(kDropOversizeFrame, n);
      } else if (n >= kMinStreamIPLen) {
        EmitPacket(at, n);
      }
      continue;
    }

    const std::size_t avail = end_ - start_;
    if (skip_ > 0) {
      const std::size_t take = std::min(skip_, avail);
      start_ += take;
      skip_ -= take;
      if (skip_ > 0) return Wait(1);
      continue;
    }

    if (avail < kPlainFrameHeaderLen) return Wait(kPlainFrameHeaderLen);
    const uint8_t* h = data_ + start_;
    const std::size_t w = LoadLE16(h);
    if (w != kExtendedFrameMark) {
      if (w == 0) {
        start_ += kPlainFrameHeaderLen;
        continue;
      }
      if (w < kMinStreamIPLen) return Close();
      if (w > mtu_) {
        // A peer with a larger MTU: this packet cannot go to our TUN, the next may.
        Drop(kDropOversizeFrame, w);
        start_ += kPlainFrameHeaderLen;
        skip_ = w;
        continue;
      }
      if (avail < kPlainFrameHeaderLen + w) return Wait(kPlainFrameHeaderLen + w);
      EmitPacket(start_ + kPlainFrameHeaderLen, w);
      start_ += kPlainFrameHeaderLen + w;
      continue;
    }

    if (avail < kExtendedFrameHeaderLen) return Wait(kExtendedFrameHeaderLen);
    const uint8_t type = h[2];
    const uint32_t len = LoadLE32(h + 3);
    switch (type) {
      case kFrameRawVNet:
        if (len < kMinRawVNetFrameLen || len > kMaxRawVNetFrameLen) return Close();
        break;
      case kFrameSeqRawVNet:
        if (len < kMinSeqRawVNetFrameLen || len > kMaxSeqRawVNetFrameLen) return Close();
        break;
      case kFrameIPBatch:
        if (len != 0 && (len < kMinIPBatchLen || len > kMaxIPBatchLen)) return Close();
        break;
      default:
        return Close();
    }
    if ((type == kFrameRawVNet && len < kMinRawVNetFrameRx) ||
        (type == kFrameSeqRawVNet && len < kMinSeqRawVNetFrameRx)) {
      Drop(kDropShortRawVNetFrame, len);
      start_ += kExtendedFrameHeaderLen;
      skip_ = len;
      continue;
    }
    if (len == 0) {
      start_ += kExtendedFrameHeaderLen;
      continue;
    }
    const std::size_t whole = kExtendedFrameHeaderLen + len;
    if (avail < whole) return Wait(whole);

    const std::size_t at = start_ + kExtendedFrameHeaderLen;
    if (type == kFrameIPBatch) {
      start_ = at;
      if (!ValidIPBatch(len)) return Close();
      batchLeft_ = len;
      continue;
    }
    StreamPacket f;
    f.raw = true;
    if (type == kFrameSeqRawVNet) {
      f.seq = LoadLE64(data_ + at);
      f.sequenced = true;
      f.frame = {data_ + at + kSeqNumberLen, len - kSeqNumberLen};
    } else {
      f.frame = {data_ + at, len};
    }
    f.ip = f.frame.subspan(kVirtioNetHeaderLen);
    batch_.push_back(f);
    start_ += whole;
  }
}

}  // namespace vantle::dataplane::forwarding
