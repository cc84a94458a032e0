// Access to a connection's packet protection for tests and fuzzers that forge the
// packets its peer would send: with the sealer of one side's 1-RTT packets, a test can
// protect arbitrary payloads that the other side accepts as that side's.
#pragma once

#include "internal/util/result.h"
#include "quic/connection/connection.h"
#include "quic/internal/handshake/aead.h"

namespace quic::testing {

// The sealer of the 1-RTT packets that conn sends; ErrKeysNotYetAvailable before the
// handshake installed it. It belongs to the connection's task while the connection
// runs, so use it only once the connection has ended (its run's onDone was called);
// it stays valid as long as conn does. conn must come from newConnection or
// newClientConnection.
vantle::util::Result<handshake::ShortHeaderSealer*> OneRTTSealerForTesting(quicConn& conn);

}  // namespace quic::testing
