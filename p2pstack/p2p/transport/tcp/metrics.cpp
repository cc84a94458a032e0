/*
 * Counts TCP connections and samples the kernel's figures for the open ones. newTracingConn wraps
 * a connection and registers it with a collector, which keeps a raw pointer to the wrapper under
 * its mutex. gatherMetrics walks those pointers, asks each wrapper for its TCP_INFO and refills
 * the sums and histograms that Collect reports. The wrapper's Close removes the pointer before it
 * closes the socket, so sampling never reaches a connection already closed through its wrapper.
 * The new and closed counters live in the default registry, apart from any collector.
 */
#include "p2pstack/p2p/transport/tcp/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "util/log_sink.h"
#include "util/metrics/registry.h"
#include "p2pstack/p2p/transport/tcp/sockopt.h"

namespace p2p::tcp {

namespace util = vantle::util;
using util::Result;
using util::Status;

namespace {

const util::Logger& MetricsLog() {
  static const util::Logger l("tcp-tpt");
  return l;
}

// Multiplies step by step: start 1, factor 1.5 and count 3 give 1, 1.5 and 2.25. The histogram
// adds the +Inf bucket itself.
prometheus::Histogram::BucketBoundaries Exponential(double start, double factor, int count) {
  prometheus::Histogram::BucketBoundaries b;
  double v = start;
  for (int i = 0; i < count; ++i, v *= factor) b.push_back(v);
  return b;
}

// Points at families owned by the registry they are registered with.
struct Counters {
  prometheus::Family<prometheus::Counter>* newConns;
  prometheus::Family<prometheus::Counter>* closedConns;
};

// The function-local static registers both families once, even when several threads make the first
// call together.
Counters& ConnCounters() {
  static Counters c = [] {
    auto& reg = util::DefaultMetricsRegistry();
    Counters out;
    out.newConns = &prometheus::BuildCounter().Name("tcp_connections_new_total").Help("TCP new connections").Register(reg);
    out.closedConns =
        &prometheus::BuildCounter().Name("tcp_connections_closed_total").Help("TCP connections closed").Register(reg);
    return out;
  }();
  return c;
}

const char* Direction(bool isClient) { return isClient ? "outgoing" : "incoming"; }

// Builds a family by hand for a sum that is recomputed at each sample and so is not held in a
// prometheus Counter. The value becomes a double, exact up to 2^53.
prometheus::MetricFamily ComputedCounter(const char* name, const char* help, uint64_t value) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = prometheus::MetricType::Counter;
  prometheus::ClientMetric m;
  m.counter.value = static_cast<double>(value);
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

// A connection counted by a collector from its wrapping until its first Close.
class tracingConn final : public manet::Conn, public manet::PollableReader, public manet::SyscallConn {
 public:
  tracingConn(std::shared_ptr<manet::Conn> c, std::shared_ptr<aggregatingCollector> collector, bool isClient)
      : c_(std::move(c)), pr_(dynamic_cast<manet::PollableReader*>(c_.get())),
        sys_(dynamic_cast<manet::SyscallConn*>(c_.get())), collector_(std::move(collector)),
        startTime_(std::chrono::steady_clock::now()), isClient_(isClient) {}

  // A connection dropped without Close must not stay in the collector.
  ~tracingConn() override { (void)Close(); }

  // Kept out of the constructor so that the collector sees the pointer only once the object is
  // complete. From AddConn on, a sampling thread may call Info.
  void Start() {
    id_ = collector_->AddConn(this);
    ConnCounters().newConns->Add({{"direction", Direction(isClient_)}}).Increment();
  }

  Status Close() override {
    // Runs once: concurrent callers wait for the first and then return the same stored status.
    // ClosedConn comes before the socket's close because it takes the collector's lock, which lets
    // a running sample finish with a valid descriptor and hides the connection from later ones.
    std::call_once(closeOnce_, [&] {
      collector_->ClosedConn(id_, isClient_);
      closeErr_ = c_->Close();
    });
    return closeErr_;
  }

  // With the collector's lock held (so Close waits): the kernel's figures.
  Result<TCPInfo> Info() {
    // The descriptor is used only inside the callback, and the figures leave it through the
    // captured variable.
    TCPInfo out;
    VTRY(sys_->Control([&](int fd) -> Status {
      VTRY_ASSIGN(out, ReadTCPInfo(fd));
      return {};
    }));
    return out;
  }
  util::MonoTime startTime() const { return startTime_; }

