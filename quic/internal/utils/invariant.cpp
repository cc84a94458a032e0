/*
 * Writes the message to stderr as one line, flushes it and aborts.
 */
#include "quic/internal/utils/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace quic {

void Fatal(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quic
