// The inbound "/dataplane/v1" parser on any bytes: it reads nothing outside its buffer,
// hands out batches of at most 64 packets that lie inside it, with lengths a reader of
// its MTU takes, and reaches the same verdict and packets whether the bytes arrive at
// once or in reads of varying size.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/dataPlane/forwarding/frames.h"

using namespace vantle::dataplane::forwarding;

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> packets;
  bool closed = false;
};

Outcome Run(const uint8_t* data, size_t size, int mtu, const uint8_t* chunks, size_t nchunks) {
  static CappedBufferPool pool(BatchBufferSize(256), 4);
  StreamFrameParser p(pool, mtu, [](std::string_view, std::size_t) {});
  Outcome out;
  size_t at = 0, c = 0;
  for (;;) {
    switch (p.Next()) {
      case StreamFrameParser::Status::kClosed:
        out.closed = true;
        return out;
      case StreamFrameParser::Status::kBatch: {
        if (p.Batch().empty() || p.Batch().size() > static_cast<size_t>(kBatchSize)) __builtin_trap();
        for (const StreamPacket& sp : p.Batch()) {
          if (!sp.raw && (sp.ip.size() < kMinStreamIPLen || sp.ip.size() > static_cast<size_t>(mtu))) {
            __builtin_trap();
          }
          if (sp.raw && sp.frame.size() < kVirtioNetHeaderLen + kMinStreamIPLen) __builtin_trap();
          out.packets.emplace_back(sp.ip.begin(), sp.ip.end());
        }
        p.ReleaseBatch();
        break;
      }
      case StreamFrameParser::Status::kNeedMore: {
        if (at == size) return out;
        std::span<uint8_t> space = p.ReadSpace();
        if (space.empty()) __builtin_trap();
        size_t n = nchunks ? 1 + chunks[c++ % nchunks] : size;
        n = std::min({n, space.size(), size - at});
        std::copy_n(data + at, n, space.begin());
        p.Commit(n);
        at += n;
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first byte picks the MTU (small ones make oversize frames and buffer growth
  // common), the next the count of read sizes that follow.
  const int mtu = 20 + data[0] * 8;
  const size_t nchunks = std::min<size_t>(data[1] % 16, size - 2);
  const uint8_t* chunks = data + 2;
  data += 2 + nchunks;
  size -= 2 + nchunks;

  const Outcome whole = Run(data, size, mtu, nullptr, 0);
  const Outcome pieces = Run(data, size, mtu, chunks, nchunks);
  // Closing depends on the bytes alone; which packets of an unfinished batch are lost
  // on a close depends on how they arrived, so packets compare only on open streams.
  if (whole.closed != pieces.closed) __builtin_trap();
  if (!whole.closed && whole.packets != pieces.packets) __builtin_trap();
  return 0;
}
