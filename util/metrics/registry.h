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
//
// Collectors whose samples are computed when collected (figures read from the kernel)
// register beside the registry; CollectDefaultMetrics gathers both.
#pragma once

#include <memory>
#include <vector>

namespace prometheus {
class Registry;
class Collectable;
struct MetricFamily;
}

namespace vantle::util {

prometheus::Registry& DefaultMetricsRegistry();

// Adds a collector to what CollectDefaultMetrics gathers; registering the same one
// again is accepted and changes nothing. The collector lives as long as the process.
void RegisterDefaultCollectable(std::shared_ptr<prometheus::Collectable> c);

// The registry's families, then those of every registered collector in order.
std::vector<prometheus::MetricFamily> CollectDefaultMetrics();

}  // namespace vantle::util
