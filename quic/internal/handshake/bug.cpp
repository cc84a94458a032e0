/*
 * Prints the message to stderr and aborts the process, so it never returns.
 */
#include "quic/internal/handshake/bug.h"

#include <cstdio>
#include <cstdlib>

namespace quic::handshake {

void Bug(std::string_view msg) {
  std::fprintf(stderr, "quic handshake BUG: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::abort();
}

}  // namespace quic::handshake
