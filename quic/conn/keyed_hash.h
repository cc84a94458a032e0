// The keyed hash of the routing tables: SipHash-2-4 under a per-process random key,
// drawn once, on first use, thread-safely.
#pragma once

#include <cstdint>
#include <span>

namespace quic {

// SipHash24 under this process's random key.
uint64_t KeyedHash(std::span<const uint8_t> in);

}  // namespace quic
