/*
 * Builds and consumes the three messages of the XX handshake and derives the two transport ciphers
 * from them. WriteMessage and ReadMessage alternate between the sides as step_ dictates, and both
 * feed the same sequence of hash and key mixes into their SymmetricState, so that sides which
 * disagree end in a failed tag check. Each X25519 result passes through MixKey, which moves the
 * chaining key and rekeys the cipher. After the third message Finish splits the chaining key into
 * the caller's c1 and c2. A handshake that fails midway must be dropped, since its hash and keys
 * may have moved while step_ has not.
 */
#include "p2pstack/p2p/security/noise/handshake_state.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/core_names.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/random.h"
#include "quic/internal/handshake/cipher_suite.h"

namespace p2p::noise {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
static_assert(kProtocolName.size() == kHashLen, "the name is the initial hash as it stands");

// Shared by the truncation checks of ReadMessage; a message that is long enough but fails its tag
// gets a different error.
const Error& ErrShortMessage = Error::Sentinel("noise: invalid message length");

// The nonce exhaustion mark: 2^64-1 is never used.
constexpr uint64_t kMaxNonce = UINT64_MAX;

// Takes the oldest entry of the thread's libcrypto error queue and clears the rest, so that
// leftovers are not blamed for a later, unrelated failure. With an empty queue the text is `what`
// alone.
Error CryptoError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(std::string(what) + ": " + buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Example: n = 258 (0x0102) gives out[4] = 2, out[5] = 1 and zeros elsewhere.
void Nonce12(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// SHA-256 of a || b.
void Sha256(ByteView a, ByteView b, Key32& out) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int len = 0;
  if (c == nullptr || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(c, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(c, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(c, out.data(), &len) != 1) {
    out.fill(0);
  }
  EVP_MD_CTX_free(c);
}

// The framework's HKDF with two outputs: HKDF-Extract with the chaining key as salt,
// then 64 bytes of HKDF-Expand with empty info.
void Hkdf2(const Key32& ck, ByteView ikm, Key32& out1, Key32& out2) {
  // `out1` may be the same object as `ck`, as it is in MixKey: the salt is fully consumed here,
  // before either output is written.
  std::vector<uint8_t> prk = quic::handshake::hkdfExtract(EVP_sha256(), ck, ikm);
  std::array<uint8_t, 64> okm;
  quic::handshake::hkdfExpand(EVP_sha256(), prk, {}, okm);
  std::memcpy(out1.data(), okm.data(), 32);
  std::memcpy(out2.data(), okm.data() + 32, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(okm.data(), okm.size());
}

}  // namespace

// Declaring a destructor suppresses the implicit move, so a DHKey is copied when returned or
// assigned, and each copy wipes its own private half.
DHKey::~DHKey() { OPENSSL_cleanse(priv.data(), priv.size()); }

Result<DHKey> DHKeyFromPrivate(std::span<const uint8_t, 32> priv) {
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!k) return CryptoError("x25519 private key");
  DHKey out;
  std::memcpy(out.priv.data(), priv.data(), 32);
  size_t len = out.pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), out.pub.data(), &len) != 1 || len != 32) {
    return CryptoError("x25519 public key");
  }
  return out;
}

Result<DHKey> GenerateDHKey() {
  Key32 priv;
  // A failure of the random source returns here, before any key is derived from the zero-filled or
  // partly filled array.
  VTRY(vantle::util::RandomBytes(priv));
  auto k = DHKeyFromPrivate(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  return k;
}

// ---- CipherState ----

CipherState::~CipherState() { EVP_CIPHER_CTX_free(ctx_); }

// The nonce travels with its key, so the new owner continues the count. The source ends up without
// a key: HasKey() turns false on it.
CipherState::CipherState(CipherState&& o) noexcept : ctx_(o.ctx_), n_(o.n_) { o.ctx_ = nullptr; }

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  // Without this test a self-move would free the context and then null the pointer, losing the
  // key.
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = o.ctx_;
    n_ = o.n_;
    o.ctx_ = nullptr;
  }
  return *this;
}

