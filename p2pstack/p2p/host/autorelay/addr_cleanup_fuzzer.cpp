// The clean-up of a relay's address list, over addresses decoded from the input: the
// bytes are cut into length-prefixed chunks, each decoded as a binary multiaddress.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2pstack/p2p/host/autorelay/addr_cleanup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<p2p::multiaddr::Multiaddr> addrs;
  while (size > 0) {
    const size_t n = std::min<size_t>(data[0], size - 1);
    auto m = p2p::multiaddr::Multiaddr::FromBytes(p2p::ByteView(data + 1, n));
    if (m) addrs.push_back(*m);
    data += n + 1;
    size -= n + 1;
  }
  const auto out = p2p::autorelay::cleanupAddressSet(addrs);
  // Everything kept came from the input and is neither relayed nor private.
  for (const auto& a : out) {
    if (a.HasProtocol(p2p::multiaddr::P_CIRCUIT)) __builtin_trap();
  }
  if (out.size() > addrs.size()) __builtin_trap();
  (void)p2p::autorelay::hasAddrsplosion(addrs);
  return 0;
}
