// secp256k1 keys (libsecp256k1): 32-byte scalars, SEC 1 points, ECDSA over SHA-256
// with RFC 6979 nonces and DER signatures.
#include <secp256k1.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/crypto/openssl_util.h"
#include "p2pstack/core/internal/catch/catch.h"

namespace p2p::crypto {

using p2p::internal::Guard;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;

namespace {

constexpr size_t kScalarSize = 32;
constexpr size_t kCompressedSize = 33;

// The group order n.
constexpr std::array<uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// One context for the process: created once and blinded, then only read (which the
// library allows from any number of threads).
const secp256k1_context* Context() {
  // C++ runs this initializer once even if several threads arrive together. The context is never
  // destroyed, so calls made late during exit can still use it.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    // Blinding only hardens signing against side channels; without it signing stays correct.
    if (RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c, seed) != 1) {
      ERR_clear_error();
    }
    // The seed is wiped because knowing it would undo the blinding.
    OPENSSL_cleanse(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

// `out` must have room for 32 bytes, the digest size that the library's sign and verify calls
// expect.
void Sha256(ByteView data, unsigned char out[32]) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
}

Bytes Compressed(const secp256k1_pubkey& pk) {
  // The 33 bytes are a prefix, 02 or 03 for the parity of Y, followed by the 32-byte X.
  // Serializing needs no precomputed tables, so the library's static context is enough.
  Bytes out(kCompressedSize);
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

class Secp256k1PublicKey final : public PubKey {
 public:
  explicit Secp256k1PublicKey(const secp256k1_pubkey& pk) : pk_(pk) {}

  bool Equals(const Key& other) const override {
    if (auto* o = dynamic_cast<const Secp256k1PublicKey*>(&other)) {
      // secp256k1_pubkey is an opaque layout, so points are compared through the library and not
      // byte by byte.
      return secp256k1_ec_pubkey_cmp(secp256k1_context_static, &pk_, &o->pk_) == 0;
    }
    return basicEquals(*this, other);
  }
  Result<Bytes> Raw() const override {
    return Guard("secp256k1 public key marshaling", [&]() -> Result<Bytes> { return Compressed(pk_); });
  }
  KeyType Type() const override { return KeyType::Secp256k1; }
  Result<bool> Verify(ByteView data, ByteView sig) const override {
    return Guard("secp256k1 signature verification", [&]() -> Result<bool> {
      secp256k1_ecdsa_signature s;
      // Empty input is caught first because its data pointer may be null, which the library treats
      // as an illegal argument and not as a parse failure.
      if (sig.empty() || secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &s, sig.data(), sig.size()) != 1) {
        return Error::New("malformed signature: not a DER ecdsa signature");
      }
      // Both forms of S verify: signers need not normalise to low S.
      secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &s, &s);
      unsigned char digest[32];
      Sha256(data, digest);
      // The library's verify accepts only low S, hence the normalizing above. A well-formed
      // signature that doesn't match gives false, while a malformed one gives an error.
      return secp256k1_ecdsa_verify(Context(), &s, digest, &pk_) == 1;
    });
  }
  const secp256k1_pubkey& point() const { return pk_; }

 private:
  secp256k1_pubkey pk_;
};

// Holds a scalar in 1..n-1 with its matching point; MakeSecp256k1Private establishes both before
// constructing it, so Sign and Raw don't check again.
class Secp256k1PrivateKey final : public PrivKey {
 public:
  Secp256k1PrivateKey(const std::array<uint8_t, 32>& sk, std::shared_ptr<const Secp256k1PublicKey> pub)
      : sk_(sk), pub_(std::move(pub)) {}
  ~Secp256k1PrivateKey() override { OPENSSL_cleanse(sk_.data(), sk_.size()); }

  bool Equals(const Key& other) const override {
    // Each scalar in 1..n-1 has its own point, so comparing public keys decides equality without
    // touching the secrets.
    if (auto* o = dynamic_cast<const Secp256k1PrivateKey*>(&other)) return pub_->Equals(*o->pub_);
    return basicEquals(*this, other);
  }
  // Gives 32 bytes with leading zeros kept. A key loaded from a scalar above n comes back reduced,
  // not as it was supplied.
  Result<Bytes> Raw() const override { return Bytes(sk_.begin(), sk_.end()); }
  KeyType Type() const override { return KeyType::Secp256k1; }
  PubKeyPtr GetPublic() const override { return pub_; }
  Result<Bytes> Sign(ByteView data) const override {
    return Guard("secp256k1 signing", [&]() -> Result<Bytes> {
      unsigned char digest[32];
      Sha256(data, digest);
      secp256k1_ecdsa_signature s;
      // A null nonce function selects RFC 6979.
      if (secp256k1_ecdsa_sign(Context(), &s, digest, sk_.data(), nullptr, nullptr) != 1) {
        return Error::New("secp256k1 signing failed");
      }
      // 72 is the largest DER size: a 2-byte SEQUENCE header plus two INTEGERs, each with 2 header
      // bytes and up to 33 content bytes. The serializer sets len to the real size, and the buffer
      // is cut to it.
      Bytes der(72);
      size_t len = der.size();
      secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der.data(), &len, &s);
      der.resize(len);
      return der;
    });
  }

