/*
 * Absorbs the input as little-endian 64-bit words into four state words seeded from the key
 * halves, then mixes the state down to one 64-bit result.
 */
#include "util/siphash.h"

namespace vantle::util {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Shifts in p[7] first, so p[0] ends lowest on a machine of either byte order. Eight bytes must be
// readable.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct sipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t SipHash24(std::span<const uint8_t> in, uint64_t k0, uint64_t k1) {
  sipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  const size_t full = in.size() & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) s.compress(load64(in.data() + i));
  // The length modulo 256 fills the top byte and the 0 to 7 left-over bytes the rest, so a lone
  // zero byte differs from empty input.
  uint64_t last = static_cast<uint64_t>(in.size()) << 56;
  for (size_t i = full; i < in.size(); ++i) last |= static_cast<uint64_t>(in[i]) << (8 * (i - full));
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vantle::util
