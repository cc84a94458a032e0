// A TUN read as the kernel could hand it over (virtio-net header and packet), cut into
// packets; and the input split into packets for the write side's coalescing. Neither
// may read or write outside its buffers, and no packet may pass its output buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/tun_offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle::platform;
  const std::span<const uint8_t> in(data, size);
  VNetSegmenter s;
  if (s.Reset(in).ok()) {
    std::vector<uint8_t> out(1500);
    for (int i = 0; !s.Done() && i < 100000; ++i) {
      if (s.Next(out) > out.size()) std::abort();
    }
  }
  // Packets of lengths taken from the input's first bytes, the rest their contents.
  if (size < 4) return 0;
  std::vector<std::span<const uint8_t>> pkts;
  const size_t n = 1 + data[0] % 8;
  size_t at = 1 + n;
  for (size_t i = 0; i < n && at < size; ++i) {
    const size_t len = std::min<size_t>(size - at, 40 + data[1 + i % (size - 1)] * 8u);
    pkts.push_back(in.subspan(at, len));
    at += len;
  }
  const size_t run = CoalescibleRun(pkts);
  if (run > pkts.size() || (!pkts.empty() && run == 0)) std::abort();
  if (run > 1) {
    std::vector<uint8_t> head(kVNetHeaderLen + 128);
    if (CoalescedHeader(std::span(pkts).first(run), head) > head.size()) std::abort();
  }
  return 0;
}
