// Key-record decoders: public and private records of every type. An accepted key must
// re-encode to a record that decodes to an equal key.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/core/crypto/key.h"

using namespace p2p::crypto;

// OpenSSL allocates heavily for every key it decodes; with AddressSanitizer's default
// 256 MB quarantine the fuzzer slows to a crawl as fresh pages keep being touched. A
// 32 MB quarantine still catches uses of recently freed memory. ASAN_OPTIONS overrides.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::ByteView in(data, size);
  if (auto pub = UnmarshalPublicKey(in)) {
    auto rec = MarshalPublicKey(**pub);
    if (!rec) abort();
    auto again = UnmarshalPublicKey(*rec);
    if (!again || !(*again)->Equals(**pub)) abort();
    (void)(*pub)->Verify(in, in);
  }
  if (auto priv = UnmarshalPrivateKey(in)) {
    auto rec = MarshalPrivateKey(**priv);
    if (!rec) abort();
    auto again = UnmarshalPrivateKey(*rec);
    if (!again || !(*again)->Equals(**priv)) abort();
    if (!MarshalPublicKey(*(*priv)->GetPublic())) abort();
  }
  return 0;
}