Status CipherState::InitializeKey(std::span<const uint8_t, kKeyLen> k) {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  // Counting restarts at 0 because nonces need to be unique only under one key, and every call
  // installs a key.
  n_ = 0;
  // The key schedule is kept in the context; EVP_CIPHER_CTX_free wipes it.
  if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr, -1) != 1) {
    // HasKey() looks at the pointer alone, so a context whose setup failed must not stay behind.
    // Freeing null is harmless if the allocation itself failed.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    return CryptoError("chacha20-poly1305 key");
  }
  return {};
}

Result<size_t> CipherState::EncryptWithAd(ByteView ad, ByteView in, std::span<uint8_t> out) {
  // Before the first MixKey there is no key, and message 1 passes through here as plaintext with
  // no tag added. The buffers may overlap, hence memmove; the empty case is skipped because its
  // pointers may be null.
  if (!ctx_) {
    if (out.size() < in.size()) return Error::New("noise: output buffer too small");
    if (!in.empty()) std::memmove(out.data(), in.data(), in.size());
    return in.size();
  }
  if (out.size() < in.size() + kTagLen) return Error::New("noise: output buffer too small");
  if (n_ == kMaxNonce) return Error::New("noise: nonce exhausted");
  uint8_t iv[12];
  Nonce12(n_, iv);
  int len = 0;
  // libcrypto's AEAD interface fixes this order: nonce, associated data (fed with a null output),
  // text, final step, and then the tag, which is placed right behind the ciphertext. Null cipher
  // and key arguments keep the key schedule already in the context.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx_, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_, out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + in.size()) != 1) {
    return CryptoError("chacha20-poly1305 encrypt");
  }
  // Advanced only after success, in step with the peer's DecryptWithAd, which counts accepted
  // messages the same way.
  ++n_;
  return in.size() + kTagLen;
}

Result<size_t> CipherState::DecryptWithAd(ByteView ad, ByteView in, std::span<uint8_t> out) {
  if (!ctx_) {
    if (out.size() < in.size()) return Error::New("noise: output buffer too small");
    if (!in.empty()) std::memmove(out.data(), in.data(), in.size());
    return in.size();
  }
  if (in.size() < kTagLen) return Error::New("chacha20poly1305: message authentication failed");
  // Cannot wrap, thanks to the length check above. An encrypted static key of 48 bytes gives n =
  // 32.
  const size_t n = in.size() - kTagLen;
  if (out.size() < n) return Error::New("noise: output buffer too small");
  if (n_ == kMaxNonce) return Error::New("noise: nonce exhausted");
  uint8_t iv[12];
  Nonce12(n_, iv);
  uint8_t tag[kTagLen];
  std::memcpy(tag, in.data() + n, kTagLen);  // `out` may overwrite it in place
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(ctx_, out.data(), &len, in.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) {
    return CryptoError("chacha20-poly1305 decrypt");
  }
  // The tag comparison happens in this call, after the plaintext has already been written to
  // `out`; that is why a failure has to wipe the buffer.
  if (EVP_DecryptFinal_ex(ctx_, out.data() + len, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), n);  // nothing unauthenticated is left behind
    return Error::New("chacha20poly1305: message authentication failed");
  }
  ++n_;
  return n;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState() {
  std::memcpy(h_.data(), kProtocolName.data(), kHashLen);
  // Both values start equal and then part: MixHash moves h_ alone, MixKey moves ck_ alone.
  ck_ = h_;
}

// h_ is not wiped because it is no secret: HandshakeHash() hands it out.
SymmetricState::~SymmetricState() { OPENSSL_cleanse(ck_.data(), ck_.size()); }

void SymmetricState::MixHash(ByteView data) {
  Key32 next;
  Sha256(h_, data, next);
  h_ = next;
}

