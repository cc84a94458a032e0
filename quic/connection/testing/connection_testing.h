// Test-only access to a connection's packet protection, for tests and fuzzers that
// forge the packets its peer would send: with the sealer of one side's 1-RTT packets,
// a test can protect arbitrary payloads that the other side accepts as that side's.
// Link quic_connection_testing; the production library has none of this.
#pragma once

#include <chrono>

#include "util/result.h"
#include "quic/connection/connection.h"
#include "quic/internal/handshake/aead.h"

namespace quic::testing {

// The sealer of the 1-RTT packets that conn sends; ErrKeysNotYetAvailable before the
// handshake installed it. It belongs to the connection's task while the connection
// runs, so use it only once the connection has ended (its run's onDone was called);
// it stays valid as long as conn does. conn must come from newConnection or
// newClientConnection.
vantle::util::Result<handshake::ShortHeaderSealer*> OneRTTSealerForTesting(quicConn& conn);

// For a fuzzer's exit handler, once it has closed every connection: runs every job
// left on the shared executor (connections finishing, jobs those post) and stops its
// workers, so that none runs while the process exits; later posts are refused. False
// when that did not end within `limit` (a job that keeps posting itself). Call from a
// thread that is not one of the executor's.
bool StopSharedExecutor(std::chrono::milliseconds limit);

}  // namespace quic::testing
