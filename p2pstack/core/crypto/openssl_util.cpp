/*
 * Wraps OpenSSL's key encoding, decoding, signing and verification so that callers get owned
 * buffers and Result values instead of raw pointers and return codes. Public keys travel as
 * SubjectPublicKeyInfo: DecodePkix checks its input by encoding the parsed key again, and
 * PublicOnly drops the private half through the same round trip. Private key input is screened by
 * its outer DER shape before OpenSSL's decoder runs. Failures pass through the thread's OpenSSL
 * error queue, which OpensslError drains into a message; DecodeTypeSpecificPrivate and
 * DigestVerify clear leftovers so that they don't show up in a later, unrelated error.
 */
#include "p2pstack/core/crypto/openssl_util.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <optional>

namespace p2p::crypto::internal {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;

Error OpensslError(std::string_view what) {
  std::string msg(what);
  bool first = true;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty; with no entries
  // the message is just `what`.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += first ? ": " : "; ";
    msg += buf;
    first = false;
  }
  return Error::New(std::move(msg));
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

void Wipe(Bytes& b) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

Result<Bytes> EncodePkix(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it has to be copied and freed
  // here.
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return OpensslError("failed to encode public key");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Result<EvpPkeyPtr> DecodePkix(ByteView der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return Error::New("x509: public key too large");
  const unsigned char* p = der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return OpensslError("x509: failed to parse public key");
  // d2i_PUBKEY moves p past what it consumed, so stopping short of the end means extra bytes.
  if (p != der.data() + der.size()) return Error::New("x509: trailing data after public key");
  VTRY_ASSIGN(Bytes again, EncodePkix(key.get()));
  if (!ConstantTimeEqual(again, der)) return Error::New("x509: public key is not in canonical DER form");
  return key;
}

namespace {

// Reads one DER header at `pos`; returns the offset of its contents and sets `len`.
std::optional<size_t> DerHeader(ByteView der, size_t pos, uint8_t tag, size_t* len) {
  // Only the header is bounds-checked; the contents may still run past the end, which the caller
  // must test.
  if (pos + 2 > der.size() || der[pos] != tag) return std::nullopt;
  size_t n = der[pos + 1];
  size_t off = pos + 2;
  // Long form: the low seven bits count the length bytes. For 30 82 04 A4 that is 2, giving a
  // length of 0x04A4 = 1188 and contents at offset 4.
  if (n & 0x80) {
    size_t bytes = n & 0x7f;
    if (bytes == 0 || bytes > 4 || off + bytes > der.size()) return std::nullopt;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = (n << 8) | der[off + i];
    off += bytes;
  }
  *len = n;
  return off;
}

// The tag of the second element of the outer SEQUENCE, after the version INTEGER.
// PKCS #1 RSAPrivateKey continues with an INTEGER, SEC 1 ECPrivateKey with an OCTET
// STRING, while a PKCS #8 wrapper (which the library's decoder would also unwrap)
// continues with a SEQUENCE.
int SecondElementTag(ByteView der) {
  // For 30 82 04 A4 02 01 00 02, the body starts at 4, the version's contents at 6 with length 1,
  // so the tag is read at 7. The -1 results match neither tag the caller wants.
  size_t len = 0;
  auto body = DerHeader(der, 0, 0x30, &len);
  if (!body) return -1;
  auto version = DerHeader(der, *body, 0x02, &len);
  if (!version || *version + len >= der.size()) return -1;
  return der[*version + len];
}

}  // namespace

Result<EvpPkeyPtr> DecodeTypeSpecificPrivate(ByteView der, const char* key_type) {
  const int want = std::string_view(key_type) == "RSA" ? 0x02 : 0x04;
  if (SecondElementTag(der) != want) {
    return Errorf("asn1: structure error: not a {} private key structure",
                  want == 0x02 ? "PKCS #1 RSA" : "SEC 1 EC");
  }
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", key_type,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return OpensslError("failed to set up the private key decoder");
  const unsigned char* p = der.data();
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  // Ownership is taken before the result is checked, so a key is freed on each error path below.
  EvpPkeyPtr key(raw);
  if (ok != 1 || !key) return OpensslError("asn1: failed to parse private key");
  ERR_clear_error();
  if (left != 0) return Error::New("asn1: trailing data after private key");
  return key;
}

Result<Bytes> EncodeTypeSpecificPrivate(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(key, &out);
  if (n <= 0) return OpensslError("failed to encode private key");
  Bytes der(out, out + n);
  // The buffer holds private key material, so it is wiped as it is freed.
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return der;
}

Result<EvpPkeyPtr> PublicOnly(EVP_PKEY* key) {
  VTRY_ASSIGN(Bytes der, EncodePkix(key));
  const unsigned char* p = der.data();
  EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pub) return OpensslError("failed to derive the public key");
  return pub;
}

Result<Bytes> DigestSign(EVP_PKEY* key, const EVP_MD* md, ByteView data) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
    return OpensslError("failed to start signing");
  }
  size_t len = 0;
  // The first call, with no output buffer, reports the maximum size; the second signs and sets the
  // actual length, to which sig is then cut.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return OpensslError("failed to sign");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    return OpensslError("failed to sign");
  }
  sig.resize(len);
  return sig;
}

int DigestVerify(EVP_PKEY* key, const EVP_MD* md, ByteView data, ByteView sig) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
    ERR_clear_error();
    return -1;
  }
  int r = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size());
  ERR_clear_error();
  return r;
}

}  // namespace p2p::crypto::internal
