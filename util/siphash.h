// SipHash-2-4: a keyed hash for tables whose keys come from outside, so that a peer who
// does not know the key cannot aim its entries at one slot. Pure function, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vantle::util {

uint64_t SipHash24(std::span<const uint8_t> in, uint64_t k0, uint64_t k1);

inline uint64_t SipHash24(std::string_view in, uint64_t k0, uint64_t k1) {
  return SipHash24(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()), k0, k1);
}

}  // namespace vantle::util
