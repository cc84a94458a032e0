// Fuzzes the "lan" and "ip_addr" texts of a neighbour: nothing but networks in CIDR
// form whose address is their network address comes out, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/dataPlane/forwarding/lan_subnets.h"
#include "platform/ip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& s : vantle::dataplane::forwarding::LANSubnets(text)) {
    auto cidr = vantle::platform::ParseCIDR(s);
    if (!cidr.ok() || !cidr->ip.is4() || !(cidr->ip == cidr->net.ip)) std::abort();
    if (text.find(s) == std::string_view::npos) std::abort();
  }
  const std::string ip = vantle::dataplane::forwarding::TunnelIPv4(text);
  if (ip.size() > size || ip.find('/') != std::string::npos) std::abort();
  return 0;
}
