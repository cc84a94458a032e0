// AutoRelay's metrics: the tracer interface the relay finder reports to, and its
// Prometheus implementation over eleven process-wide "libp2p_autorelay_*" families.
//
// Every tracer of the process writes to the same series (a second NewMetricsTracer
// against the same registry gets the families already registered); the tracer keeps
// no state of its own. Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace prometheus {
class Registry;
}

namespace p2p::autorelay {

// What the candidate loop is waiting for.
enum class candidateLoopState : int {
  peerSourceRateLimited = 0,  // the peer-source rate limiter
  waitingOnPeerChan = 1,      // the next peer of the open peer-source queue
  waitingForTrigger = 2,      // a request for new candidates, no queue open
  stopped = 3,
};

// The relay finder's next points of work; absent is the zero point in time (what the
// finder reports when it stops).
struct scheduledWorkTimes {
  std::optional<vantle::util::WallTime> nextAllowedCallToPeerSource;
  std::optional<vantle::util::WallTime> nextRefresh;
  std::optional<vantle::util::WallTime> nextBackoff;
  std::optional<vantle::util::WallTime> nextOldCandidateCheck;
};

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void RelayFinderStatus(bool isActive) = 0;
  virtual void ReservationEnded(int cnt) = 0;
  virtual void ReservationOpened(int cnt) = 0;
  virtual void ReservationRequestFinished(bool isRefresh, const vantle::util::Error& err) = 0;
  virtual void RelayAddressCount(int n) = 0;
  virtual void RelayAddressUpdated() = 0;
  virtual void CandidateChecked(bool supportsCircuitV2) = 0;
  virtual void CandidateAdded(int cnt) = 0;
  virtual void CandidateRemoved(int cnt) = 0;
  virtual void CandidateLoopState(candidateLoopState state) = 0;
  virtual void ScheduledWorkUpdated(const scheduledWorkTimes& schedule) = 0;
  virtual void DesiredReservations(int n) = 0;
};

struct metricsTracerSetting {
  prometheus::Registry* reg = nullptr;
};
using MetricsTracerOption = std::function<void(metricsTracerSetting&)>;

// Replaces the registry (the process-wide one by default) when `reg` is not null.
MetricsTracerOption WithRegisterer(prometheus::Registry* reg);
std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts = {});

// The outcome label of a reservation request that ended with `err` ("success" for no
// error); a reservation error anywhere in the chain names its status.
std::string_view getReservationRequestStatus(const vantle::util::Error& err);

// Seconds since 1970-01-01 UTC; the zero point in time (absent) is 0001-01-01.
int64_t unixSeconds(const std::optional<vantle::util::WallTime>& t);

// Forwards to a tracer when there is one, and does nothing otherwise.
class wrappedMetricsTracer final : public MetricsTracer {
 public:
  explicit wrappedMetricsTracer(std::shared_ptr<MetricsTracer> mt) : mt_(std::move(mt)) {}
  void RelayFinderStatus(bool a) override { if (mt_) mt_->RelayFinderStatus(a); }
  void ReservationEnded(int n) override { if (mt_) mt_->ReservationEnded(n); }
  void ReservationOpened(int n) override { if (mt_) mt_->ReservationOpened(n); }
  void ReservationRequestFinished(bool r, const vantle::util::Error& e) override {
    if (mt_) mt_->ReservationRequestFinished(r, e);
  }
  void RelayAddressCount(int n) override { if (mt_) mt_->RelayAddressCount(n); }
  void RelayAddressUpdated() override { if (mt_) mt_->RelayAddressUpdated(); }
  void CandidateChecked(bool s) override { if (mt_) mt_->CandidateChecked(s); }
  void CandidateAdded(int n) override { if (mt_) mt_->CandidateAdded(n); }
  void CandidateRemoved(int n) override { if (mt_) mt_->CandidateRemoved(n); }
  void CandidateLoopState(candidateLoopState s) override { if (mt_) mt_->CandidateLoopState(s); }
  void ScheduledWorkUpdated(const scheduledWorkTimes& s) override { if (mt_) mt_->ScheduledWorkUpdated(s); }
  void DesiredReservations(int n) override { if (mt_) mt_->DesiredReservations(n); }

 private:
  std::shared_ptr<MetricsTracer> mt_;
};

}  // namespace p2p::autorelay
