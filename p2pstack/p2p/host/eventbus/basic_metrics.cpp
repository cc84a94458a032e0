// The bus's Prometheus metrics: five "libp2p_eventbus_*" families shared by every
// tracer of one registry.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/host/eventbus/eventbus.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"

namespace p2p::eventbus {

namespace {

using metricshelper::Collector;
using metricshelper::MetricKind;
using CounterFamily = prometheus::Family<prometheus::Counter>;
using GaugeFamily = prometheus::Family<prometheus::Gauge>;

// Entry order and kind are tied to PrometheusTracer's constructor, which reads position i here as
// f[i]. Reordering the table, or changing a kind, without changing the constructor either
// mislabels a metric or makes std::get fail.
const Collector kCollectors[] = {
    {MetricKind::Counter, "libp2p_eventbus_events_emitted_total", "Events Emitted"},
    {MetricKind::Gauge, "libp2p_eventbus_subscribers_total", "Number of subscribers for an event type"},
    {MetricKind::Gauge, "libp2p_eventbus_subscriber_queue_length", "Subscriber queue length"},
    {MetricKind::Gauge, "libp2p_eventbus_subscriber_queue_full", "Subscriber Queue completely full"},
    {MetricKind::Counter, "libp2p_eventbus_subscriber_event_queued", "Event Queued for subscriber"},
};

// The type's text without its leading "event.": "EvtPeerConnectednessChanged". The
// wildcard marker's text does not have it and is used whole.
std::string EventLabel(event::Type t) {
  std::string_view s = t.String();
  // substr clamps to the text's length, so a text shorter than six characters simply compares
  // unequal. "event.EventA" becomes "EventA".
  if (s.substr(0, 6) == "event.") s.remove_prefix(6);
  return std::string(s);
}

// Holds plain pointers to the families and never deletes them, so the registry must outlive the
// tracer.
class PrometheusTracer final : public MetricsTracer {
 public:
  explicit PrometheusTracer(prometheus::Registry& reg) {
    auto f = metricshelper::RegisterCollectors(reg, kCollectors);
    emitted_ = std::get<CounterFamily*>(f[0]);
    subscribers_ = std::get<GaugeFamily*>(f[1]);
    queueLength_ = std::get<GaugeFamily*>(f[2]);
    queueFull_ = std::get<GaugeFamily*>(f[3]);
    queued_ = std::get<CounterFamily*>(f[4]);
  }

  // Add returns the existing metric when the labels match, so repeated calls update one series.
  // RemoveSubscriber must therefore build the same label to cancel this increment.
  void AddSubscriber(event::Type type) override { subscribers_->Add({{"event", EventLabel(type)}}).Increment(); }
  void EventEmitted(event::Type type) override { emitted_->Add({{"event", EventLabel(type)}}).Increment(); }
  void RemoveSubscriber(event::Type type) override { subscribers_->Add({{"event", EventLabel(type)}}).Decrement(); }
  void SubscriberEventQueued(const std::string& name) override {
    queued_->Add({{"subscriber_name", name}}).Increment();
  }
  void SubscriberQueueFull(const std::string& name, bool full) override {
    // A gauge used as a flag: 1 while the queue is reported full, 0 once it is reported otherwise.
    queueFull_->Add({{"subscriber_name", name}}).Set(full ? 1 : 0);
  }
  void SubscriberQueueLength(const std::string& name, int length) override {
    queueLength_->Add({{"subscriber_name", name}}).Set(length);
  }

 private:
  CounterFamily* emitted_;
  GaugeFamily* subscribers_;
  GaugeFamily* queueLength_;
  GaugeFamily* queueFull_;
  CounterFamily* queued_;
};

}  // namespace

MetricsTracerOption WithRegisterer(prometheus::Registry& reg) {
  // Only the address is kept, so the registry must still exist when the option runs and for as
  // long as the tracer is used.
  return [&reg](MetricsTracerSettings& s) { s.reg = &reg; };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts) {
  MetricsTracerSettings s;
  // Options run in order, so the last registry given wins; with none, reg stays null and the
  // default registry is used.
  for (auto& o : opts) o(s);
  return std::make_shared<PrometheusTracer>(s.reg ? *s.reg : vantle::util::DefaultMetricsRegistry());
}

}  // namespace p2p::eventbus
