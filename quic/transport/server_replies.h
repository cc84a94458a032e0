// The datagrams a server sends without a connection: Retry (RFC 9000 section 17.2.5),
// Version Negotiation (section 17.2.1) and an Initial carrying a CONNECTION_CLOSE
// with INVALID_TOKEN or CONNECTION_REFUSED (section 10.2.3), plus the check that a
// client's Initial authenticates before it is answered with INVALID_TOKEN.
//
// Every function is stateless and safe from any thread; each builds its datagram in
// a fresh buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/qerr/error_codes.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/header.h"
#include "quic/logging/types.h"

namespace quic {

// A composed reply with what the tracer is told about it.
struct serverReply {
  std::vector<uint8_t> datagram;
  wire::ExtendedHeader hdr;
};

// A Retry answering the Initial whose header is clientHdr: the client's source ID
// becomes the destination, newSrcConnID the source, then the token and the
// integrity tag keyed by the Initial's destination ID (the original destination ID).
vantle::util::Result<serverReply> composeRetry(const wire::Header& clientHdr, const protocol::ConnectionID& newSrcConnID,
                                               std::span<const uint8_t> token);

// An Initial of the client's version, protected with the server's Initial keys of the
// client's destination ID, holding one transport CONNECTION_CLOSE with `code`, no
// reason and no padding; packet number 0 in 4 bytes.
vantle::util::Result<serverReply> composeInitialClose(const wire::Header& clientHdr, qerr::TransportErrorCode code);

// Whether the first packet of an Initial datagram opens under the Initial keys of its
// destination ID. On failure, the reason to report the drop with (header parse error:
// header protection could not be removed or a reserved bit is set; payload decrypt
// error: the payload did not authenticate). The datagram is not changed.
struct initialCheck {
  bool authentic = false;
  logging::PacketDropReason reason = logging::PacketDropReason::HeaderParseError;
};
initialCheck authenticateInitial(const wire::Header& hdr, std::span<const uint8_t> datagram);

}  // namespace quic
