/*
 * Implements the appending and parsing forms on top of the inline Len, Put and Decode, turning
 * Decode's 0 and negative results into the two end-of-stream errors.
 */
#include "quic/quicvarint/varint.h"

#include "quic/internal/utils/invariant.h"

namespace quic::quicvarint {

const vantle::util::Error& ErrEOF = vantle::util::Error::Sentinel("EOF");
const vantle::util::Error& ErrUnexpectedEOF = vantle::util::Error::Sentinel("unexpected EOF");

void ValueTooLarge(uint64_t v) { Fatalf("quicvarint", "value doesn't fit into 62 bits: {}", v); }

void Append(std::vector<uint8_t>& b, uint64_t v) {
  if (v > Max) Fatalf("quicvarint", "{:#x} doesn't fit into 62 bits", v);
  // Put writes through a raw pointer, so the buffer is grown first and the pointer taken after the
  // resize.
  const size_t old = b.size();
  b.resize(old + Len(v));
  Put(b.data() + old, v);
}

void AppendWithLen(std::vector<uint8_t>& b, uint64_t v, int length) {
  if (length != 1 && length != 2 && length != 4 && length != 8) Fatal("quicvarint", "invalid varint length");
  const int n = Len(v);
  if (n == length) {
    Append(b, v);
    return;
  }
  if (n > length) Fatalf("quicvarint", "cannot encode {} in {} bytes", v, length);
  // Here length exceeds n, so the prefix byte carries no value bits. 300 in 4 bytes gives 0x80,
  // one zero, then 0x01 0x2c.
  const uint8_t prefix = length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
  b.push_back(prefix);
  b.insert(b.end(), static_cast<size_t>(length - n - 1), uint8_t{0});
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

vantle::util::Result<Parsed> Parse(std::span<const uint8_t> b) {
  uint64_t v = 0;
  const int n = Decode(b, &v);
  if (n == 0) return ErrEOF;
  if (n < 0) return ErrUnexpectedEOF;
  return Parsed{v, n};
}

}  // namespace quic::quicvarint
