// Metrics of QUIC connections: a ConnectionTracer that counts connections started and
// closed (with the close reason), connection and handshake durations, and packets
// sent and received by packet type, in families named "corvane_*" of a
// prometheus-cpp registry.
//
// Every tracer registers the families with the given registry, which must use its
// default merge mode: a later registration gets the families already there, so all
// tracers of one registry share them. The registry must outlive its tracers (it is
// the process-wide one). Families are safe from any thread. One
// tracer's callbacks are raised by one task at a time (its connection), so its own
// state takes no lock. Counting a packet allocates nothing.
#pragma once

#include <memory>

#include "quic/logging/connection_tracer.h"
#include "util/metrics/registry.h"

namespace prometheus {
class Registry;
}

namespace quic::metrics {

// "dir" = "outgoing": for connections this side dials. By default on the process-wide
// registry.
std::shared_ptr<logging::ConnectionTracer> NewClientConnectionTracerWithRegisterer(
    prometheus::Registry& registry = vantle::util::DefaultMetricsRegistry());
// "dir" = "incoming": for accepted connections.
std::shared_ptr<logging::ConnectionTracer> NewServerConnectionTracerWithRegisterer(
    prometheus::Registry& registry = vantle::util::DefaultMetricsRegistry());

}  // namespace quic::metrics
