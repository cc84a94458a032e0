/*
 * Derives the keys of Initial packets from a connection ID and computes the integrity tag of Retry
 * packets. NewInitialAEAD goes from ID to secrets to keys and IVs, then builds a sealer from its
 * own side's secret and an opener from the peer's. KeepInitialAEAD parks one finished pair per
 * thread; TakeInitialAEAD hands it over on an exact match and otherwise builds one.
 * GetRetryIntegrityTag is separate and uses one locked state for the whole process.
 */
#include "quic/internal/handshake/initial_aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>
#include <optional>
#include <utility>

#include "quic/internal/utils/invariant.h"

namespace quic::handshake {
namespace {

constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltV2 = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                             0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// Key and nonce are fixed per version, so the same nonce recurs under one key. GCM normally
// forbids that; here nothing is encrypted and the key is public.
constexpr std::array<uint8_t, 16> kRetryKeyV1 = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<uint8_t, 12> kRetryNonceV1 = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                   0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::array<uint8_t, 16> kRetryKeyV2 = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                                 0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr std::array<uint8_t, 12> kRetryNonceV2 = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c,
                                                   0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};

// Initial packets precede cipher negotiation, so the suite is fixed. The literal lengths 32, 16
// and 12 below (secret, key, IV) depend on this choice.
const cipherSuite& initialSuite() {
  static const cipherSuite& s = getCipherSuite(kTLSAES128GCMSHA256);
  return s;
}

// An AES-128-GCM context keyed once with a Retry key; sealing an empty plaintext with
// the pseudo-packet as associated data gives the tag.
class retryAEAD {
 public:
  explicit retryAEAD(std::span<const uint8_t, 16> key) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) {
      Fatal("retryAEAD", "failed to create the Retry AEAD");
    }
  }
  std::array<uint8_t, 16> Tag(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad) {
    std::array<uint8_t, 16> tag{};
    int outl = 0;
    uint8_t none = 0;
    // The order matters: the nonce-only init keeps the key and starts a new message, the null
    // output marks the input as associated data, and the tag can be read only after the final
    // call.
    bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx_, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx_, &none, &outl) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
    if (!ok || outl != 0) Fatalf("retryAEAD", "unexpected Retry integrity tag length: {}", outl);
    return tag;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;  // lives as long as the process
};

// mu guards the buffer and both contexts, since Tag changes its context. Each context is created
// on the first Retry that needs it.
struct retryState {
  std::mutex mu;
  std::vector<uint8_t> buf;
  std::optional<retryAEAD> v1, v2;
};

retryState& retry() {
  static retryState* s = new retryState();  // never destroyed: usable during exit
  return *s;
}

}  // namespace

// Returns the client's secret first, then the server's. Only the salt depends on the version, and
// anything but Version2 takes kSaltV1.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> computeSecrets(const protocol::ConnectionID& connID,
                                                                     protocol::Version v) {
  const EVP_MD* h = initialSuite().Hash();
  const auto& salt = v == protocol::Version2 ? kSaltV2 : kSaltV1;
  auto initialSecret = hkdfExtract(h, salt, connID.Bytes());
  auto client = hkdfExpandLabel(h, initialSecret, {}, "client in", 32);
  auto server = hkdfExpandLabel(h, initialSecret, {}, "server in", 32);
  OPENSSL_cleanse(initialSecret.data(), initialSecret.size());
  return {std::move(client), std::move(server)};
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> computeInitialKeyAndIV(std::span<const uint8_t> secret,
                                                                             protocol::Version v) {
  const EVP_MD* h = initialSuite().Hash();
  const auto& labels = LabelsFor(v);
  return {hkdfExpandLabel(h, secret, {}, labels.Key, 16), hkdfExpandLabel(h, secret, {}, labels.IV, 12)};
}

InitialAEAD NewInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers, protocol::Version v) {
  auto [clientSecret, serverSecret] = computeSecrets(connID, v);
  const bool isClient = pers == protocol::Perspective::Client;
  // A client seals with the "client in" secret and opens with "server in"; a server does the
  // reverse. Both ends must therefore start from the same connection ID.
  std::span<const uint8_t> mySecret = isClient ? clientSecret : serverSecret;
  std::span<const uint8_t> otherSecret = isClient ? serverSecret : clientSecret;
  auto [myKey, myIV] = computeInitialKeyAndIV(mySecret, v);
  auto [otherKey, otherIV] = computeInitialKeyAndIV(otherSecret, v);
  const cipherSuite& suite = initialSuite();
  InitialAEAD r;
  r.Sealer = std::make_unique<longHeaderSealer>(aeadAESGCMTLS13(myKey, myIV),
                                                newHeaderProtector(suite, mySecret, true, v));
  r.Opener = std::make_unique<longHeaderOpener>(aeadAESGCMTLS13(otherKey, otherIV),
                                                newHeaderProtector(suite, otherSecret, true, v));
  // mySecret and otherSecret are views of these vectors, so the wipe has to wait until both header
  // protectors are derived.
  for (auto* b : {&clientSecret, &serverSecret, &myKey, &otherKey}) OPENSSL_cleanse(b->data(), b->size());
  return r;
}

namespace {
struct keptInitialAEAD {
  protocol::ConnectionID connID;
  protocol::Perspective pers = protocol::Perspective::Server;
  protocol::Version version{};
  InitialAEAD aead;
};
// One slot per thread needs no lock, but a pair kept on one thread is not found from another.
thread_local keptInitialAEAD tKept;
}  // namespace

void KeepInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers, protocol::Version v,
                     InitialAEAD aead) {
  tKept = keptInitialAEAD{connID, pers, v, std::move(aead)};
}

InitialAEAD TakeInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers, protocol::Version v) {
  // An empty slot has no Opener, so its default fields cannot match. On a mismatch the kept pair
  // stays where it is.
  if (tKept.aead.Opener && tKept.connID == connID && tKept.pers == pers && tKept.version == v) {
    // Emptying the slot gives the pair a single owner; a second call with the same arguments
    // builds a new one.
    return std::exchange(tKept.aead, InitialAEAD{});
  }
  return NewInitialAEAD(connID, pers, v);
}

std::array<uint8_t, 16> GetRetryIntegrityTag(std::span<const uint8_t> retryPacket,
                                             const protocol::ConnectionID& origDestConnID, protocol::Version v) {
  retryState& s = retry();
  std::lock_guard<std::mutex> lk(s.mu);
  // The tag covers a length byte, the original ID and then the packet: an 8-byte ID and a 30-byte
  // packet give 39 bytes. retryPacket must not include the tag itself.
  s.buf.push_back(static_cast<uint8_t>(origDestConnID.Len()));
  auto id = origDestConnID.Bytes();
  s.buf.insert(s.buf.end(), id.begin(), id.end());
  s.buf.insert(s.buf.end(), retryPacket.begin(), retryPacket.end());
  std::array<uint8_t, 16> tag;
  if (v == protocol::Version2) {
    if (!s.v2) s.v2.emplace(kRetryKeyV2);
    tag = s.v2->Tag(kRetryNonceV2, s.buf);
  } else {
    if (!s.v1) s.v1.emplace(kRetryKeyV1);
    tag = s.v1->Tag(kRetryNonceV1, s.buf);
  }
  // The next call appends, so leftovers would enter its tag; clear also keeps the capacity for
  // reuse.
  s.buf.clear();
  return tag;
}

}  // namespace quic::handshake
