// The parsing of a peer's certificate: the input is tried as the signed-key extension
// value (decoded, its key record read, its signature checked over a fixed key) and as
// a whole certificate chain of one DER certificate.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/p2p/security/tls/certificate.h"
#include "p2pstack/p2p/security/tls/signed_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p;
  const ByteView in(data, size);
  if (auto sk = libp2ptls::UnmarshalSignedKey(in)) {
    const Bytes again = libp2ptls::MarshalSignedKey(*sk);
    if (!libp2ptls::UnmarshalSignedKey(again)) __builtin_trap();
    if (auto key = crypto::UnmarshalPublicKey(sk->PubKey)) {
      static const Bytes kSPKI = {0x30, 0x00};
      (void)(*key)->Verify(kSPKI, sk->Signature);
    }
  }
  const std::vector<std::vector<uint8_t>> chain{std::vector<uint8_t>(data, data + size)};
  (void)libp2ptls::PubKeyFromCertChain(chain);
  return 0;
}
