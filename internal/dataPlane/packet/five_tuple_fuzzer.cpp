// Packets from the TUN device and from peers: the five-tuple reader must stay inside
// the packet whatever its header fields claim.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/dataPlane/packet/five_tuple.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so any read past the end is caught.
  std::vector<uint8_t> packet(data, data + size);
  (void)vantle::dataplane::packet::GetFiveTuple(std::span<const uint8_t>(packet));
  return 0;
}
