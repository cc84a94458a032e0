// Multiaddresses from outside (peer records, identify) through the QUIC conversions:
// every input either fails cleanly or round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "p2pstack/p2p/transport/quicreuse/quic_multiaddr.h"

// Feeds the same bytes to the binary and the text multiaddress parser and runs whatever parses
// through the QUIC conversions. Input rejected by a parser or by FromQuicMultiaddr is skipped.
// Accepted input must convert back and parse again with the same address family, or the run
// aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using p2p::multiaddr::Multiaddr;
  auto fromBytes = Multiaddr::FromBytes(std::span<const uint8_t>(data, size));
  auto fromText = Multiaddr::FromString(std::string_view(reinterpret_cast<const char*>(data), size));
  for (auto* m : {&fromBytes, &fromText}) {
    if (!*m) continue;
    auto parsed = p2p::quicreuse::FromQuicMultiaddr(**m);
    if (!parsed) continue;
    auto back = p2p::quicreuse::ToQuicMultiaddr(parsed->first, parsed->second);
    if (!back) abort();
    auto again = p2p::quicreuse::FromQuicMultiaddr(*back);
    if (!again || again->first.ss_family != parsed->first.ss_family) abort();
  }
  return 0;
}