Status SymmetricState::MixKey(ByteView ikm) {
  Key32 k;
  // The first output replaces ck_, so every later key depends on all key agreements so far; the
  // second becomes the cipher key, with its nonce back at 0.
  Hkdf2(ck_, ikm, ck_, k);
  Status s = cipher_.InitializeKey(k);
  OPENSSL_cleanse(k.data(), k.size());
  return s;
}

Result<size_t> SymmetricState::EncryptAndHash(ByteView plaintext, std::span<uint8_t> out) {
  // The associated data is the hash before this message, which ties the ciphertext to the whole
  // transcript. The hash then absorbs what goes over the wire, not the plaintext, so that the
  // reader can compute the same value.
  VTRY_ASSIGN(size_t n, cipher_.EncryptWithAd(h_, plaintext, out));
  MixHash(ByteView(out.data(), n));
  return n;
}

Result<size_t> SymmetricState::DecryptAndHash(ByteView ciphertext, std::span<uint8_t> out) {
  // The hash takes the ciphertext, which decrypting in place would overwrite.
  Key32 next;
  Sha256(h_, ciphertext, next);
  VTRY_ASSIGN(size_t n, cipher_.DecryptWithAd(h_, ciphertext, out));
  // Committed only once the tag has been accepted; a refused ciphertext leaves h_ as it was.
  h_ = next;
  return n;
}

