// RSA keys: PKIX public keys, PKCS #1 private keys, RSASSA-PKCS1-v1_5 over SHA-256.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

#include "util/log_sink.h"

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/crypto/openssl_util.h"
#include "p2pstack/core/internal/catch/catch.h"

namespace p2p::crypto {

using internal::EvpPkeyPtr;
using p2p::internal::Guard;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;

namespace {

// The sentinels are held by reference: copies in the static below would be destroyed at
// exit while late jobs may still return them.
struct RsaLimits {
  int min_bits;
  const Error& too_small;
  const Error& too_big;
};

// Read only while Limits() builds its static, so IgnoreWeakRsaSwitch must run before the first use
// of any limit, the getters and key generation included.
std::atomic<bool> g_weakSwitchIgnored{false};

// Read once, at the first key decoded: setting the variable later has no effect.
const RsaLimits& Limits() {
  // The limits and both error texts are fixed together here, so the minimum quoted in the message
  // is the one CheckKey enforces.
  static const RsaLimits limits = [] {
    const bool weak = !g_weakSwitchIgnored.load() && WeakRsaSwitchOn(std::getenv(kWeakRsaSwitch));
    if (weak) {
      vantle::util::Log(vantle::util::LogLevel::Error, "crypto",
                        fmt::format("{} is set: RSA keys of 512 bits and more are accepted", kWeakRsaSwitch));
    }
    const int min = weak ? 512 : 2048;
    return RsaLimits{min, Error::Sentinel(fmt::format("rsa keys must be >= {} bits to be useful", min)),
                     Error::Sentinel(fmt::format("rsa keys must be <= {} bits", kMaxRsaKeyBits))};
  }();
  return limits;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr Param(EVP_PKEY* k, const char* name) {
  // EVP_PKEY_get_bn_param allocates the number when b is null; a missing parameter leaves b null,
  // which callers must test.
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  return BnPtr(b);
}

// The size rule, and a public exponent in 2..2^31-1: a huge exponent would make every
// verification with a peer's key arbitrarily slow.
Result<void> CheckKey(EVP_PKEY* k) {
  int bits = EVP_PKEY_get_bits(k);
  // Both bounds are inclusive: with the default minimum, 2048 bits pass and 2047 do not.
  if (bits < Limits().min_bits) return Limits().too_small;
  if (bits > kMaxRsaKeyBits) return Limits().too_big;
  BnPtr e = Param(k, OSSL_PKEY_PARAM_RSA_E);
  // The usual 65537 has 17 bits and passes; 2^31 has 32 bits and fails, and 1 fails the last
  // comparison. The null test must come first, since the BN calls read through e.
  if (!e || BN_is_negative(e.get()) || BN_num_bits(e.get()) > 31 || BN_cmp(e.get(), BN_value_one()) <= 0) {
    return Error::New("rsa public exponent out of range");
  }
  return {};
}

// Same modulus and public exponent.
bool SamePublic(EVP_PKEY* a, EVP_PKEY* b) {
  BnPtr na = Param(a, OSSL_PKEY_PARAM_RSA_N), nb = Param(b, OSSL_PKEY_PARAM_RSA_N);
  BnPtr ea = Param(a, OSSL_PKEY_PARAM_RSA_E), eb = Param(b, OSSL_PKEY_PARAM_RSA_E);
  // A parameter that can't be read makes the keys unequal rather than letting two nulls match.
  return na && nb && ea && eb && BN_cmp(na.get(), nb.get()) == 0 && BN_cmp(ea.get(), eb.get()) == 0;
}

class RsaPublicKey final : public PubKey {
 public:
  explicit RsaPublicKey(EvpPkeyPtr k) : k_(std::move(k)) {}

  bool Equals(const Key& other) const override {
    // Numbers are compared directly when both keys are of this class; any other Key goes through
    // basicEquals.
    if (auto* o = dynamic_cast<const RsaPublicKey*>(&other)) return SamePublic(k_.get(), o->k_.get());
    return basicEquals(*this, other);
  }
  Result<Bytes> Raw() const override {
    return Guard("RSA public-key marshaling", [&] { return internal::EncodePkix(k_.get()); });
  }
  KeyType Type() const override { return KeyType::RSA; }
  Result<bool> Verify(ByteView data, ByteView sig) const override {
    return Guard("RSA signature verification", [&]() -> Result<bool> {
      int r = internal::DigestVerify(k_.get(), EVP_sha256(), data, sig);
      if (r == 1) return true;
      // A mismatch (0) and a library failure (negative) end in the same error, so a successful
      // Result here never holds false.
      return Error::New("crypto/rsa: verification error");
    });
  }

 private:
  EvpPkeyPtr k_;
};

class RsaPrivateKey final : public PrivKey {
 public:
  // pub must be the public half of sk: Equals reads the modulus from sk_ while GetPublic hands out
  // pub_. MakeRSAPrivate keeps the two in step by deriving one from the other.
  RsaPrivateKey(EvpPkeyPtr sk, PubKeyPtr pub) : sk_(std::move(sk)), pub_(std::move(pub)) {}

  bool Equals(const Key& other) const override {
    // Only the public half is compared.
    if (auto* o = dynamic_cast<const RsaPrivateKey*>(&other)) return SamePublic(sk_.get(), o->sk_.get());
    return basicEquals(*this, other);
  }
  Result<Bytes> Raw() const override {
    return Guard("RSA private-key marshaling", [&] { return internal::EncodeTypeSpecificPrivate(sk_.get()); });
  }
  KeyType Type() const override { return KeyType::RSA; }
  PubKeyPtr GetPublic() const override { return pub_; }
  Result<Bytes> Sign(ByteView data) const override {
    return Guard("RSA signing", [&] { return internal::DigestSign(sk_.get(), EVP_sha256(), data); });
  }

 private:
  EvpPkeyPtr sk_;
  PubKeyPtr pub_;
};

Result<PrivKeyPtr> MakeRSAPrivate(EvpPkeyPtr sk) {
  // The public half is derived first, because sk is moved into the private key two lines below.
  VTRY_ASSIGN(EvpPkeyPtr pub, internal::PublicOnly(sk.get()));
  auto pubkey = std::make_shared<RsaPublicKey>(std::move(pub));
  return PrivKeyPtr(std::make_shared<RsaPrivateKey>(std::move(sk), std::move(pubkey)));
}

}  // namespace

bool WeakRsaSwitchOn(const char* value) {
  if (value == nullptr) return false;
  std::string v(value);
  // The lambda takes unsigned char because tolower is undefined for negative values. "TRUE"
  // becomes "true" and switches on; "yes", "0" and the empty string do not.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true";
}

void IgnoreWeakRsaSwitch() { g_weakSwitchIgnored.store(true); }

int MinRsaKeyBits() { return Limits().min_bits; }
const Error& ErrRsaKeyTooSmall() { return Limits().too_small; }
const Error& ErrRsaKeyTooBig() { return Limits().too_big; }

Result<PubKeyPtr> UnmarshalRsaPublicKey(ByteView data) {
  return Guard("RSA public-key unmarshaling", [&]() -> Result<PubKeyPtr> {
    VTRY_ASSIGN(EvpPkeyPtr k, internal::DecodePkix(data));
    // DecodePkix accepts other algorithms too, such as EC, so the type is settled before CheckKey
    // asks for RSA parameters.
    if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) return Error::New("not actually an rsa public key");
    VTRY(CheckKey(k.get()));
    return PubKeyPtr(std::make_shared<RsaPublicKey>(std::move(k)));
  });
}

Result<PrivKeyPtr> UnmarshalRsaPrivateKey(ByteView data) {
  return Guard("RSA private-key unmarshaling", [&]() -> Result<PrivKeyPtr> {
    VTRY_ASSIGN(EvpPkeyPtr k, internal::DecodeTypeSpecificPrivate(data, "RSA"));
    if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) return Error::New("not an rsa private key");
    // The same size and exponent rules apply as for public keys, and they are checked before the
    // public half is derived.
    VTRY(CheckKey(k.get()));
    return MakeRSAPrivate(std::move(k));
  });
}

Result<KeyPair> GenerateRSAKeyPair(int bits) {
  // Checking the range first also keeps a negative count from turning into a huge value in the
  // unsigned cast below.
  if (bits < MinRsaKeyBits()) return ErrRsaKeyTooSmall();
  if (bits > kMaxRsaKeyBits) return ErrRsaKeyTooBig();
  // EVP_RSA_gen uses the exponent 65537, so the new key meets CheckKey's exponent rule without
  // being passed through it.
  EvpPkeyPtr k(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!k) return internal::OpensslError("failed to generate rsa key");
  VTRY_ASSIGN(PrivKeyPtr priv, MakeRSAPrivate(std::move(k)));
  // The pair shares one public key object with the private key; no second copy is made.
  return KeyPair{priv, priv->GetPublic()};
}

}  // namespace p2p::crypto
