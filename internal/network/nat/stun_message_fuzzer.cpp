// Decoding arbitrary datagrams as STUN messages never crashes, and what decodes
// encodes and decodes again to the same addresses.
#include <cstdint>
#include <cstdlib>

#include "internal/network/nat/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle::network::stun;
  auto m = Decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto again = Decode(Encode(*m));
  if (!again || again->Mapped() != m->Mapped() || again->Alternate() != m->Alternate()) std::abort();
  return 0;
}
