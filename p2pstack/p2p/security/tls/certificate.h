// The self-signed certificate of a node's TLS identity, and the check of a peer's one.
//
// A certificate carries a fresh ECDSA P-256 key of its own and the signed-key extension
// (signed_key.h) that binds it to the node's libp2p key, so that the handshake proves
// the peer's identifier whatever kind of key the node has. Checking a peer's chain
// trusts nothing but the certificate itself: the chain must be that one certificate,
// valid now, correctly self-signed, with no critical extension this side does not
// understand, and its extension must carry a valid signature by the key it names.
//
// All functions are pure (they read the system clock and random source) and safe from
// any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::libp2ptls {

// A certificate extension as written into a certificate.
struct Extension {
  std::string ID;  // dotted object identifier
  bool Critical = false;
  Bytes Value;     // DER
};

// The signed-key extension for a certificate whose key's SubjectPublicKeyInfo is
// `certKeySPKI`, signed by `node` (not critical).
vantle::util::Result<Extension> GenerateSignedExtension(const crypto::PrivKey& node, ByteView certKeySPKI);

// A certificate and its private key, both DER (the key in its SEC 1 form).
struct CertificateAndKey {
  Bytes Certificate;
  Bytes Key;
};

// What a certificate is made of; the defaults are those of a node's identity. Tests
// change them to make certificates a peer must refuse.
struct CertificateOptions {
  std::optional<std::chrono::system_clock::time_point> NotBefore;  // default: now - 1 h
  std::optional<std::chrono::system_clock::time_point> NotAfter;   // default: now + 36500 days
  bool SignedKeyCritical = false;
  std::optional<Bytes> SignedKeyValue;  // in place of the correct extension value
  Bytes SignedKeyTrailer;               // appended to the extension value
  bool OmitSignedKey = false;
  std::vector<Extension> Extra;         // written after the signed-key extension
};

inline constexpr std::chrono::hours kValidBefore{1};
inline constexpr std::chrono::hours kValidFor{36500 * 24};

// A fresh P-256 key and the self-signed certificate for it that proves `node`.
vantle::util::Result<CertificateAndKey> NewCertificate(const crypto::PrivKey& node,
                                                       const CertificateOptions& opts = {});

// The libp2p public key that a peer's certificate chain (DER, leaf first) proves, or
// why the chain proves none. Parse errors of the certificates come first, then in
// order: "expected one certificates in the chain", "expected certificate to contain
// the key extension", "certificate verification failed: <why>", "unmarshalling signed
// certificate failed: <why>", "unmarshalling public key failed: <why>", "signature
// verification failed: <why>", "signature invalid".
vantle::util::Result<crypto::PubKeyPtr> PubKeyFromCertChain(std::span<const std::vector<uint8_t>> chain);

}  // namespace p2p::libp2ptls
