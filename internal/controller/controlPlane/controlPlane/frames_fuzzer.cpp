// The inbound frame parser over arbitrary bytes, fed in pieces whose sizes come from
// the input, so resumption at every offset is exercised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/controller/controlPlane/controlPlane/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 7;
  std::span<const uint8_t> in(data + 1, size - 1);
  vantle::controlplane::FrameParser parser;
  std::size_t total = 0;
  while (!in.empty()) {
    const std::size_t n = in.size() < piece ? in.size() : piece;
    parser.Feed(in.first(n), [&](std::span<const uint8_t> p) {
      if (p.size() > vantle::controlplane::kMaxFramePacket) std::abort();
      total += p.size();
    });
    in = in.subspan(n);
  }
  if (total > size) std::abort();
  return 0;
}
