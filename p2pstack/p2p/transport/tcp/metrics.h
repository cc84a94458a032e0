// Metrics of a TCP transport built with them on: new and closed connections by
// direction, and, sampled from the kernel every `samplePeriod` (10 s) once the first
// collection asked for them, the segments and bytes of the open connections, their
// round-trip times and ages.
//
// The process-wide collector (ProcessCollector) registers its families once with the
// default registry (util/metrics/registry.h); a transport may be given a collector of
// its own (tests), whose computed figures only its own Collect reports.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <map>
#include <memory>
#include <mutex>

#include "util/clock.h"
#include "util/result.h"
#include "util/timer_service.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::tcp {

class tracingConn;

// The buckets of "tcp_rtt" (40 from 0.001 s, factor 1.25) and of
// "tcp_connection_duration" (40 from 1 s, factor 1.5).
prometheus::Histogram::BucketBoundaries RTTBuckets();
prometheus::Histogram::BucketBoundaries DurationBuckets();

// Made with std::make_shared (its sampling timer holds it weakly).
class aggregatingCollector final : public prometheus::Collectable,
                                   public std::enable_shared_from_this<aggregatingCollector> {
 public:
  explicit aggregatingCollector(vantle::util::Duration samplePeriod = std::chrono::seconds(10),
                                vantle::util::TimerService* timers = nullptr);
  ~aggregatingCollector() override;

  // The first call samples at once and starts the periodic sampling.
  std::vector<prometheus::MetricFamily> Collect() const override;

  uint64_t AddConn(tracingConn* c);
  void ClosedConn(uint64_t id, bool isClient);

 private:
  void gatherMetrics(vantle::util::MonoTime now) const;

  const vantle::util::Duration samplePeriod_;
  vantle::util::TimerService& timers_;
  mutable std::once_flag cronOnce_;
  mutable vantle::util::Timer cron_;
  mutable std::mutex mutex_;
  uint64_t highestID_ = 0;                    // guarded by mutex_
  std::map<uint64_t, tracingConn*> conns_;    // guarded by mutex_
  mutable prometheus::Family<prometheus::Histogram> rttsFamily_, durationsFamily_;
  prometheus::Histogram* rtts_;
  prometheus::Histogram* connDurations_;
  mutable uint64_t segsSent_ = 0, segsRcvd_ = 0, bytesSent_ = 0, bytesRcvd_ = 0;  // guarded by mutex_
};

// The collector every transport without one of its own uses, created and registered
// with the new/closed counters on first use.
std::shared_ptr<aggregatingCollector> ProcessCollector();

// Counts `c` (dialled when isClient) in `collector` (null: the process-wide one) until
// its first Close. Fails for a connection without a socket.
vantle::util::Result<std::shared_ptr<manet::Conn>> newTracingConn(std::shared_ptr<manet::Conn> c,
                                                                  std::shared_ptr<aggregatingCollector> collector,
                                                                  bool isClient);
std::shared_ptr<manet::Listener> newTracingListener(std::shared_ptr<manet::Listener> l,
                                                    std::shared_ptr<aggregatingCollector> collector);

}  // namespace p2p::tcp