Status SymmetricState::Split(CipherState& c1, CipherState& c2) {
  Key32 k1, k2;
  // ck_ stays unchanged, so a second call would yield the same two keys with nonces at 0. The
  // Done() checks in WriteMessage and ReadMessage keep this to one call per handshake.
  Hkdf2(ck_, {}, k1, k2);
  Status s = c1.InitializeKey(k1);
  if (s) s = c2.InitializeKey(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  return s;
}

// ---- HandshakeState ----

HandshakeState::HandshakeState(bool initiator, ByteView prologue, const DHKey& local_static,
                               std::optional<Key32> ephemeral)
    : initiator_(initiator), fixed_e_(ephemeral) {
  s_.priv = local_static.priv;
  s_.pub = local_static.pub;
  // Mixed in even when empty, since hashing nothing still changes h_. Differing prologues go
  // unnoticed in message 1, which has no tag, and make the initiator's first decryption in message
  // 2 fail.
  ss_.MixHash(prologue);
}

Status HandshakeState::DH(const DHKey& local, const Key32& remote) {
  PkeyPtr l(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, local.priv.data(), local.priv.size()));
  PkeyPtr r(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
  if (!l || !r) return CryptoError("x25519 key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(l.get(), nullptr));
  Key32 shared;
  size_t len = shared.size();
  // libcrypto refuses a result of all zeros (a low-order peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), r.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return CryptoError("x25519 key agreement failed");
  }
  Status s = ss_.MixKey(shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  return s;
}

Status HandshakeState::Finish(CipherState& c1, CipherState& c2) {
  // Called after step_ was advanced; until the third message c1 and c2 are left untouched.
  if (step_ != 3) return {};
  return ss_.Split(c1, c2);
}

Result<size_t> HandshakeState::WriteMessage(ByteView payload, std::span<uint8_t> out, CipherState& c1,
                                            CipherState& c2) {
  if (Done()) return Error::New("noise: handshake already complete");
  if (!MyTurn()) return Error::New("noise: not this side's turn to write");
  // These checks precede any change of state, so a caller refused here can call again. The bound
  // is the worst case, 32 + 48 + 16 = 96 bytes for message 2, and it lets the lambdas below append
  // without checks of their own.
  if (out.size() < payload.size() + kMaxOverhead) return Error::New("noise: output buffer too small");
  size_t at = 0;
  auto append_key = [&](const Key32& k) {
    std::memcpy(out.data() + at, k.data(), k.size());
    at += k.size();
  };
  auto append_encrypted = [&](ByteView plain) -> Status {
    VTRY_ASSIGN(size_t n, ss_.EncryptAndHash(plain, out.subspan(at)));
    at += n;
    return {};
  };
  auto new_ephemeral = [&]() -> Status {
    if (fixed_e_) {
      VTRY_ASSIGN(e_, DHKeyFromPrivate(*fixed_e_));
    } else {
      VTRY_ASSIGN(e_, GenerateDHKey());
    }
    append_key(e_.pub);
    ss_.MixHash(e_.pub);
    return {};
  };
  switch (step_) {
    case 0:  // -> e
      VTRY(new_ephemeral());
      break;
    // The static key is encrypted under the key from ee; the second agreement then rekeys before
    // the payload. A 7-byte payload makes 32 + 48 + 7 + 16 = 103 bytes. re_ was set by reading
    // message 1.
    case 1:  // <- e, ee, s, es
      VTRY(new_ephemeral());
      VTRY(DH(e_, *re_));
      VTRY(append_encrypted(s_.pub));
      VTRY(DH(s_, *re_));
      break;
    case 2:  // -> s, se
      // Still under the key message 2 ended with, whose payload used nonce 0, so the static key
      // goes out with nonce 1.
      VTRY(append_encrypted(s_.pub));
      VTRY(DH(s_, *re_));
      break;
  }
  VTRY(append_encrypted(payload));
  if (at > kMaxMessageLen) return Error::New("noise: message is too long");
  ++step_;
  VTRY(Finish(c1, c2));
  return at;
}

Status HandshakeState::ReadMessage(ByteView message, Bytes& payload, CipherState& c1, CipherState& c2) {
  if (Done()) return Error::New("noise: handshake already complete");
  if (MyTurn()) return Error::New("noise: not this side's turn to read");
  if (message.size() > kMaxMessageLen) return Error::New("noise: message is too long");
  const Error& short_msg = ErrShortMessage;
  payload.clear();
  auto take_key = [&](Key32& k) -> Status {
    if (message.size() < kDHLen) return short_msg;
    std::memcpy(k.data(), message.data(), kDHLen);
    message = message.subspan(kDHLen);
    return {};
  };
  auto take_static = [&]() -> Status {
    // Example: 32 + 16 = 48 bytes, as a key agreement has already set a key in both steps that
    // call this.
    const size_t len = kDHLen + (ss_.HasKey() ? kTagLen : 0);
    if (message.size() < len) return short_msg;
    Key32 k;
    VTRY_ASSIGN(size_t n, ss_.DecryptAndHash(message.first(len), k));
    (void)n;
    rs_ = k;
    message = message.subspan(len);
    return {};
  };
  switch (step_) {
    case 0: {  // -> e
      Key32 re;
      VTRY(take_key(re));
      re_ = re;
      ss_.MixHash(re);
      break;
    }
    case 1: {  // <- e, ee, s, es
      Key32 re;
      VTRY(take_key(re));
      re_ = re;
      ss_.MixHash(re);
      VTRY(DH(e_, *re_));
      VTRY(take_static());
      // The writer computes the same secret from the other halves, as DH(s_, *re_). Mixing it in
      // means that the payload tag below verifies only if the peer holds the private key of rs_.
      VTRY(DH(e_, *rs_));
      break;
    }
    case 2: {  // -> s, se
      VTRY(take_static());
      VTRY(DH(e_, *rs_));
      break;
    }
  }
  if (ss_.HasKey() && message.size() < kTagLen) return short_msg;
  // What remains after the keys were taken is the payload and its tag: a message 2 of 103 bytes
  // leaves 103 - 32 - 48 = 23, so 7 bytes of payload. The check above keeps the subtraction from
  // wrapping.
  payload.resize(message.size() - (ss_.HasKey() ? kTagLen : 0));
  VTRY_ASSIGN(size_t n, ss_.DecryptAndHash(message, payload));
  payload.resize(n);
  ++step_;
  return Finish(c1, c2);
}

}  // namespace p2p::noise
