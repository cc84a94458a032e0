/*
 * Turns a byte position into a Salsa20 block counter and an offset inside that block, so one call
 * both enciphers and deciphers. The constructor derives the subkey once; XorAt changes no member,
 * so the caller must advance the position itself.
 */
#include "p2pstack/p2p/net/pnet/xsalsa20.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace p2p::pnet {

namespace {
constexpr uint64_t kBlock = 64;

void InitSodium() {
  static const int ok = sodium_init();
  if (ok < 0) {
    std::fprintf(stderr, "BUG: pnet: libsodium failed to initialise\n");
    std::abort();
  }
}
}  // namespace

XSalsa20Stream::XSalsa20Stream(const std::array<uint8_t, kKeySize>& key,
                               const std::array<uint8_t, kNonceSize>& nonce) {
  InitSodium();
  crypto_core_hsalsa20(subkey_.data(), nonce.data(), key.data(), nullptr);
  std::memcpy(nonce_tail_.data(), nonce.data() + 16, nonce_tail_.size());
}

XSalsa20Stream::~XSalsa20Stream() { sodium_memzero(subkey_.data(), subkey_.size()); }

void XSalsa20Stream::XorAt(uint64_t pos, const uint8_t* in, uint8_t* out, size_t n) const {
  if (n == 0) return;
  const uint64_t offset = pos % kBlock;
  uint64_t block = pos / kBlock;
  if (offset != 0) {
    // The rest of a partly used block: encipher it from its start in a scratch block.
    uint8_t scratch[kBlock] = {};
    // With pos 70 and n 100, offset is 6 and block is 1, so head is 58 bytes; the other 42 start
    // cleanly at block 2.
    const size_t head = std::min<size_t>(n, kBlock - offset);
    std::memcpy(scratch + offset, in, head);
    crypto_stream_salsa20_xor_ic(scratch, scratch, offset + head, nonce_tail_.data(), block,
                                 subkey_.data());
    std::memcpy(out, scratch + offset, head);
    sodium_memzero(scratch, sizeof scratch);
    in += head;
    out += head;
    n -= head;
    ++block;
  }
  // The counter addresses whole blocks only, so this call relies on the branch above having
  // reached a block boundary.
  if (n > 0) crypto_stream_salsa20_xor_ic(out, in, n, nonce_tail_.data(), block, subkey_.data());
}

}  // namespace p2p::pnet
