// The relay metrics on a registry of the test's own: the nine families with their
// names, help texts and labels, the status classes and reasons, and counters shared by
// every tracer.
#include "p2pstack/p2p/protocol/circuitv2/relay/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <map>

namespace p2p::circuitv2::relay {
namespace {

using namespace std::chrono_literals;

// The returned pointer points into `fs`, so the caller must keep that vector alive while using it.
// A name that isn't there gives null.
const prometheus::MetricFamily* Family(const std::vector<prometheus::MetricFamily>& fs, const std::string& name) {
  for (const auto& f : fs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The value of the series of `name` with `labels` (counter, gauge or histogram count);
// -1 when there is none.
double Value(prometheus::Registry& reg, const std::string& name, const prometheus::Labels& labels = {}) {
  // Each call collects afresh, so a value changed since the last call is seen.
  const auto fs = reg.Collect();
  const auto* f = Family(fs, name);
  if (!f) return -1;
  for (const auto& m : f->metric) {
    prometheus::Labels got;
    for (const auto& l : m.label) got[l.name] = l.value;
    // The whole label set must match, not just a part of it: the default empty set finds only a
    // series without labels.
    if (got != labels) continue;
    switch (f->type) {
      case prometheus::MetricType::Gauge:
        return m.gauge.value;
      // A histogram gives its number of samples here; the sum and the buckets are checked
      // separately in the test.
      case prometheus::MetricType::Histogram:
        return static_cast<double>(m.histogram.sample_count);
      default:
        return m.counter.value;
    }
  }
  return -1;
}

TEST(RelayMetrics, FamiliesAndEvents) {
  prometheus::Registry reg;
  auto mt = NewMetricsTracer({WithRegisterer(reg)});
  // Both tracers write to `reg`, so events sent through `second` must show up in the same series
  // as those of `mt`.
  auto second = NewMetricsTracer({WithRegisterer(reg)});  // registered already: accepted

  mt->RelayStatus(true);
  mt->ReservationAllowed(false);
  second->ReservationAllowed(true);
  mt->ReservationClosed(3);
  // Closing zero reservations must add nothing: the closed count stays at 3 + 0 = 3.
  mt->ReservationClosed(0);
  // One code from each class: 100 counts as ok, 200 as rejected and 203 as error, so each status
  // series ends at 1.
  mt->ReservationRequestHandled(100);
  mt->ReservationRequestHandled(200);
  mt->ReservationRequestHandled(203);
  mt->ConnectionOpened();
  mt->ConnectionClosed(1500ms);
  // The same refusal through both tracers must give 2 for the rejected status and 2 for its
  // reason.
  mt->ConnectionRequestHandled(204);
  second->ConnectionRequestHandled(204);
  // 2048 from one tracer and 100 from the other make the 2148 expected below.
  mt->BytesTransferred(2048);
  second->BytesTransferred(100);

  // One expected series. Rows of the same family repeat its help text and type and differ in
  // labels and value.
  struct Want {
    std::string name, help;
    prometheus::MetricType type;
    prometheus::Labels labels;
    double value;
  };
  using T = prometheus::MetricType;
  const std::string ns = "libp2p_relaysvc_";
  const Want wants[] = {
      {"status", "Relay Status", T::Gauge, {}, 1},
      {"reservations_total", "Relay Reservation Request", T::Counter, {{"type", "opened"}}, 1},
      {"reservations_total", "Relay Reservation Request", T::Counter, {{"type", "renewed"}}, 1},
      {"reservations_total", "Relay Reservation Request", T::Counter, {{"type", "closed"}}, 3},
      {"reservation_request_response_status_total", "Relay Reservation Request Response Status", T::Counter,
       {{"status", "ok"}}, 1},
      {"reservation_request_response_status_total", "Relay Reservation Request Response Status", T::Counter,
       {{"status", "rejected"}}, 1},
      {"reservation_request_response_status_total", "Relay Reservation Request Response Status", T::Counter,
       {{"status", "error"}}, 1},
      {"reservation_rejections_total", "Relay Reservation Rejected Reason", T::Counter,
       {{"reason", "ip constraint violation"}}, 1},
      {"connections_total", "Relay Connection Total", T::Counter, {{"type", "opened"}}, 1},
      {"connections_total", "Relay Connection Total", T::Counter, {{"type", "closed"}}, 1},
      {"connection_request_response_status_total", "Relay Connection Request Status", T::Counter,
       {{"status", "rejected"}}, 2},
      {"connection_rejections_total", "Relay Connection Rejected Reason", T::Counter,
       {{"reason", "no reservation"}}, 2},
      {"connection_duration_seconds", "Relay Connection Duration", T::Histogram, {}, 1},
      {"data_transferred_bytes_total", "Bytes Transferred Total", T::Counter, {}, 2148},
  };
  const auto fs = reg.Collect();
  for (const auto& w : wants) {
    const auto* f = Family(fs, ns + w.name);
    // This must stop the test on failure, because the next lines dereference `f`.
    ASSERT_TRUE(f) << w.name;
    EXPECT_EQ(f->help, w.help) << w.name;
    EXPECT_EQ(f->type, w.type) << w.name;
    EXPECT_EQ(Value(reg, ns + w.name, w.labels), w.value) << w.name;
  }
  // An error carries no reason.
  EXPECT_EQ(Family(fs, ns + "reservation_rejections_total")->metric.size(), 1u);
  const auto* hist = Family(fs, ns + "connection_duration_seconds");
  // The 1500 ms passed to ConnectionClosed must be recorded in seconds, hence 1.5.
  EXPECT_DOUBLE_EQ(hist->metric.at(0).histogram.sample_sum, 1.5);
  EXPECT_EQ(hist->metric.at(0).histogram.bucket.size(), 12u);  // 11 bounds and +Inf
  mt->RelayStatus(false);
  // The gauge must go back to 0 and keep its series; a series that vanished would read as -1.
  EXPECT_EQ(Value(reg, ns + "status"), 0);
}

TEST(RelayMetrics, ClassesAndReasons) {
  // The class depends on the single code and not on its hundred: 202 and 204 are rejected while
  // 203 between them is an error, and 400 is rejected while 401 is an error. Codes outside the
  // known ones, such as 0 and 300, are unknown. Only rejected codes have a reason.
  const std::map<int32_t, std::pair<std::string, std::string>> table = {
      {100, {"ok", ""}},
      {200, {"rejected", "ip constraint violation"}},
      {201, {"rejected", "resource limit exceeded"}},
      {202, {"rejected", "permission denied"}},
      {204, {"rejected", "no reservation"}},
      {400, {"rejected", "malformed message"}},
      {203, {"error", ""}},
      {401, {"error", ""}},
      {0, {"unknown", ""}},
      {300, {"unknown", ""}},
  };
  for (const auto& [code, want] : table) {
    EXPECT_EQ(StatusClass(code), want.first) << code;
    EXPECT_EQ(RejectionReason(code), want.second) << code;
  }
}

}  // namespace
}  // namespace p2p::circuitv2::relay