 private:
  std::array<uint8_t, 32> sk_;
  std::shared_ptr<const Secp256k1PublicKey> pub_;
};

// sk := sk - n, for sk >= n (one subtraction suffices since 2^256 < 2n).
void SubtractOrder(std::array<uint8_t, 32>& sk) {
  int borrow = 0;
  // Subtracts from the last, least significant byte upward. For a last byte of 0x00, 0x00 - 0x41 =
  // -65 is stored as 191 with a borrow of 1; for sk = n + 5 the last byte gives 0x46 - 0x41 = 5
  // and the others 0.
  for (int i = 31; i >= 0; --i) {
    int d = sk[i] - kOrder[i] - borrow;
    borrow = d < 0;
    sk[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
}

Result<PrivKeyPtr> MakeSecp256k1Private(std::array<uint8_t, 32> sk) {
  if (secp256k1_ec_seckey_verify(secp256k1_context_static, sk.data()) != 1) {
    // Zero, or not below the order: reduce modulo the order.
    bool zero = std::all_of(sk.begin(), sk.end(), [](uint8_t b) { return b == 0; });
    // Zero must skip the subtraction, which requires sk >= n. An input equal to n becomes zero
    // here and is refused by the second check, while n + 5 is accepted as 5.
    if (!zero) SubtractOrder(sk);
    if (zero || secp256k1_ec_seckey_verify(secp256k1_context_static, sk.data()) != 1) {
      OPENSSL_cleanse(sk.data(), sk.size());
      return Error::New("invalid secp256k1 private key: zero modulo the group order");
    }
  }
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_create(Context(), &pk, sk.data()) != 1) {
    OPENSSL_cleanse(sk.data(), sk.size());
    return Error::New("invalid secp256k1 private key");
  }
  auto pub = std::make_shared<Secp256k1PublicKey>(pk);
  auto priv = std::make_shared<Secp256k1PrivateKey>(sk, std::move(pub));
  // The key object has its own copy by now, so this by-value parameter is wiped, as on the error
  // paths above.
  OPENSSL_cleanse(sk.data(), sk.size());
  return PrivKeyPtr(std::move(priv));
}

}  // namespace

Result<PubKeyPtr> UnmarshalSecp256k1PublicKey(ByteView data) {
  return Guard("secp256k1 public-key unmarshal", [&]() -> Result<PubKeyPtr> {
    secp256k1_pubkey pk;
    // Accepts the 33-byte compressed and the 65-byte uncompressed form. Raw always writes the
    // compressed one, so a 65-byte input does not come back unchanged.
    if (data.empty() || secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, data.data(), data.size()) != 1) {
      return Error::New("malformed public key: invalid secp256k1 point");
    }
    return PubKeyPtr(std::make_shared<Secp256k1PublicKey>(pk));
  });
}

Result<PrivKeyPtr> UnmarshalSecp256k1PrivateKey(ByteView data) {
  return Guard("secp256k1 private-key unmarshal", [&]() -> Result<PrivKeyPtr> {
    // This check must precede the memcpy, which reads a full 32 bytes from data.
    if (data.size() != kScalarSize) return Errorf("expected secp256k1 data size to be {}", kScalarSize);
    std::array<uint8_t, 32> sk;
    std::memcpy(sk.data(), data.data(), sk.size());
    return MakeSecp256k1Private(sk);
  });
}

Result<KeyPair> GenerateSecp256k1KeyPair() {
  std::array<uint8_t, 32> sk;
  // An out-of-range draw is replaced by a new one instead of being reduced, which keeps the scalar
  // uniform. With n this close to 2^256 a repeat practically never happens.
  do {
    if (RAND_bytes(sk.data(), static_cast<int>(sk.size())) != 1) {
      return internal::OpensslError("failed to read random bytes");
    }
  } while (secp256k1_ec_seckey_verify(secp256k1_context_static, sk.data()) != 1);
  VTRY_ASSIGN(PrivKeyPtr priv, MakeSecp256k1Private(sk));
  // MakeSecp256k1Private wiped only its own copy of the scalar; this clears the local one.
  OPENSSL_cleanse(sk.data(), sk.size());
  return KeyPair{priv, priv->GetPublic()};
}

}  // namespace p2p::crypto
