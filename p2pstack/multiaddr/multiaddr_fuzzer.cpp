// Multiaddress decoders: the binary form and the text form. Every accepted address
// must print and parse back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/multiaddr/multiaddr.h"

using p2p::multiaddr::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::ByteView in(data, size);
  if (auto m = Multiaddr::FromBytes(in)) {
    auto again = Multiaddr::FromString(m->String());
    if (!again || *again != *m) abort();
    for (const auto& c : m->Components()) (void)c.Value();
    (void)m->Decapsulate(m->SplitLast().first);
  }
  if (auto m = Multiaddr::FromString(p2p::AsString(in))) {
    auto from_bytes = Multiaddr::FromBytes(m->bytes());
    if (!from_bytes || *from_bytes != *m) abort();
    auto again = Multiaddr::FromString(m->String());
    if (!again || *again != *m) abort();
  }
  return 0;
}
