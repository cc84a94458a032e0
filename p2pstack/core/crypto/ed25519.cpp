// Ed25519 keys (RFC 8032): private key material is seed||public (64 bytes).
#include <openssl/evp.h>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/crypto/openssl_util.h"
#include "p2pstack/core/internal/catch/catch.h"

namespace p2p::crypto {

using internal::EvpPkeyPtr;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// A private key is seed and public key, 32 + 32 = 64 bytes. The longer form repeats the public
// key, 64 + 32 = 96.
constexpr size_t kSeedSize = 32;
constexpr size_t kPublicSize = 32;
constexpr size_t kPrivateSize = 64;
constexpr size_t kLegacyPrivateSize = 96;

// OpenSSL computes the matching public key while loading the seed, which is what lets PublicOfPkey
// read it back later.
Result<EvpPkeyPtr> PkeyFromSeed(ByteView seed) {
  EvpPkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return internal::OpensslError("failed to load ed25519 seed");
  return k;
}

Result<Bytes> PublicOfPkey(EVP_PKEY* k) {
  Bytes pub(kPublicSize);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, so it is
  // checked again after the call.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != kPublicSize) {
    return internal::OpensslError("failed to derive ed25519 public key");
  }
  return pub;
}

// Keeps the key twice: the raw bytes serve Raw and Equals, and the OpenSSL object serves Verify.
class Ed25519PublicKey final : public PubKey {
 public:
  Ed25519PublicKey(Bytes k, EvpPkeyPtr pkey) : k_(std::move(k)), pkey_(std::move(pkey)) {}

  bool Equals(const Key& other) const override {
    if (auto* o = dynamic_cast<const Ed25519PublicKey*>(&other)) return k_ == o->k_;
    return basicEquals(*this, other);
  }
  Result<Bytes> Raw() const override { return k_; }
  KeyType Type() const override { return KeyType::Ed25519; }
  Result<bool> Verify(ByteView data, ByteView sig) const override {
    return p2p::internal::Guard("ed15519 signature verification", [&]() -> Result<bool> {
      // The digest is null because Ed25519 does its own hashing. Any result other than 1 becomes
      // false, so a signature of the wrong length is a mismatch and not an error.
      return internal::DigestVerify(pkey_.get(), nullptr, data, sig) == 1;
    });
  }

 private:
  Bytes k_;
  EvpPkeyPtr pkey_;
};

Result<PubKeyPtr> MakePublic(ByteView k) {
  EvpPkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.data(), k.size()));
  if (!pkey) return internal::OpensslError("failed to load ed25519 public key");
  return PubKeyPtr(std::make_shared<Ed25519PublicKey>(Bytes(k.begin(), k.end()), std::move(pkey)));
}

class Ed25519PrivateKey final : public PrivKey {
 public:
  Ed25519PrivateKey(Bytes k, EvpPkeyPtr pkey, PubKeyPtr pub)
      : k_(std::move(k)), pkey_(std::move(pkey)), pub_(std::move(pub)) {}
  // k_ begins with the secret seed, so it is cleared before its memory is released.
  ~Ed25519PrivateKey() override { internal::Wipe(k_); }

  bool Equals(const Key& other) const override {
    if (auto* o = dynamic_cast<const Ed25519PrivateKey*>(&other)) {
      // Half of these bytes are secret, so the time taken must not show where they first differ.
      return internal::ConstantTimeEqual(k_, o->k_);
    }
    return basicEquals(*this, other);
  }
  Result<Bytes> Raw() const override { return k_; }
  KeyType Type() const override { return KeyType::Ed25519; }
  PubKeyPtr GetPublic() const override { return pub_; }
  // Signs with the key loaded from the seed; the stored public half plays no part.
  // ValidateEd25519PrivateKey tells whether the two belong together.
  Result<Bytes> Sign(ByteView data) const override {
    return p2p::internal::Guard("ed15519 signing",
                                [&] { return internal::DigestSign(pkey_.get(), nullptr, data); });
  }

  ByteView seed() const { return ByteView(k_).first(kSeedSize); }
  // The view points into k_ and must not outlive this key.
  ByteView stored_public() const { return ByteView(k_).subspan(kSeedSize); }
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  Bytes k_;  // seed || public
  EvpPkeyPtr pkey_;
  PubKeyPtr pub_;
};

