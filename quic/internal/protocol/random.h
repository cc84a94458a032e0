// The system's secure random source (getrandom). Thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"

namespace quic::protocol {

// Fills b with cryptographically secure random bytes.
vantle::util::Status ReadSecureRandom(std::span<uint8_t> b);

}  // namespace quic::protocol
