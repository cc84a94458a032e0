// Initial packet protection (RFC 9001 section 5.2; version 2 per RFC 9369): keys
// derived from the client's first destination connection ID, and the Retry
// integrity tag (RFC 9001 section 5.8, RFC 9369 section 3.3.3).
#pragma once

#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

struct InitialAEAD {
  std::unique_ptr<LongHeaderSealer> Sealer;
  std::unique_ptr<LongHeaderOpener> Opener;
};

// The sealer (own secret) and opener (peer's secret) of the Initial packets of a
// connection whose client chose destination connection ID connID. Thread-safe.
InitialAEAD NewInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers, protocol::Version v);

// Hands a sealer and opener just derived for (connID, pers, v) to the next
// TakeInitialAEAD on this thread for the same triple, so that a server that opened a
// first Initial to admit it does not derive the keys again for its connection. One is
// kept per thread; a newer one replaces it.
void KeepInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers, protocol::Version v,
                     InitialAEAD aead);
// The kept sealer and opener for the triple, or new ones (NewInitialAEAD).
InitialAEAD TakeInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers, protocol::Version v);

// The client and server Initial secrets for connID (32 bytes each).
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> computeSecrets(const protocol::ConnectionID& connID,
                                                                     protocol::Version v);
// The 16-byte AES-128-GCM key and the 12-byte IV of an Initial secret.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> computeInitialKeyAndIV(std::span<const uint8_t> secret,
                                                                             protocol::Version v);

// The 16-byte integrity tag of a Retry packet (given without its tag) answering a
// first Initial whose destination connection ID was origDestConnID. Safe from any
// thread (one process-wide lock guards the shared buffer and AEADs).
std::array<uint8_t, 16> GetRetryIntegrityTag(std::span<const uint8_t> retry,
                                             const protocol::ConnectionID& origDestConnID, protocol::Version v);

}  // namespace quic::handshake
