// SipHash-2-4, the keyed hash of the routing tables, with the per-process random key
// they use. Pure functions; the key is drawn once, on first use, thread-safely.
#pragma once

#include <cstdint>
#include <span>

namespace quic {

uint64_t SipHash24(std::span<const uint8_t> in, uint64_t k0, uint64_t k1);

// SipHash24 under this process's random key.
uint64_t KeyedHash(std::span<const uint8_t> in);

}  // namespace quic
