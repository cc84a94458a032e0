// OpenSSL helpers shared by the key types (internal to this module).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::crypto::internal {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// "<what>: <reasons from the thread's OpenSSL error queue>", clearing the queue.
vantle::util::Error OpensslError(std::string_view what);

// Compares equal-length byte strings in time that depends only on the length.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Overwrites secret bytes.
void Wipe(Bytes& b);

// DER of the key's SubjectPublicKeyInfo.
vantle::util::Result<Bytes> EncodePkix(EVP_PKEY* key);
// Parses a SubjectPublicKeyInfo that must fill `der` exactly and be in canonical form
// (re-encoding gives the same bytes), so that identifiers derived from our encoding of
// a peer's key agree with the peer's own.
vantle::util::Result<EvpPkeyPtr> DecodePkix(ByteView der);
// Parses a type-specific private key structure (PKCS #1 for "RSA", SEC 1 for "EC")
// that must fill `der` exactly.
vantle::util::Result<EvpPkeyPtr> DecodeTypeSpecificPrivate(ByteView der, const char* key_type);
// DER of the key's type-specific private structure.
vantle::util::Result<Bytes> EncodeTypeSpecificPrivate(EVP_PKEY* key);
// A public-only copy of `key`.
vantle::util::Result<EvpPkeyPtr> PublicOnly(EVP_PKEY* key);

// Signs / verifies with `md` (nullptr for Ed25519's one-shot scheme).
vantle::util::Result<Bytes> DigestSign(EVP_PKEY* key, const EVP_MD* md, ByteView data);
// 1 valid, 0 invalid, negative on a library failure.
int DigestVerify(EVP_PKEY* key, const EVP_MD* md, ByteView data, ByteView sig);

}  // namespace p2p::crypto::internal
