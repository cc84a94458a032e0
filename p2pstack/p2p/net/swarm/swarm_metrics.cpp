/*
 * Turns swarm events into Prometheus series and supplies the connection wrapper that raises some
 * of them. A tracer registers its families at construction and keeps pointers to them; each event
 * then gathers label values in a pooled list, pairs them by position with a fixed array of names,
 * and updates the series for that combination. Because the pairing is positional, the order of the
 * add calls must match the name arrays, and the collector table must match the constructor's
 * indices. The wrapper reports an open when it is made through wrapWithMetrics and a close once,
 * however many callers close it.
 */
#include "p2pstack/p2p/net/swarm/swarm_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <string>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"
#include "p2pstack/p2p/net/swarm/swarm_errors.h"

namespace p2p::swarm {

using multiaddr::Multiaddr;
using vantle::util::Duration;
using vantle::util::Error;

namespace {

using metricshelper::Collector;
using metricshelper::MetricKind;
using CounterFamily = prometheus::Family<prometheus::Counter>;
using GaugeFamily = prometheus::Family<prometheus::Gauge>;
using HistogramFamily = prometheus::Family<prometheus::Histogram>;

// In the order of the family pointers below.
const Collector kSwarmCollectors[] = {
    {MetricKind::Counter, "libp2p_swarm_connections_opened_total", "Connections Opened"},
    {MetricKind::Counter, "libp2p_swarm_key_types_total", "key type"},
    {MetricKind::Counter, "libp2p_swarm_connections_closed_total", "Connections Closed"},
    {MetricKind::Counter, "libp2p_swarm_dial_errors_total", "Dial Error"},
    {MetricKind::Histogram, "libp2p_swarm_connection_duration_seconds", "Duration of a Connection"},
    {MetricKind::Histogram, "libp2p_swarm_handshake_latency_seconds", "Duration of the libp2p Handshake"},
    {MetricKind::Counter, "libp2p_swarm_dials_per_peer_total", "Number of addresses dialed per peer"},
    {MetricKind::Histogram, "libp2p_swarm_dial_latency_seconds", "time taken to establish connection with the peer"},
    {MetricKind::Histogram, "libp2p_swarm_dial_ranking_delay_seconds", "delay introduced by the dial ranking logic"},
    {MetricKind::Gauge, "libp2p_swarm_black_hole_filter_state", "State of the black hole filter"},
    {MetricKind::Gauge, "libp2p_swarm_black_hole_filter_success_fraction",
     "Fraction of successful dials among the last n requests"},
    {MetricKind::Gauge, "libp2p_swarm_black_hole_filter_next_request_allowed_after",
     "Number of requests after which the next request will be allowed"},
};

// Label names, in the order their values are gathered.
constexpr std::array<const char*, 6> kConnLabels = {"dir", "transport", "security", "muxer", "early_muxer", "ip_version"};
// The connection labels without "dir", since CompletedHandshake is not told a direction. Values
// shift to the wrong names if this order and that of addConnState part ways.
constexpr std::array<const char*, 5> kHandshakeLabels = {"transport", "security", "muxer", "early_muxer", "ip_version"};
constexpr std::array<const char*, 2> kKeyTypeLabels = {"dir", "key_type"};
constexpr std::array<const char*, 3> kDialErrorLabels = {"transport", "error", "ip_version"};
constexpr std::array<const char*, 2> kDialLabels = {"outcome", "num_dials"};
constexpr std::array<const char*, 1> kBlackHoleLabels = {"name"};

// Bounds the way the common client library computes them, by repeated multiplication.
prometheus::Histogram::BucketBoundaries exponentialBuckets(double start, double factor, int count) {
  // Each bound is the one before times factor: start 1, factor 2, count 3 gives 1, 2, 4. Rounding
  // accumulates along the way, so late bounds can differ in the last digits from start *
  // pow(factor, i).
  prometheus::Histogram::BucketBoundaries b;
  b.reserve(count);
  for (int i = 0; i < count; ++i) {
    b.push_back(start);
    start *= factor;
  }
  return b;
}

// 25 bounds doubling from 0.0625 s up to 0.0625 * 2^24 = 1048576 s, about 12 days. The vector is
// never freed, so it stays usable while other statics are destroyed at exit.
const prometheus::Histogram::BucketBoundaries& connDurationBuckets() {
  static const auto* b = new prometheus::Histogram::BucketBoundaries(exponentialBuckets(1.0 / 16, 2, 25));
  return *b;
}
// 35 bounds growing by 30% each, from 1 ms to 0.001 * 1.3^34, about 7.5 s.
const prometheus::Histogram::BucketBoundaries& handshakeBuckets() {
  static const auto* b = new prometheus::Histogram::BucketBoundaries(exponentialBuckets(0.001, 1.3, 35));
  return *b;
}
// Serves both the dial latency and the ranking delay. Anything above 2 s falls only into the
// implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries& dialBuckets() {
  static const auto* b = new prometheus::Histogram::BucketBoundaries{0.001, 0.01, 0.05, 0.1, 0.2, 0.3,
                                                                     0.4,   0.5,  0.75, 1,   2};
  return *b;
}

// Whole seconds and the remainder are converted apart: 1500 ms becomes 1 + 0.5. Converting the
// full nanosecond count at once would already round beyond 2^53 ns, about 104 days.
double seconds(Duration d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// A label list from the helper's pool, given back when the recording is done.
class PooledLabels {
 public:
  PooledLabels() : values_(metricshelper::GetStringSlice()) {}
  // Runs on every way out of a recording method, so the list returns to the pool even if an update
  // throws.
  ~PooledLabels() { metricshelper::PutStringSlice(std::move(values_)); }
  PooledLabels(const PooledLabels&) = delete;
  PooledLabels& operator=(const PooledLabels&) = delete;

  void add(std::string_view v) { values_->emplace_back(v); }
  // Adds four values in the order transport, security, muxer, early_muxer; callers put "dir"
  // before them and "ip_version" after. Only an empty transport is replaced by "unknown"; an empty
  // security or muxer stays an empty label value.
  void addConnState(const network::ConnectionState& cs) {
    add(cs.Transport.empty() ? std::string_view("unknown") : std::string_view(cs.Transport));
    add(cs.Security);
    add(cs.StreamMultiplexer);
    add(cs.UsedEarlyMuxerNegotiation ? "true" : "false");
  }
  void clear() { values_->clear(); }
  // Pairs name i with value i and stops at the shorter list. A forgotten add therefore raises no
  // error: it shifts later values to the wrong names and drops the last label.
  template <size_t N>
  prometheus::Labels with(const std::array<const char*, N>& names) const {
    prometheus::Labels l;
    for (size_t i = 0; i < N && i < values_->size(); ++i) l.emplace(names[i], (*values_)[i]);
    return l;
  }

 private:
  std::unique_ptr<metricshelper::StringSlice> values_;
};

// Caps the number of distinct series: 3 gives "3", 7 gives ">=6", and a negative count is taken as
// "0".
std::string_view numDialsLabel(int n) {
  static constexpr std::array<std::string_view, 6> kLabels = {"0", "1", "2", "3", "4", "5"};
  if (n >= 6) return ">=6";
  return kLabels[n < 0 ? 0 : n];
}

class metricsTracer final : public MetricsTracer {
 public:
  // The indices follow kSwarmCollectors. A changed kind makes std::get throw, but two swapped
  // entries of the same kind would go unnoticed and record under each other's names.
  explicit metricsTracer(prometheus::Registry& reg) {
    auto f = metricshelper::RegisterCollectors(reg, kSwarmCollectors);
    connsOpened_ = std::get<CounterFamily*>(f[0]);
    keyTypes_ = std::get<CounterFamily*>(f[1]);
    connsClosed_ = std::get<CounterFamily*>(f[2]);
    dialError_ = std::get<CounterFamily*>(f[3]);
    connDuration_ = std::get<HistogramFamily*>(f[4]);
    connHandshakeLatency_ = std::get<HistogramFamily*>(f[5]);
    dialsPerPeer_ = std::get<CounterFamily*>(f[6]);
    dialLatency_ = std::get<HistogramFamily*>(f[7]);
    // This family has no labels, so its single series is made once here and exists from the start,
    // with no samples. The labelled ones are looked up or created by Add at each event.
    dialRankingDelay_ = &std::get<HistogramFamily*>(f[8])->Add({}, dialBuckets());
    blackHoleState_ = std::get<GaugeFamily*>(f[9]);
    blackHoleFraction_ = std::get<GaugeFamily*>(f[10]);
    blackHoleNext_ = std::get<GaugeFamily*>(f[11]);
  }

  // Counter and histogram get the same label set, so the closes counted for a combination equal
  // the samples in its duration histogram.
  void ClosedConnection(network::Direction dir, Duration duration, const network::ConnectionState& cs,
                        const Multiaddr& laddr) override {
    PooledLabels l;
    l.add(metricshelper::GetDirection(dir));
    l.addConnState(cs);
    l.add(metricshelper::GetIPVersion(laddr));
    const auto labels = l.with(kConnLabels);
    connsClosed_->Add(labels).Increment();
    connDuration_->Add(labels, connDurationBuckets()).Observe(seconds(duration));
  }

  void CompletedHandshake(Duration duration, const network::ConnectionState& cs, const Multiaddr& laddr) override {
    PooledLabels l;
    l.addConnState(cs);
    l.add(metricshelper::GetIPVersion(laddr));
    connHandshakeLatency_->Add(l.with(kHandshakeLabels), handshakeBuckets()).Observe(seconds(duration));
  }

  // Called once per finished dial to a peer, with the number of addresses tried; the count is a
  // label, not the amount added, so each call raises the counter by one.
  void DialCompleted(bool success, int totalDials, Duration duration) override {
    PooledLabels l;
    l.add(success ? "success" : "failed");
    l.add(numDialsLabel(totalDials));
    const auto labels = l.with(kDialLabels);
    dialsPerPeer_->Add(labels).Increment();
    dialLatency_->Add(labels, dialBuckets()).Observe(seconds(duration));
  }

  void DialRankingDelay(Duration d) override { dialRankingDelay_->Observe(seconds(d)); }

  void FailedDialing(const Multiaddr& addr, const Error& dialErr, const Error& cause) override {
    PooledLabels l;
    l.add(metricshelper::GetTransport(addr));
    l.add(DialErrorClass(dialErr, cause));
    l.add(metricshelper::GetIPVersion(addr));
    dialError_->Add(l.with(kDialErrorLabels)).Increment();
  }

  void OpenedConnection(network::Direction dir, const crypto::PubKeyPtr& remoteKey,
                        const network::ConnectionState& cs, const Multiaddr& laddr) override {
    PooledLabels l;
    l.add(metricshelper::GetDirection(dir));
    l.addConnState(cs);
    l.add(metricshelper::GetIPVersion(laddr));
    connsOpened_->Add(l.with(kConnLabels)).Increment();

    // Without this the next with() would still see the first event's values and pair "key_type"
    // with the transport.
    l.clear();
    l.add(metricshelper::GetDirection(dir));
    // A connection always has the remote's key; "unknown" only guards a transport bug.
    l.add(remoteKey ? crypto::String(remoteKey->Type()) : std::string("unknown"));
    keyTypes_->Add(l.with(kKeyTypeLabels)).Increment();
  }

  void UpdatedBlackHoleSuccessCounter(std::string_view name, BlackHoleState state, int nextProbeAfter,
                                      double successFraction) override {
    PooledLabels l;
    l.add(name);
    const auto labels = l.with(kBlackHoleLabels);
    // The state is exported as its enum number, so renumbering BlackHoleState changes what
    // dashboards read.
    blackHoleState_->Add(labels).Set(static_cast<double>(state));
    blackHoleFraction_->Add(labels).Set(successFraction);
    blackHoleNext_->Add(labels).Set(nextProbeAfter);
  }

 private:
  // The families belong to the registry, so the registry has to outlive the tracer.
  CounterFamily* connsOpened_;
  CounterFamily* keyTypes_;
  CounterFamily* connsClosed_;
  CounterFamily* dialError_;
  HistogramFamily* connDuration_;
  HistogramFamily* connHandshakeLatency_;
  CounterFamily* dialsPerPeer_;
  HistogramFamily* dialLatency_;
  prometheus::Histogram* dialRankingDelay_;
  GaugeFamily* blackHoleState_;
  GaugeFamily* blackHoleFraction_;
  GaugeFamily* blackHoleNext_;
};

}  // namespace

// The first match wins. A deadline in either error outranks all else, so a refused connection
// whose cause is a deadline counts as "deadline". The cause otherwise matters only for a cancelled
// dial, where it separates the application's cancellation from one due to another dial's success.
std::string_view DialErrorClass(const Error& dialErr, const Error& cause) {
  using vantle::util::ErrCanceled;
  using vantle::util::ErrDeadlineExceeded;
  using vantle::util::Is;
  if (Is(dialErr, ErrDeadlineExceeded) || Is(cause, ErrDeadlineExceeded)) return "deadline";
  if (Is(dialErr, ErrCanceled)) {
    if (Is(cause, ErrCanceled)) return "application canceled";
    if (Is(cause, ErrConcurrentDialSuccessful)) return "canceled: concurrent dial successful";
    return "canceled: other";
  }
  // Only the error itself: a time-out it merely wraps does not count.
  if (dialErr && dialErr.payload()->Timeout()) return "timeout";
  // Refusal is recognised by message text alone, so rewording that text in a transport moves its
  // refusals to "other".
  if (dialErr && dialErr.Message().find("connect: connection refused") != std::string::npos) {
    return "connection refused";
  }
  return "other";
}

MetricsTracerOption WithRegisterer(prometheus::Registry* reg) {
  return [reg](metricsTracerSetting& s) {
    if (reg) s.reg = reg;
  };
}

// Options run in order, so the last non-null registry wins; empty functions are skipped.
std::shared_ptr<MetricsTracer> NewMetricsTracer(std::vector<MetricsTracerOption> opts) {
  metricsTracerSetting s;
  for (auto& o : opts) {
    if (o) o(s);
  }
  return std::make_shared<metricsTracer>(s.reg ? *s.reg : vantle::util::DefaultMetricsRegistry());
}

connWithMetrics::connWithMetrics(std::shared_ptr<transport::CapableConn> conn,
                                 std::shared_ptr<MetricsTracer> tracer, vantle::util::MonoTime opened,
                                 network::Direction dir, vantle::util::Clock& clock)
    : conn_(std::move(conn)), opened_(opened), dir_(dir), metricsTracer_(std::move(tracer)), clock_(clock) {}

// Does not guard against repeats: each call adds a sample measured from opened_.
void connWithMetrics::completedHandshake() {
  metricsTracer_->CompletedHandshake(clock_.Now() - opened_, conn_->ConnState(), conn_->LocalMultiaddr());
}

// The event is recorded before the close, while the wrapped connection is still open to be asked
// for its state and address. A later call's code is dropped: after Close(), CloseWithError(7) just
// returns the stored result.
vantle::util::Status connWithMetrics::closeOnce(bool withCode, network::ConnErrorCode code) {
  // call_once makes the losers of a race wait until the winner's close has returned.
  std::call_once(once_, [&] {
    metricsTracer_->ClosedConnection(dir_, clock_.Now() - opened_, conn_->ConnState(), conn_->LocalMultiaddr());
    closeErr_ = withCode ? conn_->CloseWithError(code) : conn_->Close();
  });
  // Reading without a lock is sound because call_once returns only after the winner's write is
  // complete and visible.
  return closeErr_;
}

// The 0 is ignored, as withCode is false.
vantle::util::Status connWithMetrics::Close() { return closeOnce(false, 0); }

vantle::util::Status connWithMetrics::CloseWithError(network::ConnErrorCode code) { return closeOnce(true, code); }

network::ConnStats connWithMetrics::Stat() const {
  if (auto* s = dynamic_cast<const network::ConnStat*>(conn_.get())) return s->Stat();
  return {};
}

std::shared_ptr<connWithMetrics> wrapWithMetrics(std::shared_ptr<transport::CapableConn> conn,
                                                 std::shared_ptr<MetricsTracer> tracer,
                                                 vantle::util::MonoTime opened, network::Direction dir,
                                                 vantle::util::Clock& clock) {
  // conn and tracer are copied, not moved, because the next statement still uses both.
  auto c = std::make_shared<connWithMetrics>(conn, tracer, opened, dir, clock);
  tracer->OpenedConnection(dir, conn->RemotePublicKey(), conn->ConnState(), conn->LocalMultiaddr());
  return c;
}

}  // namespace p2p::swarm
