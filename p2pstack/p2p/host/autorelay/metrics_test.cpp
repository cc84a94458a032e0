/*
 * Checks the AutoRelay metrics from the outside. One test maps reservation errors to their outcome
 * labels, one drives a tracer call by call and reads the exported series back from a registry, and
 * one builds two tracers without naming a registry. Counters only grow, so in the second test each
 * expected total includes what earlier calls in the same test added, and moving a call changes the
 * numbers after it.
 */
#include "p2pstack/p2p/host/autorelay/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <map>
#include <string>
#include <vector>

#include "p2pstack/p2p/host/autorelay/relay_client.h"

namespace p2p::autorelay {
namespace {

using vantle::util::Error;
using LabelSet = std::map<std::string, std::string>;

// The value of the series of `family` with exactly `labels`; nullopt when absent.
std::optional<double> Value(prometheus::Registry& reg, const std::string& family, const LabelSet& labels = {}) {
  for (const auto& f : reg.Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      LabelSet have;
      for (const auto& l : m.label) have[l.name] = l.value;
      // The whole label map has to match, so asking for a labelled family without labels gives
      // nullopt and not one of its series.
      if (have != labels) continue;
      // Whatever is not a counter is read through its gauge field, so this helper suits counters
      // and gauges alone.
      return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  return std::nullopt;
}

// The text is the same for every status, so cases built here can differ in outcome only through
// the status or the wrapping around it.
Error reservationError(int32_t status) {
  return vantle::util::MakeError<ReservationError>(status, "refused", Error());
}

// Some cases wrap the refusal in an outer message, so the status has to be found further down the
// error chain. The last two reach the fallback label by different ways: a status without a label
// of its own, and an error that holds no reservation error.
TEST(AutoRelayMetrics, ReservationOutcomeTable) {
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Error(), "success"},
      {reservationError(200), "reservation refused"},
      {vantle::util::Errorf("failed to reserve slot: {}", reservationError(200)), "reservation refused"},
      {reservationError(201), "resource limit exceeded"},
      {reservationError(202), "permission denied"},
      {vantle::util::Errorf("failed to reserve slot: {}", reservationError(203)), "connection failed"},
      {reservationError(400), "malformed message"},
      {reservationError(100), "err other"},
      {vantle::util::Errorf("failed to connect: {}", Error::New("dial backoff")), "err other"},
  };
  for (const auto& c : cases) EXPECT_EQ(getReservationRequestStatus(c.err), c.want) << c.err.Message();
}

TEST(AutoRelayMetrics, TracerWritesTheSeries) {
  prometheus::Registry reg;
  // A registry of its own keeps the absolute values below independent of the other tests in the
  // process.
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});
  const std::string ns = "libp2p_autorelay_";

  // The pre-created label sets are exported at 0 before the first event.
  EXPECT_EQ(Value(reg, ns + "reservation_requests_outcome_total", {{"request_type", "refresh"}, {"outcome", "success"}}), 0);
  EXPECT_EQ(Value(reg, ns + "reservation_requests_outcome_total", {{"request_type", "new"}, {"outcome", "success"}}), 0);
  EXPECT_EQ(Value(reg, ns + "candidates_circuit_v2_support_total", {{"support", "yes"}}), 0);
  EXPECT_EQ(Value(reg, ns + "candidates_circuit_v2_support_total", {{"support", "no"}}), 0);

  // A successful refresh counts only as an outcome; a new one also as opened.
  mt->ReservationRequestFinished(true, Error());
  EXPECT_EQ(Value(reg, ns + "reservation_requests_outcome_total", {{"request_type", "refresh"}, {"outcome", "success"}}), 1);
  EXPECT_EQ(Value(reg, ns + "reservations_opened_total"), 0);
  mt->ReservationRequestFinished(false, Error());
  EXPECT_EQ(Value(reg, ns + "reservations_opened_total"), 1);
  // A wrapped refusal moves its outcome series but leaves the opened total at 1.
  mt->ReservationRequestFinished(false, vantle::util::Errorf("failed to reserve slot: {}", reservationError(200)));
  EXPECT_EQ(Value(reg, ns + "reservation_requests_outcome_total",
                  {{"request_type", "new"}, {"outcome", "reservation refused"}}), 1);
  EXPECT_EQ(Value(reg, ns + "reservations_opened_total"), 1);

  mt->CandidateAdded(3);
  mt->CandidateRemoved(2);
  mt->CandidateChecked(false);
  // The loop state is exported as a number; this one reads back as 2.
  mt->CandidateLoopState(candidateLoopState::waitingForTrigger);
  mt->DesiredReservations(2);
  mt->RelayFinderStatus(true);
  mt->RelayAddressUpdated();
  mt->RelayAddressCount(5);
  // Adds 2 to the one already counted for the successful new request above, which makes 3 opened.
  mt->ReservationOpened(2);
  mt->ReservationEnded(2);
  EXPECT_EQ(Value(reg, ns + "candidates_total", {{"type", "added"}}), 3);
  EXPECT_EQ(Value(reg, ns + "candidates_total", {{"type", "removed"}}), 2);
  EXPECT_EQ(Value(reg, ns + "candidates_circuit_v2_support_total", {{"support", "no"}}), 1);
  EXPECT_EQ(Value(reg, ns + "candidate_loop_state"), 2);
  EXPECT_EQ(Value(reg, ns + "desired_reservations"), 2);
  EXPECT_EQ(Value(reg, ns + "status"), 1);
  EXPECT_EQ(Value(reg, ns + "relay_addresses_updated_total"), 1);
  EXPECT_EQ(Value(reg, ns + "relay_addresses_count"), 5);
  EXPECT_EQ(Value(reg, ns + "reservations_opened_total"), 3);
  EXPECT_EQ(Value(reg, ns + "reservations_closed_total"), 2);

  // A schedule in 1970 and the empty schedule of a stopped finder.
  const vantle::util::WallTime t{std::chrono::seconds(1000)};
  // The four times lie one second apart, so a field written under the wrong work_type shows up as
  // a wrong number.
  mt->ScheduledWorkUpdated({t, t + std::chrono::seconds(1), t + std::chrono::seconds(2), t + std::chrono::seconds(3)});
  EXPECT_EQ(Value(reg, ns + "scheduled_work_time", {{"work_type", "allowed peer source call"}}), 1000);
  EXPECT_EQ(Value(reg, ns + "scheduled_work_time", {{"work_type", "reservation refresh"}}), 1001);
  EXPECT_EQ(Value(reg, ns + "scheduled_work_time", {{"work_type", "clear backoff"}}), 1002);
  EXPECT_EQ(Value(reg, ns + "scheduled_work_time", {{"work_type", "old candidate check"}}), 1003);
  // Unset times are exported as one fixed value far below zero, which keeps them apart from a real
  // time at the epoch, 0.
  mt->ScheduledWorkUpdated(scheduledWorkTimes{});
  for (const char* w : {"allowed peer source call", "reservation refresh", "clear backoff", "old candidate check"}) {
    EXPECT_EQ(Value(reg, ns + "scheduled_work_time", {{"work_type", w}}), -62135596800.0) << w;
  }

  // A second tracer in the process gets the same families and writes the same series.
  auto second = NewMetricsTracer({WithRegisterer(&reg)});
  // The first tracer left this counter at 1, so reading 2 proves that both write to one series.
  second->RelayAddressUpdated();
  EXPECT_EQ(Value(reg, ns + "relay_addresses_updated_total"), 2);
  size_t families = 0;
  // rfind with position 0 is a prefix test, and its bool result adds 1 for each family of this
  // subsystem. A second set of families would push the sum past 11.
  for (const auto& f : reg.Collect()) families += f.name.rfind(ns, 0) == 0;
  EXPECT_EQ(families, 11u);
}

// Neither tracer is given a registry, so the second one meets families that the first has already
// registered and must still be created and usable.
TEST(AutoRelayMetrics, DefaultRegistryTwice) {
  auto a = NewMetricsTracer();
  auto b = NewMetricsTracer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->CandidateChecked(true);
  b->CandidateChecked(true);
}

}  // namespace
}  // namespace p2p::autorelay
