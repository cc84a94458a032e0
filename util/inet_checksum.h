// The Internet checksum (RFC 1071) for the packet code: a ones' complement sum taken
// eight bytes at a time in memory order. The sum is independent of byte order, so a
// value folded from it is the checksum as stored in the packet (write it with memcpy),
// and ChecksumValue turns it into the network-order number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vantle::util {

// The sum of `b` added to `acc`, not yet folded. Pieces summed one after another
// must all have an even length but the last (an odd last byte is a word's high byte).
inline uint64_t ChecksumSum(std::span<const uint8_t> b, uint64_t acc = 0) {
  const uint8_t* p = b.data();
  std::size_t n = b.size();
  auto add = [&acc](uint64_t w) {
    acc += w;
    acc += acc < w ? 1 : 0;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    add(w);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    add(w);
  }
  return acc;
}

// The sum folded to 16 bits, in memory order (not complemented).
inline uint16_t ChecksumFold(uint64_t s) {
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// A folded memory-order value read as the network-order number it stands for.
inline uint16_t ChecksumValue(uint16_t folded) {
  uint8_t b[2];
  std::memcpy(b, &folded, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace vantle::util
