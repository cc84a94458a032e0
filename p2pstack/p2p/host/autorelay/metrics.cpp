/*
 * Turns the relay finder's reports into updates of Prometheus counters and gauges.
 * NewMetricsTracer picks a registry and builds the tracer, whose constructor registers the
 * collector table and keeps a pointer per entry: to the finished series where there are no labels,
 * to the family where labels vary. Reports for unlabelled series go straight to the kept pointer.
 * Labelled ones collect their values in a pooled slice, pair them with label names and look up the
 * series in its family on each call.
 */
#include "p2pstack/p2p/host/autorelay/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <string>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/host/autorelay/relay_client.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"

namespace p2p::autorelay {

namespace {

using metricshelper::Collector;
using metricshelper::MetricKind;
using CounterFamily = prometheus::Family<prometheus::Counter>;
using GaugeFamily = prometheus::Family<prometheus::Gauge>;

// In the order of the family pointers of arMetricsTracer.
const Collector kAutoRelayCollectors[] = {
    {MetricKind::Gauge, "libp2p_autorelay_status", "relay finder active"},
    {MetricKind::Counter, "libp2p_autorelay_reservations_opened_total", "Reservations Opened"},
    {MetricKind::Counter, "libp2p_autorelay_reservations_closed_total", "Reservations Closed"},
    {MetricKind::Counter, "libp2p_autorelay_reservation_requests_outcome_total", "Reservation Request Outcome"},
    {MetricKind::Counter, "libp2p_autorelay_relay_addresses_updated_total", "Relay Addresses Updated Count"},
    {MetricKind::Gauge, "libp2p_autorelay_relay_addresses_count", "Relay Addresses Count"},
    {MetricKind::Counter, "libp2p_autorelay_candidates_circuit_v2_support_total", "Candidates supporting circuit v2"},
    {MetricKind::Counter, "libp2p_autorelay_candidates_total", "Candidates Total"},
    {MetricKind::Gauge, "libp2p_autorelay_candidate_loop_state", "Candidate Loop State"},
    {MetricKind::Gauge, "libp2p_autorelay_scheduled_work_time", "Scheduled Work Times"},
    {MetricKind::Gauge, "libp2p_autorelay_desired_reservations", "Desired Reservations"},
};

// Seconds from 0001-01-01 00:00 UTC to 1970-01-01 00:00 UTC.
constexpr int64_t kZeroTimeUnix = -62135596800;

// A label list from the helper's pool, given back when the update is done.
class arLabels {
 public:
  // The slice has to arrive empty, because with() reads it from index 0 and add() appends at the
  // end.
  arLabels() : values_(metricshelper::GetStringSlice()) {}
  ~arLabels() { metricshelper::PutStringSlice(std::move(values_)); }
  // Not copyable, so a slice goes back to the pool exactly once.
  arLabels(const arLabels&) = delete;
  arLabels& operator=(const arLabels&) = delete;
  arLabels& add(std::string_view v) {
    values_->emplace_back(v);
    return *this;
  }
  // Pairs names and values by position, so add() calls must follow the order of the names:
  // add("new").add("success") with {"request_type", "outcome"} gives request_type=new,
  // outcome=success. A name without a value is left out. The strings are copied, so the result
  // doesn't depend on the pooled slice.
  prometheus::Labels with(std::initializer_list<const char*> names) const {
    prometheus::Labels l;
    size_t i = 0;
    for (const char* n : names) {
      if (i < values_->size()) l.emplace(n, (*values_)[i]);
      ++i;
    }
    return l;
  }

 private:
  std::unique_ptr<metricshelper::StringSlice> values_;
};

class arMetricsTracer final : public MetricsTracer {
 public:
  explicit arMetricsTracer(prometheus::Registry& reg) {
    // The indexes below follow the order of kAutoRelayCollectors, and the type in each std::get
    // must match that entry's kind; a mismatch throws std::bad_variant_access. A new table entry
    // in the middle shifts every index after it.
    auto f = metricshelper::RegisterCollectors(reg, kAutoRelayCollectors);
    status_ = &std::get<GaugeFamily*>(f[0])->Add({});
    reservationsOpened_ = &std::get<CounterFamily*>(f[1])->Add({});
    reservationsClosed_ = &std::get<CounterFamily*>(f[2])->Add({});
    reservationRequestsOutcome_ = std::get<CounterFamily*>(f[3]);
    relayAddressesUpdated_ = &std::get<CounterFamily*>(f[4])->Add({});
    relayAddressesCount_ = &std::get<GaugeFamily*>(f[5])->Add({});
    candidatesCircuitV2Support_ = std::get<CounterFamily*>(f[6]);
    candidatesTotal_ = std::get<CounterFamily*>(f[7]);
    candLoopState_ = &std::get<GaugeFamily*>(f[8])->Add({});
    scheduledWorkTime_ = std::get<GaugeFamily*>(f[9]);
    desiredReservations_ = &std::get<GaugeFamily*>(f[10])->Add({});

    // Exported at 0 before the first event.
    reservationRequestsOutcome_->Add({{"request_type", "refresh"}, {"outcome", "success"}});
    reservationRequestsOutcome_->Add({{"request_type", "new"}, {"outcome", "success"}});
    candidatesCircuitV2Support_->Add({{"support", "yes"}});
    candidatesCircuitV2Support_->Add({{"support", "no"}});
  }

