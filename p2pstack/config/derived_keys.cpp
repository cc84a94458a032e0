// The QUIC keys derived from the node key: HKDF-SHA256 over the key's raw bytes, no
// salt, one fixed 31-byte label per use, so a restarted node keeps its reset tokens and
// address-validation tokens valid.
#include <openssl/evp.h>

#include "p2pstack/config/config.h"
#include "quic/internal/handshake/cipher_suite.h"

namespace p2p::config {

namespace util = vantle::util;

namespace {

constexpr std::string_view kStatelessResetKeyInfo = "vantle p2p quic stateless reset";
constexpr std::string_view kTokenGeneratorKeyInfo = "vantle p2p quic token generator";
static_assert(kStatelessResetKeyInfo.size() == 31 && kTokenGeneratorKeyInfo.size() == 31);

util::Result<std::array<uint8_t, 32>> deriveKey(const crypto::PrivKey& key, std::string_view info) {
  VTRY_ASSIGN(auto raw, key.Raw());
  const std::vector<uint8_t> prk = quic::handshake::hkdfExtract(EVP_sha256(), {}, raw);
  std::array<uint8_t, 32> out{};
  quic::handshake::hkdfExpand(EVP_sha256(), prk,
                              std::span(reinterpret_cast<const uint8_t*>(info.data()), info.size()), out);
  return out;
}

}  // namespace

util::Result<std::array<uint8_t, 32>> PrivKeyToStatelessResetKey(const crypto::PrivKey& key) {
  return deriveKey(key, kStatelessResetKeyInfo);
}

util::Result<std::array<uint8_t, 32>> PrivKeyToTokenGeneratorKey(const crypto::PrivKey& key) {
  return deriveKey(key, kTokenGeneratorKeyInfo);
}

}  // namespace p2p::config
