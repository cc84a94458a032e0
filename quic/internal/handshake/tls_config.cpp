/*
 * Wraps GnuTLS certificate credentials for QUIC handshakes, turns GnuTLS failures into errors, and
 * provides an in-memory client session cache with least-recently-used eviction. SetCertificate
 * parses the chain and key with GnuTLS, then tries to hand the key to OpenSSL: an ECDSA key that
 * converts is attached through signing callbacks, and other keys go to GnuTLS directly. The
 * callbacks run later, inside handshakes and possibly on several threads, and share a
 * mutex-guarded pool of signing contexts. Adding trust anchors also clears the remembered
 * verification outcomes, because these depend on the anchor set.
 */
#include "quic/internal/handshake/tls_config.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quic/internal/handshake/session_ticket.h"
#include "quic/internal/handshake/verified_chains.h"

namespace quic::handshake {

using vantle::util::Errorf;

vantle::util::Error gnutlsError(std::string_view what, int code) {
  return Errorf("{}: {}", what, gnutls_strerror(code));
}

namespace {

// Borrows b without copying, so the bytes must outlive the GnuTLS call that reads the datum. The
// const_cast is there because gnutls_datum_t has a non-const pointer even for input.
gnutls_datum_t datum(std::span<const uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

// An EC private key that signs through OpenSSL: GnuTLS's own ECDSA (nettle and GMP,
// and a DER encoder that builds a tree per signature) costs a server twice the time
// per handshake. Only ECDSA keys take this path; GnuTLS checks it against the
// certificate when it is set.
class opensslECKey {
 public:
  // Null when key is not an EC key OpenSSL reads.
  static std::unique_ptr<opensslECKey> From(gnutls_x509_privkey_t key) {
    if (gnutls_x509_privkey_get_pk_algorithm(key) != GNUTLS_PK_ECDSA) return nullptr;
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x{}, y{}, k{};
    // The raw export serves to learn the curve, which supports() needs later. The coordinates and
    // the private scalar are released at once, the scalar wiped first.
    if (gnutls_x509_privkey_export_ecc_raw(key, &curve, &x, &y, &k) < 0) return nullptr;
    gnutls_free(x.data);
    gnutls_free(y.data);
    gnutls_memset(k.data, 0, k.size);
    gnutls_free(k.data);
    gnutls_datum_t der{};
    // PKCS#8 DER is the form both libraries understand, so the key crosses from GnuTLS to OpenSSL
    // as a short-lived unencrypted encoding.
    if (gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &der) < 0) return nullptr;
    // d2i_AutoPrivateKey advances the pointer it is given. Passing the copy p keeps der.data at
    // the start of the buffer for the wipe and the free below.
    const unsigned char* p = der.data;
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size));
    gnutls_memset(der.data, 0, der.size);
    gnutls_free(der.data);
    if (pkey == nullptr) return nullptr;
    // The curve size is in bytes: 32 for P-256, reported as 256 bits.
    return std::unique_ptr<opensslECKey>(new opensslECKey(pkey, curve, gnutls_ecc_curve_get_size(curve) * 8));
  }
  ~opensslECKey() {
    for (EVP_PKEY_CTX* c : idleSign_) EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(pkey_);
  }