  void RelayFinderStatus(bool isActive) override { status_->Set(isActive ? 1 : 0); }
  void ReservationEnded(int cnt) override { reservationsClosed_->Increment(cnt); }
  void ReservationOpened(int cnt) override { reservationsOpened_->Increment(cnt); }

  // Counts the outcome under its labels, and a successful new request also as an opened
  // reservation. A successful refresh leaves the opened count alone, since it extends a
  // reservation that was already counted.
  void ReservationRequestFinished(bool isRefresh, const vantle::util::Error& err) override {
    arLabels l;
    l.add(isRefresh ? "refresh" : "new").add(getReservationRequestStatus(err));
    // Add returns the existing series when the labels are already known, so repeated outcomes
    // accumulate in one counter.
    reservationRequestsOutcome_->Add(l.with({"request_type", "outcome"})).Increment();
    if (!isRefresh && !err) reservationsOpened_->Increment();
  }

  void RelayAddressCount(int n) override { relayAddressesCount_->Set(n); }
  void RelayAddressUpdated() override { relayAddressesUpdated_->Increment(); }

  void CandidateChecked(bool supportsCircuitV2) override {
    arLabels l;
    l.add(supportsCircuitV2 ? "yes" : "no");
    candidatesCircuitV2Support_->Add(l.with({"support"})).Increment();
  }
  void CandidateAdded(int cnt) override { candidatesTotal(cnt, "added"); }
  void CandidateRemoved(int cnt) override { candidatesTotal(cnt, "removed"); }
  // Exports the enum's number, so renumbering candidateLoopState changes what the gauge means to
  // its readers.
  void CandidateLoopState(candidateLoopState state) override { candLoopState_->Set(static_cast<int>(state)); }

  // Sets all four gauges each time; a time that is absent overwrites the earlier value with the
  // zero point, -62135596800.
  void ScheduledWorkUpdated(const scheduledWorkTimes& s) override {
    workTime("allowed peer source call", s.nextAllowedCallToPeerSource);
    workTime("reservation refresh", s.nextRefresh);
    workTime("clear backoff", s.nextBackoff);
    workTime("old candidate check", s.nextOldCandidateCheck);
  }

  void DesiredReservations(int n) override { desiredReservations_->Set(n); }

 private:
  void candidatesTotal(int cnt, std::string_view type) {
    arLabels l;
    l.add(type);
    candidatesTotal_->Add(l.with({"type"})).Increment(cnt);
  }
  void workTime(std::string_view type, const std::optional<vantle::util::WallTime>& t) {
    arLabels l;
    l.add(type);
    scheduledWorkTime_->Add(l.with({"work_type"})).Set(static_cast<double>(unixSeconds(t)));
  }

  // The pointers are not owned: series and families live in the registry, which must outlive the
  // tracer.
  prometheus::Gauge* status_;
  prometheus::Counter* reservationsOpened_;
  prometheus::Counter* reservationsClosed_;
  CounterFamily* reservationRequestsOutcome_;
  prometheus::Counter* relayAddressesUpdated_;
  prometheus::Gauge* relayAddressesCount_;
  CounterFamily* candidatesCircuitV2Support_;
  CounterFamily* candidatesTotal_;
  prometheus::Gauge* candLoopState_;
  GaugeFamily* scheduledWorkTime_;
  prometheus::Gauge* desiredReservations_;
};

}  // namespace

MetricsTracerOption WithRegisterer(prometheus::Registry* reg) {
  return [reg](metricsTracerSetting& s) {
    if (reg != nullptr) s.reg = reg;
  };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts) {
  // Options run in order over the default, so the last non-null registry wins.
  metricsTracerSetting setting{&vantle::util::DefaultMetricsRegistry()};
  for (auto& o : opts) o(setting);
  return std::make_shared<arMetricsTracer>(*setting.reg);
}

// Returns views of string literals, which stay valid for the whole run. Unlisted statuses share
// "err other" with errors that carry no status, which keeps the set of label values small and
// fixed.
std::string_view getReservationRequestStatus(const vantle::util::Error& err) {
  if (!err) return "success";
  const auto status = reservationErrorStatus(err);
  if (!status) return "err other";
  switch (*status) {
    case 200: return "reservation refused";
    case 201: return "resource limit exceeded";
    case 202: return "permission denied";
    case 203: return "connection failed";
    case 400: return "malformed message";
    default: return "err other";
  }
}

int64_t unixSeconds(const std::optional<vantle::util::WallTime>& t) {
  if (!t) return kZeroTimeUnix;
  // Floor rounds towards the past on both sides of 1970: 1.5 s gives 1 and -0.5 s gives -1, where
  // a plain duration_cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

}  // namespace p2p::autorelay
