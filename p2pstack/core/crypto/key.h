// libp2p keys: the key abstraction, the four key types (Ed25519, RSA, secp256k1,
// ECDSA), and the key record (the "crypto.pb" protobuf PublicKey / PrivateKey
// messages: field 1 the type, field 2 the type's raw encoding) in which public keys
// are exchanged and private keys stored.
//
// Only Ed25519 keys are generated for node identities; the other types are decoded
// when a peer presents them, verified with, compared and re-encoded (the generators
// for them exist for tests and tools).
//
// Keys are immutable once made and shared by reference (KeyPtr types); every
// operation may be called from any number of threads at once. Failures are returned;
// an exception escaping the cryptographic libraries is caught at each operation's
// boundary (see core/internal/catch) and returned as "panic in <where>: ...".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::crypto {

enum class KeyType : int32_t {
  RSA = 0,
  Ed25519 = 1,
  Secp256k1 = 2,
  ECDSA = 3,
};

// The type's name ("RSA", "Ed25519", "Secp256k1", "ECDSA"), or its decimal value for a
// value outside the table.
std::string String(KeyType t);

class Key {
 public:
  virtual ~Key() = default;
  // Same key: same class compares the key material, otherwise basicEquals.
  virtual bool Equals(const Key& other) const = 0;
  // The type's raw encoding (the Data field of the key record). For private keys this
  // is secret material; callers wipe their copy when done.
  virtual vantle::util::Result<Bytes> Raw() const = 0;
  virtual KeyType Type() const = 0;
};

class PubKey;
using PubKeyPtr = std::shared_ptr<const PubKey>;

class PrivKey : public Key {
 public:
  virtual PubKeyPtr GetPublic() const = 0;
  // Signs the data itself (each type hashes as its scheme requires).
  virtual vantle::util::Result<Bytes> Sign(ByteView data) const = 0;
};
using PrivKeyPtr = std::shared_ptr<const PrivKey>;

class PubKey : public Key {
 public:
  // True for a valid signature of `data`. A signature that does not verify gives false
  // without error, except for RSA, whose verifier reports the failure as an error.
  // Unparseable signatures (secp256k1, ECDSA) give the parse error. An error always
  // means false.
  virtual vantle::util::Result<bool> Verify(ByteView data, ByteView sig) const = 0;
};

struct KeyPair {
  PrivKeyPtr priv;
  PubKeyPtr pub;
};

// A source of random bytes: fills `out` completely or fails.
using RandomReader = std::function<vantle::util::Status(std::span<uint8_t> out)>;
// The system's cryptographically secure source.
vantle::util::Status SystemRandom(std::span<uint8_t> out);

// ---- Generation ----

// Reads a 32-byte seed from `rand` and derives the key pair (RFC 8032). The only
// failure is the reader's, returned as is.
vantle::util::Result<KeyPair> GenerateEd25519Key(const RandomReader& rand);
vantle::util::Result<KeyPair> GenerateEd25519Key();  // system random source
// For tests and tools: RSA (within the size limits), ECDSA on P-256, secp256k1.
vantle::util::Result<KeyPair> GenerateRSAKeyPair(int bits);
vantle::util::Result<KeyPair> GenerateECDSAKeyPair();
vantle::util::Result<KeyPair> GenerateSecp256k1KeyPair();

// ---- The key record ----

vantle::util::Result<PubKeyPtr> UnmarshalPublicKey(ByteView record);
vantle::util::Result<Bytes> MarshalPublicKey(const PubKey& key);
vantle::util::Result<PrivKeyPtr> UnmarshalPrivateKey(ByteView record);
vantle::util::Result<Bytes> MarshalPrivateKey(const PrivKey& key);

// ---- Raw decoders, one per type ----

// Exactly 32 bytes.
vantle::util::Result<PubKeyPtr> UnmarshalEd25519PublicKey(ByteView data);
// 64 bytes seed||public, or the legacy 96 bytes seed||public||public. The public half
// is taken as stored, without checking it against the seed (see
// ValidateEd25519PrivateKey).
vantle::util::Result<PrivKeyPtr> UnmarshalEd25519PrivateKey(ByteView data);
// PKIX SubjectPublicKeyInfo DER / PKCS #1 RSAPrivateKey DER, then the size rule.
vantle::util::Result<PubKeyPtr> UnmarshalRsaPublicKey(ByteView data);
vantle::util::Result<PrivKeyPtr> UnmarshalRsaPrivateKey(ByteView data);
// SEC 1 compressed, uncompressed or hybrid point / 32-byte big-endian scalar (reduced
// modulo the group order).
vantle::util::Result<PubKeyPtr> UnmarshalSecp256k1PublicKey(ByteView data);
vantle::util::Result<PrivKeyPtr> UnmarshalSecp256k1PrivateKey(ByteView data);
// PKIX SubjectPublicKeyInfo DER / SEC 1 ECPrivateKey DER, on the named curves P-224,
// P-256, P-384 and P-521.
vantle::util::Result<PubKeyPtr> UnmarshalECDSAPublicKey(ByteView data);
vantle::util::Result<PrivKeyPtr> UnmarshalECDSAPrivateKey(ByteView data);

// ---- Ed25519 identity checks ----

// The public key RFC 8032 derives from a 32-byte seed.
vantle::util::Result<Bytes> DeriveEd25519PublicKey(ByteView seed);
// Fails unless `key` is an Ed25519 private key whose stored public half is the one
// its seed derives ("ed25519 public key does not match its seed"). Loaders of a
// node's own identity call it: signatures come from the seed, so a mismatching
// public half would make the node advertise an identity it cannot prove.
vantle::util::Status ValidateEd25519PrivateKey(const PrivKey& key);

// ---- Comparison ----

// Same type and equal raw encodings, compared in time that depends only on the length;
// false when either Raw fails.
bool basicEquals(const Key& a, const Key& b);

// ---- RSA size limits ----

// Modulus sizes accepted by the RSA decoders: at least MinRsaKeyBits() (2048, or 512
// when the weak-RSA switch held a true value when the first key was decoded; an error
// line says so once), at most kMaxRsaKeyBits.
inline constexpr int kMaxRsaKeyBits = 8192;
inline constexpr const char* kWeakRsaSwitch = "LIBP2P_ALLOW_WEAK_RSA_KEYS";
// Whether the switch's value turns it on: "1" or "true" (any case); unset, empty,
// "0" and anything else leave it off.
bool WeakRsaSwitchOn(const char* value);
// For a process whose nodes must never accept weak keys (the daemon): the switch is
// not read. Call it before any key is decoded.
void IgnoreWeakRsaSwitch();
int MinRsaKeyBits();
// "rsa keys must be >= %d bits to be useful" / "rsa keys must be <= %d bits".
const vantle::util::Error& ErrRsaKeyTooSmall();
const vantle::util::Error& ErrRsaKeyTooBig();

extern const vantle::util::Error& ErrBadKeyType;  // "invalid or unsupported key type"

}  // namespace p2p::crypto

template <>
struct fmt::formatter<p2p::crypto::KeyType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(p2p::crypto::KeyType t, Ctx& ctx) const {
    std::string s = p2p::crypto::String(t);
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
