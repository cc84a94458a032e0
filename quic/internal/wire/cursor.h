// A read position over a byte span, for the wire readers (internal to wire).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "quic/quicvarint/varint.h"

namespace quic::wire::detail {

struct Cursor {
  explicit Cursor(std::span<const uint8_t> data) : b(data) {}

  size_t Remaining() const { return b.size() - pos; }
  std::span<const uint8_t> Rest() const { return b.subspan(pos); }

  // False when the varint is cut short or missing.
  bool Varint(uint64_t& v) {
    const int n = quicvarint::Decode(Rest(), &v);
    if (n <= 0) return false;
    pos += static_cast<size_t>(n);
    return true;
  }
  // Like Varint, but tells an empty input (0) from a cut-short value (-1).
  int VarintStatus(uint64_t& v) {
    const int n = quicvarint::Decode(Rest(), &v);
    if (n > 0) pos += static_cast<size_t>(n);
    return n;
  }
  bool Byte(uint8_t& v) {
    if (Remaining() < 1) return false;
    v = b[pos++];
    return true;
  }
  // A view of the next n bytes.
  bool Take(size_t n, std::span<const uint8_t>& out) {
    if (Remaining() < n) return false;
    out = b.subspan(pos, n);
    pos += n;
    return true;
  }
  bool Copy(void* dst, size_t n) {
    if (Remaining() < n) return false;
    if (n) std::memcpy(dst, b.data() + pos, n);
    pos += n;
    return true;
  }

  std::span<const uint8_t> b;
  size_t pos = 0;
};

}  // namespace quic::wire::detail