// The stored public half is the public key, as the key record defines it.
Result<PrivKeyPtr> MakeEd25519Private(Bytes k) {
  // Expects exactly 64 bytes and owns them: a failure wipes them, and success moves them into the
  // key, whose destructor wipes them. The two halves are not compared here.
  auto pkey = PkeyFromSeed(ByteView(k).first(kSeedSize));
  if (!pkey) {
    internal::Wipe(k);
    return pkey.error();
  }
  auto pub = MakePublic(ByteView(k).subspan(kSeedSize));
  if (!pub) {
    internal::Wipe(k);
    return pub.error();
  }
  return PrivKeyPtr(std::make_shared<Ed25519PrivateKey>(std::move(k), std::move(*pkey), std::move(*pub)));
}

}  // namespace

Result<KeyPair> GenerateEd25519Key(const RandomReader& rand) {
  Bytes k(kPrivateSize);
  // Only the first 32 bytes are random. A failed reader may already have written part of a seed,
  // so the buffer is wiped as well.
  if (auto st = rand(std::span<uint8_t>(k.data(), kSeedSize)); !st) {
    internal::Wipe(k);
    return st.error();
  }
  auto pkey = PkeyFromSeed(ByteView(k).first(kSeedSize));
  if (!pkey) {
    internal::Wipe(k);
    return pkey.error();
  }
  auto pub = PublicOfPkey(pkey->get());
  if (!pub) {
    internal::Wipe(k);
    return pub.error();
  }
  // Fills bytes 32 to 63. This must come before MakeEd25519Private, which takes the public key
  // from there and does not derive it.
  std::copy(pub->begin(), pub->end(), k.begin() + kSeedSize);
  VTRY_ASSIGN(PrivKeyPtr priv, MakeEd25519Private(std::move(k)));
  return KeyPair{priv, priv->GetPublic()};
}

Result<KeyPair> GenerateEd25519Key() { return GenerateEd25519Key(SystemRandom); }

Result<PubKeyPtr> UnmarshalEd25519PublicKey(ByteView data) {
  if (data.size() != kPublicSize) return Error::New("expect ed25519 public key data size to be 32");
  return MakePublic(data);
}

Result<PrivKeyPtr> UnmarshalEd25519PrivateKey(ByteView data) {
  switch (data.size()) {
    case kPrivateSize:
      return MakeEd25519Private(Bytes(data.begin(), data.end()));
    // Compares bytes 32 to 63 with bytes 64 to 95.
    case kLegacyPrivateSize:
      // Seed, public key, public key again: both copies must agree.
      if (!internal::ConstantTimeEqual(data.subspan(kSeedSize, kPublicSize),
                                       data.subspan(kPrivateSize, kPublicSize))) {
        return Error::New("expected redundant ed25519 public key to be redundant");
      }
      // The repeated key is dropped, so both input sizes end as the same 64-byte form and Raw
      // returns 64 bytes for either.
      return MakeEd25519Private(Bytes(data.begin(), data.begin() + kPrivateSize));
    default:
      // A bare 32-byte seed is refused here too; DeriveEd25519PublicKey is the function that
      // accepts one.
      return Errorf("expected ed25519 data size to be {} or {}, got {}", kPrivateSize, kLegacyPrivateSize,
                    data.size());
  }
}

Result<Bytes> DeriveEd25519PublicKey(ByteView seed) {
  if (seed.size() != kSeedSize) return Errorf("expected ed25519 seed size to be {}, got {}", kSeedSize, seed.size());
  VTRY_ASSIGN(EvpPkeyPtr pkey, PkeyFromSeed(seed));
  return PublicOfPkey(pkey.get());
}

Status ValidateEd25519PrivateKey(const PrivKey& key) {
  // The seed's OpenSSL key and the stored half can be reached only through this class, so other
  // key types are refused.
  auto* k = dynamic_cast<const Ed25519PrivateKey*>(&key);
  if (!k) return Errorf("not an ed25519 private key: {}", key.Type());
  // Derives the public key from the seed again. Comparing with GetPublic would prove nothing,
  // since that key was itself built from the stored half.
  VTRY_ASSIGN(Bytes derived, PublicOfPkey(k->pkey()));
  if (!internal::ConstantTimeEqual(derived, k->stored_public())) {
    return Error::New("ed25519 public key does not match its seed");
  }
  return {};
}

}  // namespace p2p::crypto
