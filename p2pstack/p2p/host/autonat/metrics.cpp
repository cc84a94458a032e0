/*
 * Exports autonat events as Prometheus series. RegisterCollectors turns the collector table into
 * families, which the tracer picks up by index; label-free gauges are resolved once in the
 * constructor, while counters look up their labelled series at each event. The tracer keeps plain
 * pointers to metrics that belong to the registry, so the registry has to outlive it.
 */
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/host/autonat/autonat.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"

namespace p2p::autonat {

namespace util = vantle::util;

namespace {

using metricshelper::Collector;
using metricshelper::MetricKind;
using CounterFamily = prometheus::Family<prometheus::Counter>;
using GaugeFamily = prometheus::Family<prometheus::Gauge>;

// In the order of the families below.
const Collector kCollectors[] = {
    {MetricKind::Gauge, "libp2p_autonat_reachability_status", "Current node reachability"},
    {MetricKind::Gauge, "libp2p_autonat_reachability_status_confidence", "Node reachability status confidence"},
    {MetricKind::Counter, "libp2p_autonat_received_dial_response_total", "Count of dial responses for client"},
    {MetricKind::Counter, "libp2p_autonat_outgoing_dial_response_total", "Count of dial responses for server"},
    {MetricKind::Counter, "libp2p_autonat_outgoing_dial_refused_total", "Count of dial requests refused by server"},
    {MetricKind::Gauge, "libp2p_autonat_next_probe_timestamp", "Time of next probe"},
};

// A status outside the enum becomes "unknown", so the label can take six values at most, whatever
// number is passed in.
std::string_view getResponseStatus(ResponseStatus s) {
  switch (s) {
    case ResponseStatus::OK: return "ok";
    case ResponseStatus::E_DIAL_ERROR: return "dial error";
    case ResponseStatus::E_DIAL_REFUSED: return "dial refused";
    case ResponseStatus::E_BAD_REQUEST: return "bad request";
    case ResponseStatus::E_INTERNAL_ERROR: return "internal error";
  }
  return "unknown";
}

// A label value in a list from the helper's pool, given back once the series is found.
prometheus::Labels oneLabel(const char* name, std::string_view value) {
  auto l = metricshelper::GetStringSlice();
  l->emplace_back(value);
  // The map owns a copy of the value, so the pooled list may be reused as soon as it goes back.
  prometheus::Labels out{{name, (*l)[0]}};
  metricshelper::PutStringSlice(std::move(l));
  return out;
}

class metricsTracer final : public MetricsTracer {
 public:
  explicit metricsTracer(prometheus::Registry& reg) {
    // The indexes follow kCollectors, and std::get throws when an entry's kind differs from the
    // family type asked for here. Moving or inserting a row there means changing these numbers
    // too.
    auto f = metricshelper::RegisterCollectors(reg, kCollectors);
    reachabilityStatus_ = &std::get<GaugeFamily*>(f[0])->Add({});
    reachabilityConfidence_ = &std::get<GaugeFamily*>(f[1])->Add({});
    receivedDialResponse_ = std::get<CounterFamily*>(f[2]);
    outgoingDialResponse_ = std::get<CounterFamily*>(f[3]);
    outgoingDialRefused_ = std::get<CounterFamily*>(f[4]);
    nextProbeTimestamp_ = &std::get<GaugeFamily*>(f[5])->Add({});
  }

  void NextProbeTime(util::WallTime t) override {
    // Whole seconds since the epoch; the fraction is cut off, so 12.9 s is exported as 12.
    nextProbeTimestamp_->Set(static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
  }
  void OutgoingDialRefused(std::string_view reason) override {
    // Add returns the existing series when these labels were seen before, so the count goes on
    // rather than starting anew.
    outgoingDialRefused_->Add(oneLabel("refusal_reason", reason)).Increment();
  }
  void OutgoingDialResponse(ResponseStatus status) override {
    outgoingDialResponse_->Add(oneLabel("response_status", getResponseStatus(status))).Increment();
  }
  void ReachabilityStatus(network::Reachability r) override {
    // The gauge carries the enumerator's number, so renumbering Reachability would change what
    // dashboards read.
    reachabilityStatus_->Set(static_cast<double>(static_cast<intptr_t>(r)));
  }
  void ReachabilityStatusConfidence(int confidence) override {
    reachabilityConfidence_->Set(static_cast<double>(confidence));
  }
  void ReceivedDialResponse(ResponseStatus status) override {
    receivedDialResponse_->Add(oneLabel("response_status", getResponseStatus(status))).Increment();
  }

 private:
  prometheus::Gauge* reachabilityStatus_;
  prometheus::Gauge* reachabilityConfidence_;
  CounterFamily* receivedDialResponse_;
  CounterFamily* outgoingDialResponse_;
  CounterFamily* outgoingDialRefused_;
  prometheus::Gauge* nextProbeTimestamp_;
};

}  // namespace

MetricsTracerOption WithRegisterer(prometheus::Registry* reg) {
  return [reg](metricsTracerSetting& s) {
    // A null registry leaves the setting as it was, so an earlier option's registry, or else the
    // default one, stays in force.
    if (reg) s.reg = reg;
  };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts) {
  metricsTracerSetting s;
  // Options run in order: of several that set a registry, the last one wins.
  for (auto& o : opts) o(s);
  return std::make_shared<metricsTracer>(s.reg ? *s.reg : util::DefaultMetricsRegistry());
}

}  // namespace p2p::autonat
