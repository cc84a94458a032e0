/*
 * Builds the typed error for a remote that is not the expected peer, and formats its text from
 * both IDs on request.
 */
#include "p2pstack/core/sec/sec.h"

#include <fmt/format.h>

namespace p2p::sec {

std::string ErrPeerIDMismatch::Message() const {
  return fmt::format("peer id mismatch: expected {}, but remote key matches {}", Expected.String(),
                     Actual.String());
}

vantle::util::Error NewErrPeerIDMismatch(peer::ID expected, peer::ID actual) {
  return vantle::util::MakeError<ErrPeerIDMismatch>(std::move(expected), std::move(actual));
}

}  // namespace p2p::sec
