/*
 * Derives packet protection keys from traffic secrets and runs the AEADs that use them. createAEAD
 * expands a secret into key and IV with the labels of the QUIC version, through HKDF built on a
 * reusable HMAC, and gives both to an xorNonceAEAD. That object combines its IV with each packet
 * number and calls the OpenSSL provider's functions directly, or the EVP interface where they
 * cannot be found. Fetched algorithms live as long as the process, while cipher contexts belong to
 * one object and are created on first use. Set-up and sealing failures end the process; a packet
 * that does not open yields false.
 */
#include "quic/internal/handshake/cipher_suite.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "quic/internal/utils/invariant.h"

namespace quic::handshake {
namespace {

// The shared executor's threads may still seal, open and derive keys while the process
// exits, past its exit handlers. OpenSSL would free its state from an exit handler
// under them; it stays for the life of the process instead (the system reclaims it).
// Only the first initialisation of OpenSSL in the process decides this, so it is made
// during static initialisation.
const bool openSSLKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The first call fetches all three ciphers, and static initialisation makes that happen once even
// with several threads. One that is unavailable stays null and matters only when it is requested.
const EVP_CIPHER* fetchedCipher(AEADAlgorithm alg, size_t keyLen) {
  // Fetched once: an implicit fetch per key set-up would cost a provider look-up.
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const EVP_CIPHER* c = nullptr;
  if (alg == AEADAlgorithm::ChaCha20Poly1305) {
    c = chacha;
  } else {
    // Other lengths, such as 24, select nothing and end in the failure below.
    c = keyLen == 16 ? aes128 : keyLen == 32 ? aes256 : nullptr;
  }
  if (c == nullptr) Fatalf("xorNonceAEAD", "no AEAD cipher for key length {}", keyLen);
  return c;
}

// Whether the colon-separated names of a provider's algorithm include name.
bool namesInclude(const char* names, const char* name) {
  const size_t n = std::strlen(name);
  for (const char* p = names; *p != 0;) {
    const char* end = std::strchr(p, ':');
    const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    // Comparing lengths first prevents prefix matches: in "AES-128-GCM-SIV:x" the first name has
    // 15 characters, so "AES-128-GCM" with 11 does not match it. Case is ignored.
    if (len == n && strncasecmp(p, name, n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

}  // namespace

// The functions of the provider that implements a fetched AEAD. Called directly they
// do the same work as the EVP calls, without the EVP layer's look-ups of parameters by
// name on every nonce and tag (the IV length on each nonce set-up, the tag through a
// generic control call), which cost more per packet than the parameters' use.
struct providerAEAD {
  // The provider's own context, which newctx needs to create a cipher context.
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getCtxParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setCtxParams = nullptr;

  // The direct path calls these without further checks, so a partly filled table must not be used.
  bool complete() const {
    return newctx && freectx && einit && dinit && update && final && getCtxParams && setCtxParams;
  }
};

namespace {

// The provider functions of c, or nullptr (the EVP calls are used then): its provider
// lists exactly one implementation under c's name, with every function needed.
const providerAEAD* lookUpProviderAEAD(const EVP_CIPHER* c) {
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(c);
  const char* name = EVP_CIPHER_get0_name(c);
  if (prov == nullptr || name == nullptr) return nullptr;
  int noStore = 0;
  // The returned table is borrowed and is handed back with the unquery call below.
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noStore);
  if (algs == nullptr) return nullptr;
  const OSSL_ALGORITHM* found = nullptr;
  int matches = 0;
  // The table ends with an entry whose names are null.
  for (const OSSL_ALGORITHM* a = algs; a->algorithm_names != nullptr; ++a) {
    if (namesInclude(a->algorithm_names, name)) {
      found = a;
      // Counting on instead of stopping at the first match reveals a name with several
      // implementations, for which the choice would be ambiguous.
      ++matches;
    }
  }
  providerAEAD f;
  if (matches == 1) {
    for (const OSSL_DISPATCH* d = found->implementation; d->function_id != 0; ++d) {
      // OSSL_DISPATCH stores untyped function pointers; the OSSL_FUNC_ helpers convert each one to
      // its proper signature.
      switch (d->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX:
          f.newctx = OSSL_FUNC_cipher_newctx(d);
          break;
        case OSSL_FUNC_CIPHER_FREECTX:
          f.freectx = OSSL_FUNC_cipher_freectx(d);
          break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
          f.einit = OSSL_FUNC_cipher_encrypt_init(d);
          break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
          f.dinit = OSSL_FUNC_cipher_decrypt_init(d);
          break;
        case OSSL_FUNC_CIPHER_UPDATE:
          f.update = OSSL_FUNC_cipher_update(d);
          break;
        case OSSL_FUNC_CIPHER_FINAL:
          f.final = OSSL_FUNC_cipher_final(d);
          break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          f.getCtxParams = OSSL_FUNC_cipher_get_ctx_params(d);
          break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
          f.setCtxParams = OSSL_FUNC_cipher_set_ctx_params(d);
          break;
        default:
          break;
      }
    }
  }
  // The needed pointers have been copied into f by now, so the table can be returned on success
  // and failure alike.
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  if (matches != 1 || !f.complete()) return nullptr;
  return new providerAEAD(f);  // kept for the life of the process, as the fetched ciphers are
}

// A null result is remembered too, so the search through the provider's table is not repeated for
// each new key.
const providerAEAD* providerFor(AEADAlgorithm alg, size_t keyLen) {
  static const providerAEAD* aes128 = lookUpProviderAEAD(fetchedCipher(AEADAlgorithm::AESGCM, 16));
  static const providerAEAD* aes256 = lookUpProviderAEAD(fetchedCipher(AEADAlgorithm::AESGCM, 32));
  static const providerAEAD* chacha = lookUpProviderAEAD(fetchedCipher(AEADAlgorithm::ChaCha20Poly1305, 32));
  if (alg == AEADAlgorithm::ChaCha20Poly1305) return chacha;
  // Any AES key length other than 16 means 32 here, which the xorNonceAEAD constructor has already
  // enforced.
  return keyLen == 16 ? aes128 : aes256;
}

// HMAC (RFC 2104) over a digest fetched once, on a per-thread digest context: the
// MAC API's generic lookups and its context copies (a dozen allocations per call)
// cost more than the hashing for the short outputs the handshake derives; this way a
// call costs the two digest initialisations.
class hmacTemplate {
 public:
  explicit hmacTemplate(const char* digest) : md_(EVP_MD_fetch(nullptr, digest, nullptr)) {
    if (md_ == nullptr) Fatal("hkdf", "HMAC digest unavailable");
    size_ = static_cast<size_t>(EVP_MD_get_size(md_));
    block_ = static_cast<size_t>(EVP_MD_get_block_size(md_));
    // These bounds protect the fixed buffers in mac, and a digest no longer than a block lets a
    // hashed key fit into the pad. SHA-256 has 32 and 64 bytes, SHA-384 has 48 and 128.
    if (size_ > EVP_MAX_MD_SIZE || block_ > kMaxBlock || size_ > block_) Fatal("hkdf", "unexpected HMAC digest sizes");
  }

  size_t size() const { return size_; }

  // HMAC(key, parts...) into out (size() bytes).
  void mac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) const {
    EVP_MD_CTX* c = threadContext();
    std::array<uint8_t, kMaxBlock> pad{};
    std::array<uint8_t, EVP_MAX_MD_SIZE> inner{};
    unsigned n = 0;
    // Once ok turns false the remaining digest steps are skipped, but the key material is still
    // wiped before the process ends.
    bool ok = c != nullptr;
    if (ok && key.size() > block_) {  // a long key is hashed first
      ok = EVP_DigestInit_ex2(c, md_, nullptr) == 1 && EVP_DigestUpdate(c, key.data(), key.size()) == 1 &&
           EVP_DigestFinal_ex(c, pad.data(), &n) == 1;
    } else if (!key.empty()) {
      std::memcpy(pad.data(), key.data(), key.size());
    }
    // Bytes beyond the key are zero and become the plain pad value, as HMAC requires for short
    // keys.
    for (size_t i = 0; i < block_; ++i) pad[i] ^= kInnerPad;
    ok = ok && EVP_DigestInit_ex2(c, md_, nullptr) == 1 && EVP_DigestUpdate(c, pad.data(), block_) == 1;
    for (auto p : parts) ok = ok && EVP_DigestUpdate(c, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(c, inner.data(), &n) == 1 && n == size_;
    // One XOR removes the inner pad and applies the outer: a key byte 0x00 stands at 0x36 here,
    // and 0x36 ^ (0x36 ^ 0x5c) gives 0x5c.
    for (size_t i = 0; i < block_; ++i) pad[i] ^= kInnerPad ^ kOuterPad;
    // out is written only in this last step, after all parts were hashed, so it may overlap one of
    // them. hkdfExpand relies on that.
    ok = ok && EVP_DigestInit_ex2(c, md_, nullptr) == 1 && EVP_DigestUpdate(c, pad.data(), block_) == 1 &&
         EVP_DigestUpdate(c, inner.data(), size_) == 1 && EVP_DigestFinal_ex(c, out, &n) == 1 && n == size_;
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(inner.data(), inner.size());
    if (!ok) Fatal("hkdf", "quic: HKDF-Expand-Label invocation failed unexpectedly");
  }

 private:
  static constexpr size_t kMaxBlock = 128;  // SHA-384's
  static constexpr uint8_t kInnerPad = 0x36;
  static constexpr uint8_t kOuterPad = 0x5c;

  static EVP_MD_CTX* threadContext() {
    struct freer {
      void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    // Each thread reuses its own context and frees it when the thread ends. It is null if the
    // allocation failed, which mac checks.
    thread_local std::unique_ptr<EVP_MD_CTX, freer> ctx(EVP_MD_CTX_new());
    return ctx.get();
  }

  EVP_MD* md_ = nullptr;  // kept for the life of the process
  size_t size_ = 0;
  size_t block_ = 0;
};

const hmacTemplate& hmacFor(const EVP_MD* hash) {
  static const hmacTemplate sha256("SHA256");
  static const hmacTemplate sha384("SHA384");
  // The argument only selects by type; the hashing itself runs on the digest fetched by the
  // template.
  switch (EVP_MD_get_type(hash)) {
    case NID_sha256:
      return sha256;
    case NID_sha384:
      return sha384;
    default:
      Fatalf("hkdf", "no HKDF for digest {}", EVP_MD_get0_name(hash));
  }
}

// Each row ties a TLS suite ID to its digest, key length in bytes and AEAD factory. The digest
// also sets the length of the secrets, 32 or 48 bytes.
const cipherSuite kSuites[] = {
    {kTLSAES128GCMSHA256, EVP_sha256, 16, AEADAlgorithm::AESGCM, aeadAESGCMTLS13},
    {kTLSAES256GCMSHA384, EVP_sha384, 32, AEADAlgorithm::AESGCM, aeadAESGCMTLS13},
    {kTLSChaCha20Poly1305SHA256, EVP_sha256, 32, AEADAlgorithm::ChaCha20Poly1305, aeadChaCha20Poly1305},
};

// The labels differ between versions, so the same secret gives different keys in each.
const VersionLabels kLabelsV1{"quic key", "quic iv", "quic hp", "quic ku"};
const VersionLabels kLabelsV2{"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"};

}  // namespace

size_t cipherSuite::HashLen() const { return static_cast<size_t>(EVP_MD_get_size(Hash())); }

// An unknown ID ends the process, so callers must pass only IDs from the table. CipherSuiteName
// accepts any ID.
const cipherSuite& getCipherSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.ID == id) return s;
  }
  Fatalf("cipherSuite", "unknown cypher suite: {}", id);
}

std::string_view CipherSuiteName(uint16_t id) {
  switch (id) {
    case kTLSAES128GCMSHA256:
      return "TLS_AES_128_GCM_SHA256";
    case kTLSAES256GCMSHA384:
      return "TLS_AES_256_GCM_SHA384";
    case kTLSChaCha20Poly1305SHA256:
      return "TLS_CHACHA20_POLY1305_SHA256";
    default:
      return "unknown";
  }
}

const VersionLabels& LabelsFor(protocol::Version v) {
  // Every version other than Version2 gets the version 1 labels.
  return v == protocol::Version2 ? kLabelsV2 : kLabelsV1;
}

std::vector<uint8_t> hkdfExtract(const EVP_MD* hash, std::span<const uint8_t> salt,
                                 std::span<const uint8_t> ikm) {
  const hmacTemplate& h = hmacFor(hash);
  std::vector<uint8_t> out(h.size());
  // Declared outside the branch because salt may point into it until mac has run.
  std::vector<uint8_t> zeros;
  if (salt.empty()) {  // RFC 5869: no salt is a string of HashLen zeros
    zeros.assign(h.size(), 0);
    salt = zeros;
  }
  // The salt acts as the HMAC key and the input secret as the message, not the other way round.
  h.mac(salt, {ikm}, out.data());
  return out;
}

void hkdfExpand(const EVP_MD* hash, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                std::span<uint8_t> out) {
  const hmacTemplate& h = hmacFor(hash);
  // The block counter is a single byte, which allows at most 255 blocks: 8160 bytes with SHA-256.
  if (out.size() > 255 * h.size()) Fatal("hkdf", "quic: HKDF-Expand-Label invocation failed unexpectedly");
  // T(i) = HMAC(PRK, T(i-1) | info | i), concatenated (RFC 5869 section 2.3).
  std::array<uint8_t, EVP_MAX_MD_SIZE> t{};
  // A length of 0 makes T(0) the empty string in the first round.
  size_t tLen = 0;
  // For 48 bytes with SHA-256, the first round copies 32 and the second the remaining 16. An empty
  // output runs no round.
  for (size_t done = 0, i = 1; done < out.size(); ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    h.mac(prk, {std::span<const uint8_t>(t.data(), tLen), info, std::span<const uint8_t>(&counter, 1)}, t.data());
    tLen = h.size();
    const size_t n = std::min(tLen, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  // The last block is derived key material, so it is not left on the stack.
  OPENSSL_cleanse(t.data(), t.size());
}

std::vector<uint8_t> hkdfExpandLabel(const EVP_MD* hash, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label,
                                     size_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // The length is encoded in two bytes and the label and context sizes in one byte each; larger
  // values would be cut off silently.
  if (length > 0xffff || kPrefix.size() + label.size() > 255 || context.size() > 255) {
    Fatal("hkdf", "quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
  // HkdfLabel: length, the prefixed label and the context, each of bounded size.
  std::array<uint8_t, 2 + 1 + 255 + 1 + 255> info;
  size_t n = 0;
  // The fields are written in network byte order. For "quic key", length 16 and no context, info
  // is 00 10, then 0e, the 14 characters "tls13 quic key" and 00, 18 bytes in all.
  info[n++] = static_cast<uint8_t>(length >> 8);
  info[n++] = static_cast<uint8_t>(length);
  info[n++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  n = std::copy(kPrefix.begin(), kPrefix.end(), info.begin() + n) - info.begin();
  n = std::copy(label.begin(), label.end(), info.begin() + n) - info.begin();
  info[n++] = static_cast<uint8_t>(context.size());
  n = std::copy(context.begin(), context.end(), info.begin() + n) - info.begin();
  std::vector<uint8_t> out(length);
  hkdfExpand(hash, secret, std::span<const uint8_t>(info.data(), n), out);
  return out;
}

// Checks the lengths and copies key and IV, but creates no cipher context yet; the key is kept
// because context() needs it later.
xorNonceAEAD::xorNonceAEAD(AEADAlgorithm alg, std::span<const uint8_t> key, std::span<const uint8_t> iv)
    : alg_(alg), keyLen_(key.size()) {
  if (iv.size() != kIVLen) Fatal("xorNonceAEAD", "tls: internal error: wrong nonce length");
  if (alg == AEADAlgorithm::ChaCha20Poly1305 && key.size() != 32) Fatal("xorNonceAEAD", "chacha20poly1305: bad key length");
  if (key.size() != 16 && key.size() != 32) Fatalf("xorNonceAEAD", "invalid AEAD key length {}", key.size());
  std::copy(key.begin(), key.end(), key_.begin());
  std::copy(iv.begin(), iv.end(), nonceMask_.begin());
  // Null selects the EVP path for the whole life of the object, including how its contexts are
  // freed.
  provider_ = providerFor(alg, keyLen_);
}

xorNonceAEAD::~xorNonceAEAD() { release(); }

// The contexts must be freed by the interface that created them, so this has to run while
// provider_ still has its old value.
void xorNonceAEAD::release() {
  for (void* ctx : {sealCtx_, openCtx_}) {
    if (ctx == nullptr) continue;
    if (provider_) {
      provider_->freectx(ctx);
    } else {
      EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx));
    }
  }
  sealCtx_ = openCtx_ = nullptr;
  OPENSSL_cleanse(key_.data(), key_.size());
}

xorNonceAEAD::xorNonceAEAD(xorNonceAEAD&& o) noexcept
    : alg_(o.alg_), key_(o.key_), keyLen_(o.keyLen_), nonceMask_(o.nonceMask_), provider_(o.provider_),
      sealCtx_(o.sealCtx_), openCtx_(o.openCtx_) {
  // Without this, both destructors would free the same contexts. The source keeps no copy of the
  // key either.
  o.sealCtx_ = o.openCtx_ = nullptr;
  OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

xorNonceAEAD& xorNonceAEAD::operator=(xorNonceAEAD&& o) noexcept {
  // Moving an object onto itself would otherwise free its contexts and wipe its key.
  if (this != &o) {
    // Frees the old contexts before provider_ is replaced, as the new value may belong to the
    // other interface.
    release();
    alg_ = o.alg_;
    key_ = o.key_;
    keyLen_ = o.keyLen_;
    nonceMask_ = o.nonceMask_;
    provider_ = o.provider_;
    sealCtx_ = o.sealCtx_;
    openCtx_ = o.openCtx_;
    o.sealCtx_ = o.openCtx_ = nullptr;
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
  }
  return *this;
}

// Returns the context for one direction and creates it on first use. The key is set up only then;
// later packets change just the nonce, and an object that only seals never allocates an opening
// context.
void* xorNonceAEAD::context(bool seal) {
  // A reference to the member, so that assigning to ctx stores the new context in the object.
  void*& ctx = seal ? sealCtx_ : openCtx_;
  if (ctx != nullptr) return ctx;
  if (provider_) {
    ctx = provider_->newctx(provider_->provctx);
    if (ctx == nullptr) Fatal("xorNonceAEAD", "cipher context allocation failed");
    auto init = seal ? provider_->einit : provider_->dinit;
    // The IV passed here is only a starting value; Seal and Open set the nonce of the packet
    // before processing data.
    if (init(ctx, key_.data(), keyLen_, nonceMask_.data(), nonceMask_.size(), nullptr) != 1) {
      Fatal("xorNonceAEAD", "AEAD key set-up failed");
    }
    return ctx;
  }
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) Fatal("xorNonceAEAD", "cipher context allocation failed");
  ctx = c;
  if (EVP_CipherInit_ex(c, fetchedCipher(alg_, keyLen_), nullptr, key_.data(), nonceMask_.data(), seal ? 1 : 0) != 1) {
    Fatal("xorNonceAEAD", "AEAD key set-up failed");
  }
  return ctx;
}

// XORs the eight nonce bytes into bytes 4 to 11 of the mask, in place. A second call with the same
// nonce restores it: 0xa5 ^ 0x03 = 0xa6, and 0xa6 ^ 0x03 = 0xa5.
void xorNonceAEAD::applyNonce(std::span<const uint8_t, 8> nonce) {
  for (size_t i = 0; i < 8; ++i) nonceMask_[4 + i] ^= nonce[i];
}

// Writes the ciphertext and then the tag to dst, which needs room for both. The associated data
// has to go in before the plaintext, and the tag exists only after the final call.
void xorNonceAEAD::Seal(uint8_t* dst, std::span<const uint8_t> plaintext, std::span<const uint8_t, 8> nonce,
                        std::span<const uint8_t> ad) {
  void* ctx = context(true);
  applyNonce(nonce);
  if (const providerAEAD* p = provider_) {
    // A null key keeps the one already set up, so only the nonce changes.
    bool ok = p->einit(ctx, nullptr, 0, nonceMask_.data(), nonceMask_.size(), nullptr) == 1;
    // The cipher has taken its nonce, so the mask is restored at once; otherwise the next packet
    // would start from an altered IV.
    applyNonce(nonce);
    size_t outl = 0, n = 0;
    // A null output pointer marks the input as associated data, which is authenticated but not
    // encrypted.
    ok = ok && (ad.empty() || p->update(ctx, nullptr, &outl, ad.size(), ad.data(), ad.size()) == 1);
    ok = ok && (plaintext.empty() || p->update(ctx, dst, &n, plaintext.size(), plaintext.data(), plaintext.size()) == 1);
    ok = ok && p->final(ctx, dst + n, &outl, 0) == 1;
    // The tag is placed directly behind the ciphertext, at dst + plaintext.size().
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dst + plaintext.size(), kAEADOverhead),
        OSSL_PARAM_construct_end()};
    ok = ok && p->getCtxParams(ctx, params) == 1;
    if (!ok) Fatal("xorNonceAEAD", "AEAD seal failed");
    return;
  }
  // The EVP path follows the same order of steps, with int lengths and the tag fetched by a
  // control call.
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx);
  int outl = 0;
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonceMask_.data()) == 1;
  applyNonce(nonce);
  ok = ok && (ad.empty() || EVP_EncryptUpdate(c, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1);
  int n = 0;
  ok = ok && EVP_EncryptUpdate(c, dst, &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(c, dst + n, &outl) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAEADOverhead), dst + plaintext.size()) == 1;
  if (!ok) Fatal("xorNonceAEAD", "AEAD seal failed");
}

// Returns true only if the tag matches. The ciphertext ends with the tag, so n bytes of plaintext
// result.
bool xorNonceAEAD::Open(uint8_t* dst, std::span<const uint8_t> ciphertext, std::span<const uint8_t, 8> nonce,
                        std::span<const uint8_t> ad) {
  if (ciphertext.size() < kAEADOverhead) return false;
  const size_t n = ciphertext.size() - kAEADOverhead;
  // The OpenSSL calls take the expected tag through a non-const pointer, hence the local copy.
  std::array<uint8_t, kAEADOverhead> tag;
  std::memcpy(tag.data(), ciphertext.data() + n, kAEADOverhead);
  void* ctx = context(false);
  applyNonce(nonce);
  if (const providerAEAD* p = provider_) {
    const bool init = p->dinit(ctx, nullptr, 0, nonceMask_.data(), nonceMask_.size(), nullptr) == 1;
    // Restored before any return, so a packet that fails to open leaves the mask intact for the
    // next one.
    applyNonce(nonce);
    // A nonce set-up failure does not depend on the packet's content, so it is fatal rather than
    // reported as a bad packet.
    if (!init) Fatal("xorNonceAEAD", "AEAD nonce set-up failed");
    size_t outl = 0, m = 0;
    if (!ad.empty() && p->update(ctx, nullptr, &outl, ad.size(), ad.data(), ad.size()) != 1) return false;
    // This writes plaintext to dst before the tag has been compared, so dst may be used only when
    // the result is true.
    if (n > 0 && p->update(ctx, dst, &m, n, ciphertext.data(), n) != 1) return false;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kAEADOverhead),
        OSSL_PARAM_construct_end()};
    // The expected tag must be set before the final call, which does the comparison.
    if (p->setCtxParams(ctx, params) != 1) return false;
    return p->final(ctx, dst + m, &outl, 0) == 1;
  }
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx);
  const bool init = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonceMask_.data()) == 1;
  applyNonce(nonce);
  if (!init) Fatal("xorNonceAEAD", "AEAD nonce set-up failed");
  int outl = 0;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  int m = 0;
  if (EVP_DecryptUpdate(c, dst, &m, ciphertext.data(), static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAEADOverhead), tag.data()) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(c, dst + m, &outl) == 1;
}

// This and the ChaCha20 variant below differ only in the algorithm, and give the suite table
// factories of one common signature.
xorNonceAEAD aeadAESGCMTLS13(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  return xorNonceAEAD(AEADAlgorithm::AESGCM, key, iv);
}

xorNonceAEAD aeadChaCha20Poly1305(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  return xorNonceAEAD(AEADAlgorithm::ChaCha20Poly1305, key, iv);
}

// Key and IV come from the same traffic secret and differ only by label and length: AES-128 takes
// 16 key bytes, the other two suites 32.
xorNonceAEAD createAEAD(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                        protocol::Version v) {
  const auto& labels = LabelsFor(v);
  auto key = hkdfExpandLabel(suite.Hash(), trafficSecret, {}, labels.Key, suite.KeyLen);
  auto iv = hkdfExpandLabel(suite.Hash(), trafficSecret, {}, labels.IV, suite.IVLen());
  xorNonceAEAD aead = suite.AEAD(key, iv);
  // The AEAD holds its own copy by now, so the temporary key can be wiped.
  OPENSSL_cleanse(key.data(), key.size());
  return aead;
}

}  // namespace quic::handshake
