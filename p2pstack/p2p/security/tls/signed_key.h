// The signed-key certificate extension: a node's libp2p public key and that key's
// signature over the certificate's own key, carried in every certificate of the TLS
// security handshake under the identifier 1.3.6.1.4.1.53594.1.1.
//
// Its value is the DER of SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature
// OCTET STRING }. The decoder reads strict DER (definite, minimal lengths) from outside
// input and never reads past its span; bytes after the SEQUENCE are ignored. Pure
// functions, safe from any thread.
#pragma once

#include <string_view>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::libp2ptls {

// The extension's object identifier, in dotted form.
inline constexpr std::string_view kSignedKeyOID = "1.3.6.1.4.1.53594.1.1";
// What the node key signs, in front of the certificate key's SubjectPublicKeyInfo.
inline constexpr std::string_view kCertificatePrefix = "libp2p-tls-handshake:";

struct SignedKey {
  Bytes PubKey;     // the key protobuf record
  Bytes Signature;  // over kCertificatePrefix + the certificate key's SPKI DER
};

Bytes MarshalSignedKey(const SignedKey& sk);
vantle::util::Result<SignedKey> UnmarshalSignedKey(ByteView der);

}  // namespace p2p::libp2ptls
