// qlog tracing of one QUIC connection: a ConnectionTracer whose callbacks turn into
// qlog 0.3 events, written as JSON text sequences (RFC 7464) by a writer thread.
//
// Callbacks only build a small record and queue it (at most 50 queued; a callback
// waits while the queue is full), so they must not be raised on an executor worker
// that may not block. The tracer's Close callback drains the queue, ends the writer
// thread and closes the output; dropping the last reference to the record does the
// same when Close was never raised. The record's callbacks are raised by one task at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/logging/connection_tracer.h"

namespace quic::qlog {

// The byte sink of one trace. Owned by the trace's writer, used from its thread only.
class Output {
 public:
  virtual ~Output() = default;
  virtual vantle::util::Status Write(std::span<const uint8_t> b) = 0;
  virtual vantle::util::Status Close() = 0;
};

// A new file at path (created with mode 0600; an existing file is an error), buffered.
vantle::util::Result<std::unique_ptr<Output>> NewFileOutput(const std::string& path);

// A tracer writing into output; odcid is the connection's original destination ID.
// A null output gives no record (nothing is traced).
std::shared_ptr<logging::ConnectionTracer> NewConnectionTracer(std::unique_ptr<Output> output,
                                                               protocol::Perspective perspective,
                                                               const protocol::ConnectionID& odcid);

}  // namespace quic::qlog
