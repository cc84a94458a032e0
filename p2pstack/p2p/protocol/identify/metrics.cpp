/*
 * Turns identify events into Prometheus metrics. The tracer's constructor registers a table of
 * collectors and keeps pointers to the resulting families, or to a single unlabelled child where
 * no label is needed. Its event methods then choose a label value and increment a counter,
 * overwrite a gauge or add to a histogram. NewMetricsTracer applies the caller's options first,
 * because they decide which registry the constructor registers with.
 */
#include "p2pstack/p2p/protocol/identify/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "util/metrics/registry.h"
#include "p2pstack/core/event/bus.h"
#include "p2pstack/core/event/events.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"

namespace p2p::identify {

namespace {

using metricshelper::Collector;
using metricshelper::MetricKind;
using CounterFamily = prometheus::Family<prometheus::Counter>;
using GaugeFamily = prometheus::Family<prometheus::Gauge>;
using HistogramFamily = prometheus::Family<prometheus::Histogram>;

// The order is a contract with the metricsTracer constructor, which picks families by index. An
// entry's kind must also match the type requested there, as std::get throws on the wrong
// alternative. Append new entries, or renumber the indexes.
const Collector kCollectors[] = {
    {MetricKind::Counter, "libp2p_identify_identify_pushes_triggered_total", "Pushes Triggered"},
    {MetricKind::Counter, "libp2p_identify_identify_total", "Identify"},
    {MetricKind::Counter, "libp2p_identify_identify_push_total", "Identify Push"},
    {MetricKind::Counter, "libp2p_identify_conn_push_support_total", "Identify Connection Push Support"},
    {MetricKind::Gauge, "libp2p_identify_protocols_count", "Protocols Count"},
    {MetricKind::Gauge, "libp2p_identify_addrs_count", "Address Count"},
    {MetricKind::Histogram, "libp2p_identify_protocols_received", "Number of Protocols received"},
    {MetricKind::Histogram, "libp2p_identify_addrs_received", "Number of addrs received"},
};

// 1, 2, ..., 20, then 25, 30, ..., 100.
prometheus::Histogram::BucketBoundaries CountBuckets() {
  // Gives 20 + 16 = 36 upper bounds, which must be ascending. A count of 22 first falls in the
  // bucket for 25, and 101 only in the implicit +Inf one.
  prometheus::Histogram::BucketBoundaries b;
  for (int i = 1; i <= 20; ++i) b.push_back(i);
  for (int i = 25; i <= 100; i += 5) b.push_back(i);
  return b;
}

// Labels are built in a pooled list, as every tracer of the stack does.
prometheus::Labels OneLabel(const char* key, std::string_view value) {
  // The label map takes its own copy of the string, so the list can be cleared and returned to the
  // pool before the labels are used.
  auto tags = metricshelper::GetStringSlice();
  tags->emplace_back(value);
  prometheus::Labels l{{key, (*tags)[0]}};
  tags->clear();
  metricshelper::PutStringSlice(std::move(tags));
  return l;
}

class metricsTracer final : public MetricsTracer {
 public:
  explicit metricsTracer(prometheus::Registry& reg) {
    auto f = metricshelper::RegisterCollectors(reg, kCollectors);
    pushesTriggered_ = std::get<CounterFamily*>(f[0]);
    identify_ = std::get<CounterFamily*>(f[1]);
    identifyPush_ = std::get<CounterFamily*>(f[2]);
    connPushSupport_ = std::get<CounterFamily*>(f[3]);
    // Add({}) creates the one unlabelled child now, so updates skip the lookup that labelled
    // counters do per event.
    protocolsCount_ = &std::get<GaugeFamily*>(f[4])->Add({});
    addrsCount_ = &std::get<GaugeFamily*>(f[5])->Add({});
    protocolsReceived_ = &std::get<HistogramFamily*>(f[6])->Add({}, CountBuckets());
    addrsReceived_ = &std::get<HistogramFamily*>(f[7])->Add({}, CountBuckets());
  }

  void TriggeredPushes(const std::any& evt) override {
    // Stays "unknown" for an event of neither type. A std::any holds one type at a time, so at
    // most one check matches.
    std::string_view trigger = "unknown";
    if (event::TypeOf<event::EvtLocalProtocolsUpdated>().Holds(evt)) trigger = "protocols_updated";
    if (event::TypeOf<event::EvtLocalAddressesUpdated>().Holds(evt)) trigger = "addresses_updated";
    pushesTriggered_->Add(OneLabel("trigger", trigger)).Increment();
  }

  void IdentifySent(bool isPush, int numProtocols, int numAddrs) override {
    // Direction says who opened the exchange, not which way the data went. Sending a push is
    // outbound, while sending a plain identify answers a peer's request and so counts as inbound.
    // IdentifyReceived mirrors this.
    if (isPush) {
      identifyPush_->Add(OneLabel("dir", "outbound")).Increment();
    } else {
      identify_->Add(OneLabel("dir", "inbound")).Increment();
    }
    // Gauges keep just the latest message's counts: sending 12 protocols and then 9 leaves 9.
    protocolsCount_->Set(numProtocols);
    addrsCount_->Set(numAddrs);
  }

  void IdentifyReceived(bool isPush, int numProtocols, int numAddrs) override {
    if (isPush) {
      identifyPush_->Add(OneLabel("dir", "inbound")).Increment();
    } else {
      identify_->Add(OneLabel("dir", "outbound")).Increment();
    }
    // Received counts vary by peer, so they go into distributions instead of a last value.
    protocolsReceived_->Observe(numProtocols);
    addrsReceived_->Observe(numAddrs);
  }

  void ConnPushSupport(identifyPushSupport support) override {
    // Any value other than the two tested below is reported as "unknown".
    std::string_view s = "unknown";
    if (support == identifyPushSupport::Supported) s = "supported";
    if (support == identifyPushSupport::Unsupported) s = "not supported";
    connPushSupport_->Add(OneLabel("support", s)).Increment();
  }

 private:
  // These pointers don't own anything: the registry owns the families and their children, so it
  // must outlive the tracer.
  CounterFamily* pushesTriggered_;
  CounterFamily* identify_;
  CounterFamily* identifyPush_;
  CounterFamily* connPushSupport_;
  prometheus::Gauge* protocolsCount_;
  prometheus::Gauge* addrsCount_;
  prometheus::Histogram* protocolsReceived_;
  prometheus::Histogram* addrsReceived_;
};

}  // namespace

MetricsTracerOption WithRegisterer(prometheus::Registry& reg) {
  // Only the address is kept, so the registry must still exist when the option is applied and
  // while the tracer is in use.
  return [&reg](metricsTracerSetting& s) { s.reg = &reg; };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts) {
  metricsTracerSetting s;
  // Options run in order, so the last one to set a registry wins. With none set, the process-wide
  // default is used.
  for (auto& o : opts) o(s);
  return std::make_shared<metricsTracer>(s.reg ? *s.reg : vantle::util::DefaultMetricsRegistry());
}

}  // namespace p2p::identify
