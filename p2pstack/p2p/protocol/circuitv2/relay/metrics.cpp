/*
 * Turns the relay's events into Prometheus metrics. The tracer's constructor registers the metric
 * families and keeps a pointer to each; every event method then updates its family, with at most
 * one label per sample. Reservation and connection replies share one path, which classifies the
 * status and, for a rejection, also counts the reason.
 */
#include "p2pstack/p2p/protocol/circuitv2/relay/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"

namespace p2p::circuitv2::relay {

struct metricsTracerSetting {
  prometheus::Registry* reg = nullptr;  // null: the process-wide registry
};

// Only the address is captured, so the registry must still exist when the option is applied, and
// afterwards for as long as the tracer is used.
MetricsTracerOption WithRegisterer(prometheus::Registry& reg) {
  return [r = &reg](metricsTracerSetting& s) { s.reg = r; };
}

// Groups status values for the status label. 203 and 401 count as errors rather than rejections,
// so they get no entry in the rejection counters.
std::string_view StatusClass(int32_t status) {
  switch (status) {
    case 100:
      return "ok";
    case 200:
    case 201:
    case 202:
    case 204:
    case 400:
      return "rejected";
    case 203:
    case 401:
      return "error";
    default:
      return "unknown";
  }
}

// Covers exactly the values that StatusClass calls rejected. The two switches must stay in step: a
// value added only there would be counted under an empty reason.
std::string_view RejectionReason(int32_t status) {
  switch (status) {
    case 200:
      return "ip constraint violation";
    case 201:
      return "resource limit exceeded";
    case 202:
      return "permission denied";
    case 204:
      return "no reservation";
    case 400:
      return "malformed message";
    default:
      return {};
  }
}

namespace {

using metricshelper::Collector;
using metricshelper::MetricKind;
using CounterFamily = prometheus::Family<prometheus::Counter>;
using GaugeFamily = prometheus::Family<prometheus::Gauge>;
using HistogramFamily = prometheus::Family<prometheus::Histogram>;

// The order is a contract with the metricsTracer constructor, which picks families by position,
// and the kind must match the type it asks for. Insert or move an entry only together with those
// indices.
const Collector kRelayCollectors[] = {
    {MetricKind::Gauge, "libp2p_relaysvc_status", "Relay Status"},
    {MetricKind::Counter, "libp2p_relaysvc_reservations_total", "Relay Reservation Request"},
    {MetricKind::Counter, "libp2p_relaysvc_reservation_request_response_status_total",
     "Relay Reservation Request Response Status"},
    {MetricKind::Counter, "libp2p_relaysvc_reservation_rejections_total", "Relay Reservation Rejected Reason"},
    {MetricKind::Counter, "libp2p_relaysvc_connections_total", "Relay Connection Total"},
    {MetricKind::Counter, "libp2p_relaysvc_connection_request_response_status_total",
     "Relay Connection Request Status"},
    {MetricKind::Counter, "libp2p_relaysvc_connection_rejections_total", "Relay Connection Rejected Reason"},
    {MetricKind::Histogram, "libp2p_relaysvc_connection_duration_seconds", "Relay Connection Duration"},
    {MetricKind::Counter, "libp2p_relaysvc_data_transferred_bytes_total", "Bytes Transferred Total"},
};

// The metrics platform's default histogram buckets.
const prometheus::Histogram::BucketBoundaries& defaultBuckets() {
  // Allocated once and never freed, so the reference stays valid even while the process shuts
  // down.
  static const auto* b =
      new prometheus::Histogram::BucketBoundaries{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return *b;
}

// One label value through a pooled list, as every tracer of the stack does.
class Label {
 public:
  Label(const char* key, std::string_view v) : key_(key), tags_(metricshelper::GetStringSlice()) {
    tags_->emplace_back(v);
  }
  // The list is emptied before it goes back to the pool, because the constructor appends and Get
  // reads element 0; a leftover value would be reported in place of the new one.
  ~Label() {
    tags_->clear();
    metricshelper::PutStringSlice(std::move(tags_));
  }
  Label(const Label&) = delete;
  Label& operator=(const Label&) = delete;
  // Builds labels that own their strings, so they do not depend on the pooled list afterwards.
  prometheus::Labels Get() const { return {{key_, (*tags_)[0]}}; }

 private:
  const char* key_;
  std::unique_ptr<metricshelper::StringSlice> tags_;
};

class metricsTracer final : public MetricsTracer {
 public:
  explicit metricsTracer(prometheus::Registry& reg) {
    // The result is indexed in the order of kRelayCollectors. std::get throws if the kind at an
    // index is not the expected one, so a mismatch shows at construction.
    auto f = metricshelper::RegisterCollectors(reg, kRelayCollectors);
    status_ = std::get<GaugeFamily*>(f[0]);
    reservations_ = std::get<CounterFamily*>(f[1]);
    reservationStatus_ = std::get<CounterFamily*>(f[2]);
    reservationRejections_ = std::get<CounterFamily*>(f[3]);
    connections_ = std::get<CounterFamily*>(f[4]);
    connectionStatus_ = std::get<CounterFamily*>(f[5]);
    connectionRejections_ = std::get<CounterFamily*>(f[6]);
    duration_ = std::get<HistogramFamily*>(f[7]);
    bytes_ = std::get<CounterFamily*>(f[8]);
  }

  // Add returns the existing metric when the labels are already known, so the event methods can
  // call it each time without keeping the result.
  void RelayStatus(bool on) override { status_->Add({}).Set(on ? 1 : 0); }
  // Opened, renewed and closed reservations share one counter family and differ by the type label.
  // A renewal does not count as opened, so opened minus closed follows the number of live
  // reservations.
  void ReservationAllowed(bool renewal) override {
    Label l("type", renewal ? "renewed" : "opened");
    reservations_->Add(l.Get()).Increment();
  }
  // Takes a count, so several reservations that end together need one call.
  void ReservationClosed(int64_t n) override {
    Label l("type", "closed");
    reservations_->Add(l.Get()).Increment(static_cast<double>(n));
  }
  void ReservationRequestHandled(int32_t status) override {
    handled(*reservationStatus_, *reservationRejections_, status);
  }
  void ConnectionOpened() override {
    Label l("type", "opened");
    connections_->Add(l.Get()).Increment();
  }
  void ConnectionClosed(vantle::util::Duration d) override {
    Label l("type", "closed");
    connections_->Add(l.Get()).Increment();
    // The duration is converted to fractional seconds, the unit in the metric's name: 1500 ms is
    // observed as 1.5 and falls in the bucket up to 2.5.
    duration_->Add({}, defaultBuckets()).Observe(std::chrono::duration<double>(d).count());
  }
  void ConnectionRequestHandled(int32_t status) override {
    handled(*connectionStatus_, *connectionRejections_, status);
  }
  void BytesTransferred(int64_t n) override { bytes_->Add({}).Increment(static_cast<double>(n)); }

 private:
  // Status 204 adds one to the class "rejected" and one to the reason "no reservation"; status 203
  // adds one to "error" and stops there.
  static void handled(CounterFamily& byStatus, CounterFamily& rejections, int32_t status) {
    const auto cls = StatusClass(status);
    {
      // The inner scope returns the first label's list to the pool before a second one is taken.
      Label l("status", cls);
      byStatus.Add(l.Get()).Increment();
    }
    if (cls == "rejected") {
      Label l("reason", RejectionReason(status));
      rejections.Add(l.Get()).Increment();
    }
  }

  GaugeFamily* status_ = nullptr;
  CounterFamily *reservations_ = nullptr, *reservationStatus_ = nullptr, *reservationRejections_ = nullptr;
  CounterFamily *connections_ = nullptr, *connectionStatus_ = nullptr, *connectionRejections_ = nullptr;
  HistogramFamily* duration_ = nullptr;
  CounterFamily* bytes_ = nullptr;
};

}  // namespace

// Options run in order, so the last registry given wins; with none, the process-wide registry is
// used.
std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts) {
  metricsTracerSetting s;
  for (auto& o : opts) o(s);
  return std::make_shared<metricsTracer>(s.reg ? *s.reg : vantle::util::DefaultMetricsRegistry());
}

}  // namespace p2p::circuitv2::relay
