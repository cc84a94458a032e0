// Address messages come from relays, servers out of our hands: any bytes must parse or
// fail cleanly, within the bounds, and a parsed message must name its peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/overlay/exchange_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ov = vantle::overlay;
  auto m = ov::ParseAddressMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  if (m->addrs.empty() || m->addrs.size() > ov::kExchangeMaxAddrs || m->peer.empty()) std::abort();
  return 0;
}
