// Multiaddress decoders: the binary form and the text form. Every accepted address
// must print and parse back to the same bytes, and fall in consistent address
// classes (loopback is private; nothing is both private and public).
#include <cstdint>
#include <cstdlib>

#include "p2pstack/multiaddr/addr_class.h"
#include "p2pstack/multiaddr/multiaddr.h"

using p2p::multiaddr::Multiaddr;

static void CheckClasses(const Multiaddr& m) {
  namespace ma = p2p::multiaddr;
  bool priv = ma::IsPrivateAddr(m);
  if (ma::IsIPLoopback(m) && !priv) abort();
  if (priv && ma::IsPublicAddr(m)) abort();
  (void)ma::IsIPUnspecified(m);
  (void)ma::IsIP6LinkLocal(m);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::ByteView in(data, size);
  if (auto m = Multiaddr::FromBytes(in)) {
    auto again = Multiaddr::FromString(m->String());
    if (!again || *again != *m) abort();
    for (const auto& c : m->Components()) (void)c.Value();
    (void)m->Decapsulate(m->SplitLast().first);
    CheckClasses(*m);
  }
  if (auto m = Multiaddr::FromString(p2p::AsString(in))) {
    auto from_bytes = Multiaddr::FromBytes(m->bytes());
    if (!from_bytes || *from_bytes != *m) abort();
    auto again = Multiaddr::FromString(m->String());
    if (!again || *again != *m) abort();
  }
  return 0;
}
