// QUIC variable-length integers (RFC 9000 section 16).
//
// Values are unsigned and below 2^62. Writers append to the caller's buffer and
// allocate only when it must grow; readers work in place on a byte span. Encoding a
// value that does not fit, or asking for an impossible length, is a programming error
// that aborts; decoding never aborts, it reports the end-of-stream errors below.
// Every function is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace quic::quicvarint {

// The largest value a variable-length integer can hold: 2^62 - 1.
inline constexpr uint64_t Max = (uint64_t{1} << 62) - 1;
inline constexpr uint64_t kMax1Byte = 63;
inline constexpr uint64_t kMax2Bytes = 16383;
inline constexpr uint64_t kMax4Bytes = 1073741823;

// End of input before a value started ("EOF"), and input that ends inside a value
// ("unexpected EOF"). Shared values, compared by identity.
extern const vantle::util::Error& ErrEOF;
extern const vantle::util::Error& ErrUnexpectedEOF;

[[noreturn]] void ValueTooLarge(uint64_t v);

// The minimal encoded length of v: 1, 2, 4 or 8. Aborts for v > Max.
inline int Len(uint64_t v) {
  if (v <= kMax1Byte) return 1;
  if (v <= kMax2Bytes) return 2;
  if (v <= kMax4Bytes) return 4;
  if (v <= Max) return 8;
  ValueTooLarge(v);
}

// Appends the minimal encoding of v. Aborts for v > Max.
void Append(std::vector<uint8_t>& b, uint64_t v);

// Appends v in exactly `length` bytes (1, 2, 4 or 8), non-minimally when needed.
// Aborts for another length or one too short for v.
void AppendWithLen(std::vector<uint8_t>& b, uint64_t v, int length);

// Writes the minimal encoding of v at p (which has room for Len(v) bytes) and
// returns the bytes written. For writers that size their output first.
inline int Put(uint8_t* p, uint64_t v) {
  switch (Len(v)) {
    case 1:
      p[0] = static_cast<uint8_t>(v);
      return 1;
    case 2:
      p[0] = static_cast<uint8_t>(0x40 | (v >> 8));
      p[1] = static_cast<uint8_t>(v);
      return 2;
    case 4:
      p[0] = static_cast<uint8_t>(0x80 | (v >> 24));
      p[1] = static_cast<uint8_t>(v >> 16);
      p[2] = static_cast<uint8_t>(v >> 8);
      p[3] = static_cast<uint8_t>(v);
      return 4;
    default:
      p[0] = static_cast<uint8_t>(0xc0 | (v >> 56));
      for (int i = 1; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
      return 8;
  }
}

// Decodes the value at the front of b into *v. Returns the bytes consumed, 0 when b
// is empty, and -1 when b ends before the length its first byte announces. This is
// the allocation-free form the frame and header readers use.
inline int Decode(std::span<const uint8_t> b, uint64_t* v) {
  if (b.empty()) return 0;
  const int n = 1 << (b[0] >> 6);
  if (b.size() < static_cast<size_t>(n)) return -1;
  uint64_t x = b[0] & 0x3f;
  for (int i = 1; i < n; ++i) x = (x << 8) | b[i];
  *v = x;
  return n;
}

struct Parsed {
  uint64_t value = 0;
  int len = 0;  // bytes consumed
};

// Parses one value from the front of b; trailing bytes are left alone. Empty input
// fails with ErrEOF, input shorter than announced with ErrUnexpectedEOF.
vantle::util::Result<Parsed> Parse(std::span<const uint8_t> b);

}  // namespace quic::quicvarint
