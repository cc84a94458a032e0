// Any datagram from the LAN: decoding never crashes, and what decodes writes back to a
// request that decodes to the same record.
#include <cstdint>
#include <cstdlib>

#include "internal/controller/provision/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace provision = vantle::provision;
  using Discover = vantle::model::controller::ControllerDiscover;
  auto d = provision::DecodeControllerDiscover(std::span<const uint8_t>(data, size));
  if (!d) return 0;
  provision::TlvWriter w;
  w.Text(Discover::kTlvID, d->ID);
  w.U32(Discover::kTlvIP, d->IP);
  auto bytes = w.Take();
  if (!bytes) std::abort();
  auto again = provision::DecodeControllerDiscover(*bytes);
  if (!again || again->ID != d->ID || again->IP != d->IP) std::abort();
  return 0;
}
