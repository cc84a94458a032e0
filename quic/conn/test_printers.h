// gtest printers for the QUIC value types these tests compare.
#pragma once

#include <ostream>

#include "quic/internal/protocol/connection_id.h"

namespace quic::protocol {
inline void PrintTo(const ConnectionID& c, std::ostream* os) { *os << c.String(); }
}  // namespace quic::protocol
