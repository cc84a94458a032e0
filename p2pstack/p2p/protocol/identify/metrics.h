// Identify's metrics: what the service sends and receives, as "libp2p_identify_*"
// counters, gauges and histograms. The families are registered once per registry and
// shared by every tracer built on it, so every node of the process writes the same
// series.
//
// Every operation may be called from any thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <vector>

namespace prometheus {
class Registry;
}

namespace p2p::identify {

// Whether a peer accepts pushes: 0 unknown (nothing consumed yet), 1 supported,
// 2 unsupported.
enum class identifyPushSupport : int { Unknown = 0, Supported = 1, Unsupported = 2 };

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void ConnPushSupport(identifyPushSupport support) = 0;
  virtual void IdentifyReceived(bool isPush, int numProtocols, int numAddrs) = 0;
  virtual void IdentifySent(bool isPush, int numProtocols, int numAddrs) = 0;
  // `evt` is the local event that changed the snapshot.
  virtual void TriggeredPushes(const std::any& evt) = 0;
};

struct metricsTracerSetting {
  prometheus::Registry* reg = nullptr;  // null: the process-wide registry
};
using MetricsTracerOption = std::function<void(metricsTracerSetting&)>;

MetricsTracerOption WithRegisterer(prometheus::Registry& reg);
std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts = {});

}  // namespace p2p::identify