  // Hands the key to a GnuTLS private key, which frees it when it is freed.
  static int Import(gnutls_privkey_t out, std::unique_ptr<opensslECKey> k) {
    // AUTO_RELEASE makes GnuTLS call deinit when the private key object is freed, and deinit
    // deletes this object.
    int r = gnutls_privkey_import_ext4(out, k.get(), signData, signHash, nullptr, deinit, info,
                                       GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
    // Ownership passes to GnuTLS on success. After a failure k still owns the object and frees it
    // on return; releasing it earlier would leak it.
    if (r >= 0) (void)k.release();
    return r;
  }

 private:
  opensslECKey(EVP_PKEY* pkey, gnutls_ecc_curve_t curve, unsigned bits) : pkey_(pkey), curve_(curve), bits_(bits) {}

  static const EVP_MD* digestOf(gnutls_sign_algorithm_t algo) {
    switch (gnutls_sign_get_hash_algorithm(algo)) {
      case GNUTLS_DIG_SHA256:
        return EVP_sha256();
      case GNUTLS_DIG_SHA384:
        return EVP_sha384();
      case GNUTLS_DIG_SHA512:
        return EVP_sha512();
      case GNUTLS_DIG_SHA224:
        return EVP_sha224();
      case GNUTLS_DIG_SHA1:
        return EVP_sha1();
      default:
        return nullptr;
    }
  }

  // ECDSA with a hash; the TLS 1.3 forms name the curve as well.
  bool supports(gnutls_sign_algorithm_t algo) const {
    // The algorithm must be ECDSA with a digest known to digestOf, so signData can pass digestOf's
    // result on without a null check.
    if (gnutls_sign_get_pk_algorithm(algo) != GNUTLS_PK_ECDSA || digestOf(algo) == nullptr) return false;
    // A P-256 key is refused ECDSA_SECP384R1_SHA384, whose name binds the curve, but accepted for
    // ECDSA_SHA384, which leaves the curve open.
    switch (algo) {
      case GNUTLS_SIGN_ECDSA_SECP256R1_SHA256:
        return curve_ == GNUTLS_ECC_CURVE_SECP256R1;
      case GNUTLS_SIGN_ECDSA_SECP384R1_SHA384:
        return curve_ == GNUTLS_ECC_CURVE_SECP384R1;
      case GNUTLS_SIGN_ECDSA_SECP521R1_SHA512:
        return curve_ == GNUTLS_ECC_CURVE_SECP521R1;
      case GNUTLS_SIGN_ECDSA_SHA1:
      case GNUTLS_SIGN_ECDSA_SHA224:
      case GNUTLS_SIGN_ECDSA_SHA256:
      case GNUTLS_SIGN_ECDSA_SHA384:
      case GNUTLS_SIGN_ECDSA_SHA512:
        return true;
      default:
        return false;
    }
  }

  // The DER signature (Ecdsa-Sig-Value, as GnuTLS makes it) into a GnuTLS buffer.
  static int output(const std::vector<unsigned char>& sig, size_t len, gnutls_datum_t* out) {
    // GnuTLS releases the signature with its own deallocator, so the buffer has to come from
    // gnutls_malloc. Just len bytes are copied, since sig is sized for the longest signature.
    out->data = static_cast<unsigned char*>(gnutls_malloc(len));
    if (out->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
    std::memcpy(out->data, sig.data(), len);
    out->size = static_cast<unsigned>(len);
    return 0;
  }

  static int signData(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* self, unsigned flags,
                      const gnutls_datum_t* data, gnutls_datum_t* out) {
    auto* k = static_cast<opensslECKey*>(self);
    // Reproducible signatures are refused because OpenSSL's default ECDSA draws a random nonce, so
    // signing the same data twice gives different results.
    if ((flags & GNUTLS_PRIVKEY_FLAG_REPRODUCIBLE) != 0 || !k->supports(algo)) {
      return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    }
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    // EVP_PKEY_get_size gives an upper bound, 72 bytes for P-256. EVP_DigestSign then lowers len
    // to the real DER length, which varies from one signature to the next.
    std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(k->pkey_)));
    size_t len = sig.size();
    const bool ok = c != nullptr && EVP_DigestSignInit(c, nullptr, digestOf(algo), nullptr, k->pkey_) == 1 &&
                    EVP_DigestSign(c, sig.data(), &len, data->data, data->size) == 1;
    EVP_MD_CTX_free(c);
    return ok ? output(sig, len, out) : GNUTLS_E_PK_SIGN_FAILED;
  }

