/*
 * Encodes and decodes the signed-key extension value. Encoding builds the two strings first,
 * because the SEQUENCE header needs their total size. Decoding peels off the outer element, then
 * reads both strings from its contents in the same order.
 */
#include "p2pstack/p2p/security/tls/signed_key.h"

#include "util/error.h"
#include "p2pstack/p2p/security/tls/der.h"

namespace p2p::libp2ptls {

using vantle::util::Error;
using vantle::util::Result;

namespace {


void AppendHeader(Bytes& out, uint8_t tag, size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
    return;
  }
  // Digits are collected lowest byte first and written out in reverse: 300 gives 0x2c, 0x01 and is
  // written as 0x82, 0x01, 0x2c.
  uint8_t digits[sizeof(size_t)];
  size_t n = 0;
  for (size_t v = len; v > 0; v >>= 8) digits[n++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(digits[--n]);
}

void AppendOctetString(Bytes& out, ByteView b) {
  AppendHeader(out, der::kTagOctetString, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

Bytes MarshalSignedKey(const SignedKey& sk) {
  Bytes body;
  AppendOctetString(body, sk.PubKey);
  AppendOctetString(body, sk.Signature);
  Bytes out;
  AppendHeader(out, der::kTagSequence, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<SignedKey> UnmarshalSignedKey(ByteView der) {
  // `der` is a by-value view, so advancing it does not affect the caller.
  VTRY_ASSIGN(ByteView seq, der::ReadElement(der, der::kTagSequence, "SignedKey"));
  VTRY_ASSIGN(ByteView pub, der::ReadElement(seq, der::kTagOctetString, "publicKey"));
  VTRY_ASSIGN(ByteView sig, der::ReadElement(seq, der::kTagOctetString, "signature"));
  if (!seq.empty()) return Error::New("asn1: trailing data inside SignedKey");
  return SignedKey{Bytes(pub.begin(), pub.end()), Bytes(sig.begin(), sig.end())};
}

}  // namespace p2p::libp2ptls