  manet::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  manet::IOResult TryRead(std::span<uint8_t> b) override {
    // Without a pollable reader underneath, this reports no bytes and "would block", and
    // ReadinessFd gives -1.
    return pr_ ? pr_->TryRead(b) : manet::IOResult{0, manet::ErrWouldBlock};
  }
  int ReadinessFd() const override { return pr_ ? pr_->ReadinessFd() : -1; }
  Status Control(const std::function<Status(int)>& fn) override { return sys_->Control(fn); }
  manet::IOResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  manet::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  manet::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  multiaddr::Multiaddr LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }
  Status SetDeadline(util::MonoTime t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(util::MonoTime t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(util::MonoTime t) override { return c_->SetWriteDeadline(t); }

 private:
  // Must stay declared before pr_ and sys_: members are initialised in declaration order and both
  // are cast from c_. They point into the object c_ owns, so they need no ownership of their own.
  const std::shared_ptr<manet::Conn> c_;
  // Null when the wrapped connection cannot be polled.
  manet::PollableReader* const pr_;
  // Used without a null check, because newTracingConn refuses a connection that lacks this
  // interface.
  manet::SyscallConn* const sys_;
  const std::shared_ptr<aggregatingCollector> collector_;
  const util::MonoTime startTime_;
  const bool isClient_;
  uint64_t id_ = 0;
  std::once_flag closeOnce_;
  Status closeErr_;
};

namespace {

class tracingListener final : public manet::Listener {
 public:
  tracingListener(std::shared_ptr<manet::Listener> l, std::shared_ptr<aggregatingCollector> c)
      : l_(std::move(l)), collector_(std::move(c)) {}
  Result<std::shared_ptr<manet::Conn>> Accept() override {
    VTRY_ASSIGN(auto c, l_->Accept());
    // Passes a copy of c, since the connection is still needed on the next line if wrapping fails.
    auto traced = newTracingConn(c, collector_, false);
    // The caller receives only the error here, so the refused connection has to be closed on the
    // spot.
    if (!traced) (void)c->Close();
    return traced;
  }
  manet::NetAddr Addr() const override { return l_->Addr(); }
  multiaddr::Multiaddr Multiaddr() const override { return l_->Multiaddr(); }
  Status Close() override { return l_->Close(); }

 private:
  const std::shared_ptr<manet::Listener> l_;
  // May be null; newTracingConn then picks the process-wide collector for each accepted
  // connection.
  const std::shared_ptr<aggregatingCollector> collector_;
};

}  // namespace

// The last bound is 0.001 * 1.25^39, about 6 seconds.
prometheus::Histogram::BucketBoundaries RTTBuckets() { return Exponential(0.001, 1.25, 40); }
// The last bound is 1.5^39 seconds, about 85 days.
prometheus::Histogram::BucketBoundaries DurationBuckets() { return Exponential(1, 1.5, 40); }

// The two histogram families belong to this object and are not put in a registry; Collect reads
// them itself. Each holds a single histogram without labels, and the pointers stay valid as long
// as the families do.
aggregatingCollector::aggregatingCollector(util::Duration samplePeriod, util::TimerService* timers)
    : samplePeriod_(samplePeriod), timers_(timers ? *timers : util::DefaultTimerService()),
      rttsFamily_("tcp_rtt", "TCP round trip time", {}),
      durationsFamily_("tcp_connection_duration", "TCP Connection Duration", {}),
      rtts_(&rttsFamily_.Add({}, RTTBuckets())), connDurations_(&durationsFamily_.Add({}, DurationBuckets())) {}

aggregatingCollector::~aggregatingCollector() { cron_.Stop(); }

uint64_t aggregatingCollector::AddConn(tracingConn* c) {
  std::lock_guard lock(mutex_);
  // Numbering starts at 1 and goes only upwards, so an ID is not reused and the wrapper's initial
  // 0 matches no entry. The map does not own the connection, which must call ClosedConn before it
  // goes away.
  conns_[++highestID_] = c;
  return highestID_;
}

void aggregatingCollector::ClosedConn(uint64_t id, bool isClient) {
  {
    std::lock_guard lock(mutex_);
    // Erasing an unknown ID does nothing, yet the counter below still rises. Counting a connection
    // once therefore depends on the wrapper's once flag.
    conns_.erase(id);
  }
  ConnCounters().closedConns->Add({{"direction", Direction(isClient)}}).Increment();
}

void aggregatingCollector::gatherMetrics(util::MonoTime now) const {
  std::lock_guard lock(mutex_);
  // The sums are rebuilt from the open connections, since the kernel already reports totals per
  // connection. Two connections at 300 and 200 bytes give 500, and at 400 and 250 in the next
  // sample 650, not 1150.
  segsSent_ = segsRcvd_ = bytesSent_ = bytesRcvd_ = 0;
  for (const auto& [_, c] : conns_) {
    auto info = c->Info();
    if (!info) {
      // A socket closed underneath its wrapper is expected and not logged. Either way the
      // connection is left out of this sample.
      if (info.error().Message().find("use of closed network connection") == std::string::npos) {
        MetricsLog().Errorf("Failed to get TCP info: {}", info.error().Message());
      }
      continue;
    }
    segsSent_ += info->segsSent;
    segsRcvd_ += info->segsRcvd;
    bytesSent_ += info->bytesSent;
    bytesRcvd_ += info->bytesRcvd;
    rtts_->Observe(info->rttSeconds);
    // Each sample observes the age again, so a connection open during three samples adds three
    // observations. An age of 90 s falls in the bucket that ends near 129.7.
    connDurations_->Observe(std::chrono::duration<double>(now - c->startTime()).count());
  }
}

std::vector<prometheus::MetricFamily> aggregatingCollector::Collect() const {
  // Must run before mutex_ is taken, because gatherMetrics locks the same non-recursive mutex.
  // Concurrent first callers wait here until the first sample is done; later calls return the
  // figures of the latest sample.
  std::call_once(cronOnce_, [&] {
    gatherMetrics(std::chrono::steady_clock::now());
    // The timer thread samples only while the collector lives.
    cron_ = util::Timer(timers_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->gatherMetrics(std::chrono::steady_clock::now());
    });
    // The first tick is one full period away because a sample was just taken: with 10 s, samples
    // fall at about 0, 10 and 20 s.
    cron_.ResetPeriodic(timers_.clock().Now() + samplePeriod_, samplePeriod_);
  });
  // Held to the end so that the histograms and the four sums come from the same sample.
  std::lock_guard lock(mutex_);
  std::vector<prometheus::MetricFamily> out;
  for (auto* f : {&rttsFamily_, &durationsFamily_}) {
    auto fams = f->Collect();
    out.insert(out.end(), fams.begin(), fams.end());
  }
  out.push_back(ComputedCounter("tcp_sent_segments_total", "TCP segments sent", segsSent_));
  out.push_back(ComputedCounter("tcp_rcvd_segments_total", "TCP segments received", segsRcvd_));
  out.push_back(ComputedCounter("tcp_sent_bytes", "TCP bytes sent", bytesSent_));
  out.push_back(ComputedCounter("tcp_rcvd_bytes", "TCP bytes received", bytesRcvd_));
  return out;
}

// The static reference keeps the collector alive for the rest of the process. Touching
// ConnCounters registers the connection counters in the same step.
std::shared_ptr<aggregatingCollector> ProcessCollector() {
  static std::shared_ptr<aggregatingCollector> c = [] {
    auto made = std::make_shared<aggregatingCollector>();
    util::RegisterDefaultCollectable(made);
    (void)ConnCounters();
    return made;
  }();
  return c;
}

Result<std::shared_ptr<manet::Conn>> newTracingConn(std::shared_ptr<manet::Conn> c,
                                                    std::shared_ptr<aggregatingCollector> collector, bool isClient) {
  auto process = ProcessCollector();  // the first traced connection creates the metrics
  // Checked before anything is counted, so a refused connection leaves no trace in the metrics.
  // Closing it remains the caller's job.
  if (!dynamic_cast<manet::SyscallConn*>(c.get())) return util::Error::New("not a TCP connection: no socket");
  auto t = std::make_shared<tracingConn>(std::move(c), collector ? std::move(collector) : process, isClient);
  t->Start();
  return std::shared_ptr<manet::Conn>(std::move(t));
}

std::shared_ptr<manet::Listener> newTracingListener(std::shared_ptr<manet::Listener> l,
                                                    std::shared_ptr<aggregatingCollector> collector) {
  return std::make_shared<tracingListener>(std::move(l), std::move(collector));
}

}  // namespace p2p::tcp
