// The Noise framework for the one protocol this stack speaks,
// Noise_XX_25519_ChaChaPoly_SHA256, over libcrypto: X25519 key agreement,
// ChaCha20-Poly1305 with the 12-byte nonce 0^4 || LE64(n) and 16-byte tag, SHA-256 and
// its HMAC-based HKDF. CipherState, SymmetricState and HandshakeState follow the
// framework's objects of the same names; the XX pattern is
//   -> e
//   <- e, ee, s, es
//   -> s, se
//
// Key material is wiped when the objects go. Not thread-safe: one owner at a time.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::noise {

inline constexpr size_t kDHLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;
// Every Noise message, handshake or transport, is at most this long.
inline constexpr size_t kMaxMessageLen = 65535;

using Key32 = std::array<uint8_t, 32>;

// An X25519 key pair.
struct DHKey {
  Key32 priv{};
  Key32 pub{};
  ~DHKey();
};
// A fresh pair from the secure random source.
vantle::util::Result<DHKey> GenerateDHKey();
// The pair of a given private key (test vectors).
vantle::util::Result<DHKey> DHKeyFromPrivate(std::span<const uint8_t, 32> priv);

class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;

  vantle::util::Status InitializeKey(std::span<const uint8_t, kKeyLen> k);
  bool HasKey() const { return ctx_ != nullptr; }

  // Encrypts `in` into `out` (in.size() + kTagLen bytes; `out` may start where `in`
  // does), or copies it when there is no key. Returns the bytes written.
  vantle::util::Result<size_t> EncryptWithAd(ByteView ad, ByteView in, std::span<uint8_t> out);
  // Decrypts `in` (ciphertext and tag) into `out` (in.size() - kTagLen bytes, may
  // start where `in` does), or copies it when there is no key. A failed check leaves
  // the nonce unchanged. Returns the plaintext length.
  vantle::util::Result<size_t> DecryptWithAd(ByteView ad, ByteView in, std::span<uint8_t> out);

  uint64_t Nonce() const { return n_; }
  void SetNonce(uint64_t n) { n_ = n; }  // for tests of nonce exhaustion

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;  // keyed once; each message sets only the nonce
  uint64_t n_ = 0;
};

class SymmetricState {
 public:
  SymmetricState();
  ~SymmetricState();
  void MixHash(ByteView data);
  vantle::util::Status MixKey(ByteView ikm);
  // Appends the result to `out` at `at` (its size must allow it); returns bytes written.
  vantle::util::Result<size_t> EncryptAndHash(ByteView plaintext, std::span<uint8_t> out);
  vantle::util::Result<size_t> DecryptAndHash(ByteView ciphertext, std::span<uint8_t> out);
  bool HasKey() const { return cipher_.HasKey(); }
  vantle::util::Status Split(CipherState& c1, CipherState& c2);
  const Key32& HandshakeHash() const { return h_; }

 private:
  Key32 ck_{};
  Key32 h_{};
  CipherState cipher_;
};

class HandshakeState {
 public:
  // `ephemeral` fixes the ephemeral key (test vectors); absent, a fresh one is made
  // when the first message is written.
  HandshakeState(bool initiator, ByteView prologue, const DHKey& local_static,
                 std::optional<Key32> ephemeral = std::nullopt);

  bool Initiator() const { return initiator_; }
  // Whose turn: true when this side writes the next handshake message.
  bool MyTurn() const { return (step_ % 2 == 0) == initiator_; }
  bool Done() const { return step_ == 3; }

  // The most a message adds to its payload (an ephemeral key, an encrypted static key
  // and two tags).
  static constexpr size_t kMaxOverhead = kDHLen + kDHLen + 2 * kTagLen;
  // Writes the message carrying `payload` into `out` (at least payload.size() +
  // kMaxOverhead bytes) and returns its length. When it is the last message, c1 and c2
  // are set (the initiator sends with c1, the responder with c2).
  vantle::util::Result<size_t> WriteMessage(ByteView payload, std::span<uint8_t> out, CipherState& c1,
                                            CipherState& c2);
  // The payload of `message` into `payload` (cleared first); c1 and c2 as above.
  vantle::util::Status ReadMessage(ByteView message, Bytes& payload, CipherState& c1, CipherState& c2);

  // The peer's static key, known once the message carrying it was read.
  const std::optional<Key32>& RemoteStatic() const { return rs_; }
  const Key32& LocalStaticPublic() const { return s_.pub; }
  const Key32& HandshakeHash() const { return ss_.HandshakeHash(); }

 private:
  vantle::util::Status DH(const DHKey& local, const Key32& remote);
  vantle::util::Status Finish(CipherState& c1, CipherState& c2);

  const bool initiator_;
  int step_ = 0;  // messages processed
  SymmetricState ss_;
  DHKey s_;
  DHKey e_;
  std::optional<Key32> fixed_e_;
  std::optional<Key32> rs_;
  std::optional<Key32> re_;
};

}  // namespace p2p::noise
