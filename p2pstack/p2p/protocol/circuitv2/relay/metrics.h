// The relay service's metrics ("libp2p_relaysvc_*"): whether it runs, reservations
// opened, renewed and closed, circuits with their duration, bytes relayed, and the
// outcome of every request with the reason of each refusal. Every tracer made in a
// process records into the same families (a second registration is accepted).
//
// The tracer has no state of its own and is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "p2pstack/p2p/protocol/circuitv2/relay/relay.h"

namespace prometheus {
class Registry;
}

namespace p2p::circuitv2::relay {

struct metricsTracerSetting;
using MetricsTracerOption = std::function<void(metricsTracerSetting&)>;

// The registry the families go to (default: the process-wide one).
MetricsTracerOption WithRegisterer(prometheus::Registry& reg);

std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts = {});

// The "status" label of a status code: "ok", "rejected", "error" or "unknown".
std::string_view StatusClass(int32_t status);
// The "reason" label of a rejected status; empty for any other.
std::string_view RejectionReason(int32_t status);

}  // namespace p2p::circuitv2::relay
