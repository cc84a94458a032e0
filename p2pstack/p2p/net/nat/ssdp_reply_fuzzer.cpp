// SSDP answers come from any host on the LAN: the parser and the LOCATION checks must
// take any datagram.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2pstack/p2p/net/nat/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::nat;
  auto r = ParseSSDPReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  r->sender = vantle::platform::IPAddr::V4(192, 168, 1, 1);
  const std::vector<vantle::platform::HostAddr> local = {{2, {vantle::platform::IPAddr::V4(192, 168, 1, 10), 24, {}}}};
  if (auto url = CheckLocation(*r, local)) {
    (void)url->String();
    (void)ResolveHTTPURL(*url, r->st);
  }
  return 0;
}
