/*
 * Draws 16 random bytes once, splits them into two 64-bit key halves and hashes under them, so a
 * hash is comparable only within one process.
 */
#include "quic/conn/keyed_hash.h"

#include <array>

#include "quic/internal/utils/invariant.h"
#include "util/random.h"
#include "util/siphash.h"

namespace quic {

namespace {

// Reads little-endian on any platform: the bytes 1, 2 and six zeros give 0x0201.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct processKey {
  uint64_t k0, k1;
};

const processKey& key() {
  static const processKey k = [] {
    std::array<uint8_t, 16> b{};
    if (!vantle::util::RandomBytes(b).ok()) Fatal("KeyedHash", "no secure random source");
    return processKey{load64(b.data()), load64(b.data() + 8)};
  }();
  return k;
}

}  // namespace

uint64_t KeyedHash(std::span<const uint8_t> in) {
  const processKey& k = key();
  return vantle::util::SipHash24(in, k.k0, k.k1);
}

}  // namespace quic
