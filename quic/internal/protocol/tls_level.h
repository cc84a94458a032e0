// Mapping between encryption levels and GnuTLS's QUIC record levels. Kept out of
// protocol.h so that only the TLS glue includes the GnuTLS header.
#pragma once

#include <gnutls/gnutls.h>

#include "quic/internal/protocol/protocol.h"

namespace quic::protocol {

// Initial -> INITIAL, 0-RTT -> EARLY, Handshake -> HANDSHAKE, 1-RTT -> APPLICATION.
// Any other level aborts ("unexpected encryption level: %s").
gnutls_record_encryption_level_t ToTLSEncryptionLevel(EncryptionLevel l);
// The inverse; any other level aborts ("unexpect encryption level: %s").
EncryptionLevel FromTLSEncryptionLevel(gnutls_record_encryption_level_t l);

}  // namespace quic::protocol
