// The process-wide metrics registry: one prometheus-cpp registry that every metrics
// tracer of the process (the QUIC connection tracers, the libp2p stack's swarm, event
// bus and resource metrics) registers its families with, and that the metrics
// endpoint exposes. It uses the registry's default merge mode, so a second
// registration of a family with the same name, help and labels gets the existing one:
// every node of the process can build its tracers against it.
//
// Created on first use and never destroyed, so tracers and threads that outlive main
// may still update their metrics. Safe from any thread (prometheus-cpp's registry and
// families are).
#pragma once

namespace prometheus {
class Registry;
}

namespace vantle::util {

prometheus::Registry& DefaultMetricsRegistry();

}  // namespace vantle::util
