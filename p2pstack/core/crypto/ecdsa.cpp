// ECDSA keys on the NIST prime curves: PKIX public keys, SEC 1 private keys,
// signatures over SHA-256 in DER.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/crypto/openssl_util.h"
#include "p2pstack/core/internal/catch/catch.h"

namespace p2p::crypto {

using internal::EvpPkeyPtr;
using p2p::internal::Guard;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

namespace {

// Named curves only (explicit parameters are refused), and only the curves libp2p
// peers use; weak or exotic curves would make cheap-to-forge identities.
Status CheckCurve(EVP_PKEY* k) {
  char name[64] = {0};
  size_t len = 0;
  // A key whose group has no name fails here, before the name is compared with the accepted
  // curves.
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    return Error::New("x509: ecdsa key without a named curve");
  }
  int explicit_params = 0;
  // OpenSSL can recognise explicit parameters that match a known curve and still report its name,
  // so having a name does not prove that the key was encoded with one. This flag tells the two
  // apart.
  if (EVP_PKEY_get_int_param(k, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, &explicit_params) == 1 &&
      explicit_params != 0) {
    return Error::New("x509: ecdsa key with explicit curve parameters");
  }
  // The name is looked up as an OpenSSL short name, such as prime256v1 for P-256. An unknown name
  // gives NID_undef and ends in the default case.
  switch (OBJ_sn2nid(name)) {
    case NID_secp224r1:
    case NID_X9_62_prime256v1:
    case NID_secp384r1:
    case NID_secp521r1:
      return {};
    default:
      return Errorf("x509: unsupported elliptic curve {}", name);
  }
}

// Lets unique_ptr free the parsed signature on every return path of Verify.
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

class ECDSAPublicKey final : public PubKey {
 public:
  explicit ECDSAPublicKey(EvpPkeyPtr pub) : pub_(std::move(pub)) {}

  bool Equals(const Key& other) const override { return basicEquals(*this, other); }
  Result<Bytes> Raw() const override { return internal::EncodePkix(pub_.get()); }
  KeyType Type() const override { return KeyType::ECDSA; }
  // A signature that cannot be parsed is an error, while one that parses but does not match gives
  // false. Callers must check both the result and the value inside it.
  Result<bool> Verify(ByteView data, ByteView sig) const override {
    return Guard("ECDSA signature verification", [&]() -> Result<bool> {
      // Parse {R, S}; bytes after the DER sequence are ignored, as peers expect.
      const unsigned char* p = sig.data();
      // d2i moves the pointer it is given past what it has read, so it gets the local p. It stops
      // at the end of the sequence and leaves later bytes unread.
      std::unique_ptr<ECDSA_SIG, EcdsaSigFree> s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
      if (!s) return internal::OpensslError("asn1: failed to parse ecdsa signature");
      unsigned char* der = nullptr;
      // Encoding R and S again yields DER without the trailing bytes, which OpenSSL's own ECDSA
      // verification would reject. With der null, i2d allocates the buffer, so it has to be
      // released with OPENSSL_free after the check.
      int n = i2d_ECDSA_SIG(s.get(), &der);
      if (n <= 0) return internal::OpensslError("asn1: failed to encode ecdsa signature");
      int r = internal::DigestVerify(pub_.get(), EVP_sha256(), data, ByteView(der, static_cast<size_t>(n)));
      OPENSSL_free(der);
      return r == 1;
    });
  }

 private:
  EvpPkeyPtr pub_;
};

class ECDSAPrivateKey final : public PrivKey {
 public:
  ECDSAPrivateKey(EvpPkeyPtr priv, PubKeyPtr pub) : priv_(std::move(priv)), pub_(std::move(pub)) {}

  bool Equals(const Key& other) const override { return basicEquals(*this, other); }
  Result<Bytes> Raw() const override {
    return Guard("ECDSA private-key marshal", [&] { return internal::EncodeTypeSpecificPrivate(priv_.get()); });
  }
  KeyType Type() const override { return KeyType::ECDSA; }
  PubKeyPtr GetPublic() const override { return pub_; }
  Result<Bytes> Sign(ByteView data) const override {
    return Guard("ECDSA signing", [&] { return internal::DigestSign(priv_.get(), EVP_sha256(), data); });
  }

 private:
  EvpPkeyPtr priv_;
  PubKeyPtr pub_;
};

// Takes ownership of the private key. The public half is made first, while priv is still held
// here, because the last line moves priv into the new object. Curve and consistency checks are the
// caller's job.
Result<PrivKeyPtr> MakeECDSAPrivate(EvpPkeyPtr priv) {
  VTRY_ASSIGN(EvpPkeyPtr pub, internal::PublicOnly(priv.get()));
  auto pubkey = std::make_shared<ECDSAPublicKey>(std::move(pub));
  return PrivKeyPtr(std::make_shared<ECDSAPrivateKey>(std::move(priv), std::move(pubkey)));
}

}  // namespace

Result<PubKeyPtr> UnmarshalECDSAPublicKey(ByteView data) {
  return Guard("ECDSA public-key unmarshal", [&]() -> Result<PubKeyPtr> {
    VTRY_ASSIGN(EvpPkeyPtr k, internal::DecodePkix(data));
    // PKIX can carry other key types such as RSA, so the type is settled before CheckCurve asks
    // for a curve name.
    if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return Error::New("not an ecdsa public key");
    VTRY(CheckCurve(k.get()));
    return PubKeyPtr(std::make_shared<ECDSAPublicKey>(std::move(k)));
  });
}

Result<PrivKeyPtr> UnmarshalECDSAPrivateKey(ByteView data) {
  return Guard("ECDSA private-key unmarshal", [&]() -> Result<PrivKeyPtr> {
    VTRY_ASSIGN(EvpPkeyPtr k, internal::DecodeTypeSpecificPrivate(data, "EC"));
    if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return Error::New("not an ecdsa private key");
    // The curve is checked before the pairwise check, so no point arithmetic for that check is
    // done on a curve that will be refused.
    VTRY(CheckCurve(k.get()));
    // The stored public point must be the scalar's, or signatures would not verify
    // under the key this record advertises.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // Only 1 means that the pair matches; a context that could not be created is refused in the
    // same way.
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
      return internal::OpensslError("x509: invalid ecdsa private key");
    }
    return MakeECDSAPrivate(std::move(k));
  });
}

Result<KeyPair> GenerateECDSAKeyPair() {
  // P-256 is one of the curves CheckCurve accepts, so a generated key needs no check here.
  EvpPkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return internal::OpensslError("failed to generate ecdsa key");
  VTRY_ASSIGN(PrivKeyPtr priv, MakeECDSAPrivate(std::move(k)));
  return KeyPair{priv, priv->GetPublic()};
}

}  // namespace p2p::crypto