  static int signHash(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* self, unsigned flags,
                      const gnutls_datum_t* hash, gnutls_datum_t* out) {
    auto* k = static_cast<opensslECKey*>(self);
    // Unlike signData, an unknown algorithm is accepted here: the input is already hashed, so no
    // digest has to be chosen.
    if ((flags & GNUTLS_PRIVKEY_FLAG_REPRODUCIBLE) != 0 || (algo != GNUTLS_SIGN_UNKNOWN && !k->supports(algo))) {
      return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    }
    EVP_PKEY_CTX* c = k->takeSignContext();
    if (c == nullptr) return GNUTLS_E_PK_SIGN_FAILED;
    std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(k->pkey_)));
    size_t len = sig.size();
    const bool ok = EVP_PKEY_sign(c, sig.data(), &len, hash->data, hash->size) == 1;
    // The context goes back before the result is copied out, with ok deciding whether it may be
    // pooled.
    k->returnSignContext(c, ok);
    return ok ? output(sig, len, out) : GNUTLS_E_PK_SIGN_FAILED;
  }

  // Signing contexts made ready once and used again: a fresh context per signature
  // looks the key's signature method up in the provider tables each time, a good part
  // of a server handshake's signing cost. A context serves one signature at a time;
  // concurrent handshakes each take their own, and at most kIdleSignContexts wait.
  static constexpr size_t kIdleSignContexts = 16;

  EVP_PKEY_CTX* takeSignContext() {
    {
      // The lock covers just the pool lookup. It is dropped before a new context is built, so a
      // slow setup does not hold up other signing threads.
      std::lock_guard<std::mutex> lk(signMu_);
      if (!idleSign_.empty()) {
        EVP_PKEY_CTX* c = idleSign_.back();
        idleSign_.pop_back();
        return c;
      }
    }
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey_, nullptr);
    // The context is initialised for signing here once; signHash relies on that and calls
    // EVP_PKEY_sign directly.
    if (c != nullptr && EVP_PKEY_sign_init(c) != 1) {
      EVP_PKEY_CTX_free(c);
      return nullptr;
    }
    return c;
  }

  void returnSignContext(EVP_PKEY_CTX* c, bool ok) {
    if (ok) {
      std::lock_guard<std::mutex> lk(signMu_);
      // With 16 contexts already idle, a seventeenth is freed below instead of stored, so a burst
      // of handshakes does not enlarge the pool for good.
      if (idleSign_.size() < kIdleSignContexts) {
        idleSign_.push_back(c);
        return;
      }
    }
    EVP_PKEY_CTX_free(c);  // a failed one is not trusted again
  }

  static void deinit(gnutls_privkey_t, void* self) { delete static_cast<opensslECKey*>(self); }

  static int info(gnutls_privkey_t, unsigned flags, void* self) {
    auto* k = static_cast<opensslECKey*>(self);
    // GnuTLS packs the algorithm it asks about into the same flags word, so this query is tested
    // first and the algorithm is unpacked from flags.
    if ((flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) != 0) {
      return k->supports(static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags))) ? 1 : 0;
    }
    if ((flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) != 0) return GNUTLS_PK_ECDSA;
    if ((flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) != 0) return static_cast<int>(k->bits_);
    if ((flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) != 0) return 0;  // no preference
    return GNUTLS_E_UNKNOWN_ALGORITHM;
  }

  EVP_PKEY* pkey_;
  gnutls_ecc_curve_t curve_;
  unsigned bits_;
  std::mutex signMu_;
  std::vector<EVP_PKEY_CTX*> idleSign_;  // guarded by signMu_
};

class lruClientSessionCache final : public ClientSessionCache {
 public:
  // A capacity of 0 is raised to 1; otherwise Put would evict each new entry right after inserting
  // it.
  explicit lruClientSessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<ClientSessionState> Get(const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node without moving it in memory, so the iterators held in index_ stay
    // valid. A lookup thus counts as a use and delays eviction.
    order_.splice(order_.begin(), order_, it->second);
    // The state is copied out while the lock is still held, so a later Put or eviction cannot
    // touch the caller's value.
    return it->second->second;
  }

  void Put(const std::string& key, ClientSessionState state) override {
    std::lock_guard<std::mutex> lk(mu_);
    // A known key is updated in place and moved to the front. The size does not change, so nothing
    // is evicted.
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(state);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(state));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
      // The index entry goes first because its key is read from the node that pop_back destroys.
      // With capacity 2, after Put a, Put b, Get a and Put c, the order is c, a, b and b is
      // dropped.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Item = std::pair<std::string, ClientSessionState>;
  // Guards order_ and index_, which must change together: each list node has one index entry
  // pointing at it.
  std::mutex mu_;
  size_t capacity_;
  std::list<Item> order_;  // most recent first
  std::unordered_map<std::string, std::list<Item>::iterator> index_;
};

// Sets the chain with an OpenSSL-backed key; on success cred owns both.
int setWithOpenSSLKey(gnutls_certificate_credentials_t cred, std::span<const std::vector<uint8_t>> chainDER,
                      std::unique_ptr<opensslECKey> ec) {
  gnutls_privkey_t pk = nullptr;
  if (int r = gnutls_privkey_init(&pk); r < 0) return r;
  // Import consumes ec whether it succeeds or not, so after a failure just the empty pk is left to
  // free.
  if (int r = opensslECKey::Import(pk, std::move(ec)); r < 0) {
    gnutls_privkey_deinit(pk);
    return r;
  }
  std::vector<gnutls_pcert_st> pcerts(chainDER.size());
  // Counts the entries that hold a certificate, so cleanup skips uninitialised ones: if the third
  // of three fails to parse, two are released.
  size_t imported = 0;
  int r = 0;
  while (imported < chainDER.size()) {
    gnutls_datum_t d = datum(chainDER[imported]);
    if (r = gnutls_pcert_import_x509_raw(&pcerts[imported], &d, GNUTLS_X509_FMT_DER, 0); r < 0) break;
    ++imported;
  }
  // The credential takes the certificates' contents and the key, not the array.
  if (r >= 0) r = gnutls_certificate_set_key(cred, nullptr, 0, pcerts.data(), static_cast<int>(imported), pk);
  // On failure nothing has passed to cred, so it is all freed here; freeing pk also deletes the
  // OpenSSL key through deinit. After success these frees would be double frees.
  if (r < 0) {
    for (size_t i = 0; i < imported; ++i) gnutls_pcert_deinit(&pcerts[i]);
    gnutls_privkey_deinit(pk);
  }
  return r;
}

}  // namespace

