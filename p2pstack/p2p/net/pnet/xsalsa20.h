// The XSalsa20 keystream of one direction of a protected connection, addressed by
// byte position: HSalsa20 of the key and the first 16 nonce bytes gives a subkey that
// drives Salsa20/20 with the last 8 nonce bytes and a block counter from 0. Because
// any position can be enciphered, the keystream moves by exactly the bytes that went
// over the wire, however the writes were split or cut short.
//
// Not thread-safe; each direction owns its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace p2p::pnet {

inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kKeySize = 32;

class XSalsa20Stream {
 public:
  XSalsa20Stream(const std::array<uint8_t, kKeySize>& key, const std::array<uint8_t, kNonceSize>& nonce);
  ~XSalsa20Stream();
  XSalsa20Stream(const XSalsa20Stream&) = delete;
  XSalsa20Stream& operator=(const XSalsa20Stream&) = delete;

  // out[i] = in[i] ^ keystream[pos + i] for i < n; `in` and `out` may be the same.
  void XorAt(uint64_t pos, const uint8_t* in, uint8_t* out, size_t n) const;

 private:
  std::array<uint8_t, kKeySize> subkey_;
  std::array<uint8_t, 8> nonce_tail_;
};

}  // namespace p2p::pnet