vantle::util::Result<std::shared_ptr<Credentials>> Credentials::New() {
  gnutls_certificate_credentials_t c = nullptr;
  if (int r = gnutls_certificate_allocate_credentials(&c); r < 0) return gnutlsError("failed to allocate credentials", r);
  return std::shared_ptr<Credentials>(new Credentials(c));
}

std::shared_ptr<Credentials> Credentials::Adopt(gnutls_certificate_credentials_st* native) {
  return std::shared_ptr<Credentials>(new Credentials(native));
}

Credentials::Credentials(gnutls_certificate_credentials_st* c) : cred_(c), verified_(std::make_unique<VerifiedChains>()) {}

Credentials::~Credentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

vantle::util::Status Credentials::SetCertificate(std::span<const std::vector<uint8_t>> chainDER,
                                                 std::span<const uint8_t> keyDER) {
  if (chainDER.empty()) return vantle::util::Error::New("failed to set certificate: empty chain");
  std::vector<gnutls_x509_crt_t> crts;
  gnutls_x509_privkey_t key = nullptr;
  // Captures by reference, so it sees certificates and the key added after this point and can run
  // at each exit below.
  auto cleanup = [&] {
    for (auto c : crts) gnutls_x509_crt_deinit(c);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  };
  for (const auto& der : chainDER) {
    gnutls_x509_crt_t c = nullptr;
    gnutls_datum_t d = datum(der);
    if (int r = gnutls_x509_crt_init(&c); r < 0) {
      cleanup();
      return gnutlsError("failed to set certificate", r);
    }
    // Stored before the import, so that cleanup also frees this certificate when its DER does not
    // parse.
    crts.push_back(c);
    if (int r = gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER); r < 0) {
      cleanup();
      return gnutlsError("failed to parse certificate", r);
    }
  }
  gnutls_datum_t k = datum(keyDER);
  int r = gnutls_x509_privkey_init(&key);
  if (r >= 0) r = gnutls_x509_privkey_import2(key, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (r < 0) {
    cleanup();
    return gnutlsError("failed to parse private key", r);
  }
  // From returns null for a non-ECDSA key and for one that fails to convert; both then take the
  // GnuTLS path below.
  if (auto ec = opensslECKey::From(key)) {
    // This path parses chainDER again into the form gnutls_certificate_set_key takes, so the
    // parsed crts are released in either outcome.
    r = setWithOpenSSLKey(cred_, chainDER, std::move(ec));
    cleanup();
    if (r < 0) return gnutlsError("failed to set certificate", r);
    return {};
  }
  r = gnutls_certificate_set_x509_key(cred_, crts.data(), static_cast<int>(crts.size()), key);
  cleanup();  // the credential keeps its own copies
  if (r < 0) return gnutlsError("failed to set certificate", r);
  return {};
}

vantle::util::Status Credentials::AddTrustedCA(std::span<const uint8_t> der) {
  gnutls_datum_t d = datum(der);
  // Success returns the number of certificates processed, not zero, hence the test for a negative
  // value.
  int r = gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_DER);
  // Cleared before the result is checked, so a failed call also drops the remembered chains; they
  // are just verified again.
  verified_->Clear();  // other anchors, other outcomes
  if (r < 0) return gnutlsError("failed to add trust anchor", r);
  return {};
}

vantle::util::Status Credentials::AddSystemTrust() {
  int r = gnutls_certificate_set_x509_system_trust(cred_);
  verified_->Clear();
  if (r < 0) return gnutlsError("failed to load the system trust anchors", r);
  return {};
}

std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity) {
  return std::make_shared<lruClientSessionCache>(capacity);
}

// Two configurations constructed separately get separate resumption state; copying one shares the
// pointer.
TLSConfig::TLSConfig() : serverSessions(std::make_shared<ServerSessions>()) {}

}  // namespace quic::handshake
