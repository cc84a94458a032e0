/*
 * Turns resource manager trace events into metric values and hands those out as Prometheus
 * families. ConsumeEvent drops events until MustRegisterWith has set `registered`; after that it
 * passes each handled event to an update function, which picks a cell by the kind of scope the
 * event's name denotes. Nothing is built for Prometheus at that point: the collectable reads the
 * shared cells when a collection runs. Memory can also take a second path, where MemorySinkFor
 * resolves a scope's name to its destination and MemoryGone detaches the scope's counter at the
 * end.
 */
#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <limits>
#include <tuple>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/host/resource-manager/stats_cells.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"

namespace p2p::rcmgr {
namespace {

using metricshelper::Collector;
using metricshelper::MetricKind;

// Collect addresses these entries by position: 0 connections, 3 streams, 6 memory, 11 descriptors,
// 12 blocked, the rest histograms. Inserting or reordering an entry means changing the indices
// there too.
const Collector kRcmgrCollectors[] = {
    {MetricKind::Gauge, "libp2p_rcmgr_connections", "Number of Connections"},
    {MetricKind::Histogram, "libp2p_rcmgr_peer_connections", "Number of connections this peer has"},
    {MetricKind::Histogram, "libp2p_rcmgr_previous_peer_connections",
     "Number of connections this peer previously had. This is used to get the current connection number per peer "
     "histogram by subtracting this from the peer_connections histogram"},
    {MetricKind::Gauge, "libp2p_rcmgr_streams", "Number of Streams"},
    {MetricKind::Histogram, "libp2p_rcmgr_peer_streams", "Number of streams this peer has"},
    {MetricKind::Histogram, "libp2p_rcmgr_previous_peer_streams", "Number of streams this peer has"},
    {MetricKind::Gauge, "libp2p_rcmgr_memory", "Amount of memory reserved as reported to the Resource Manager"},
    {MetricKind::Histogram, "libp2p_rcmgr_peer_memory",
     "How many peers have reserved this bucket of memory, as reported to the Resource Manager"},
    {MetricKind::Histogram, "libp2p_rcmgr_previous_peer_memory",
     "How many peers have previously reserved this bucket of memory, as reported to the Resource Manager"},
    {MetricKind::Histogram, "libp2p_rcmgr_conn_memory",
     "How many conns have reserved this bucket of memory, as reported to the Resource Manager"},
    {MetricKind::Histogram, "libp2p_rcmgr_previous_conn_memory",
     "How many conns have previously reserved this bucket of memory, as reported to the Resource Manager"},
    {MetricKind::Gauge, "libp2p_rcmgr_fds", "Number of file descriptors reserved as reported to the Resource Manager"},
    {MetricKind::Gauge, "libp2p_rcmgr_blocked_resources", "Number of blocked resources"},
};

using stats::Cells;
using stats::gaugeCell;
using stats::Hist;

using stats::registered;

// A change of one side of a peer's (or connection's) holdings: the old value into the
// previous-value histogram, the new one into the current-value one.
void observeChange(int64_t delta, int64_t now, Hist previous, Hist current) {
  // Without this, an event that left this side alone would count the same value in both
  // histograms.
  if (delta == 0) return;
  // `delta` must be signed, negative for a release. A peer going 0, 1, 2, 0 puts 1 and 2 into the
  // current histogram and 1 and 2 into the previous one, so subtracting the two leaves nothing for
  // a peer that has gone. Zeros are skipped because holding nothing is not counted as a bucket.
  if (int64_t prev = now - delta; prev != 0) stats::Observe(previous, prev);
  if (now != 0) stats::Observe(current, now);
}

// Indexed like the two-element gauge arrays in the cells, 0 inbound and 1 outbound.
constexpr std::string_view kDirs[] = {"inbound", "outbound"};

void streamsUpdate(const TraceEvt& e) {
  if (!PeerStrInScopeName(e.Name).empty()) {
    observeChange(e.DeltaOut, e.StreamsOut, Hist::PreviousPeerStreamsOut, Hist::PeerStreamsOut);
    observeChange(e.DeltaIn, e.StreamsIn, Hist::PreviousPeerStreamsIn, Hist::PeerStreamsIn);
    return;
  }
  auto& c = Cells();
  gaugeCell* wide = IsSystemScope(e.Name) ? c.streamsSystem : IsTransientScope(e.Name) ? c.streamsTransient : nullptr;
  const std::string_view proto = wide ? std::string_view() : ParseProtocolScopeName(e.Name);
  if (!wide && proto.empty()) return;
  // Outbound first, as the collectors were always updated.
  for (int d : {1, 0}) {
    const int64_t delta = d == 0 ? e.DeltaIn : e.DeltaOut;
    const int64_t count = d == 0 ? e.StreamsIn : e.StreamsOut;
    // An untouched direction is skipped, so its gauge stays unlisted until that direction first
    // changes. The value set is the count after the change, not the delta.
    if (delta == 0) continue;
    if (wide) {
      wide[d].Set(count);
    } else {
      c.streamsProtocol.Get({kDirs[d], proto}).Set(count);
    }
  }
}

void connsUpdate(const TraceEvt& e) {
  if (!PeerStrInScopeName(e.Name).empty()) {
    observeChange(e.DeltaOut, e.ConnsOut, Hist::PreviousPeerConnsOut, Hist::PeerConnsOut);
    observeChange(e.DeltaIn, e.ConnsIn, Hist::PreviousPeerConnsIn, Hist::PeerConnsIn);
    return;
  }
  if (IsConnScope(e.Name)) return;
  const bool system = IsSystemScope(e.Name), transient = IsTransientScope(e.Name);
  if (!system && !transient) return;
  auto& c = Cells();
  gaugeCell* conns = system ? c.connsSystem : c.connsTransient;
  conns[0].Set(e.ConnsIn);
  conns[1].Set(e.ConnsOut);
  // In connection events Delta carries the change in descriptors, so the gauge is left alone when
  // a connection used none.
  if (e.Delta != 0) (system ? c.fdsSystem : c.fdsTransient).Set(e.FD);
}

}  // namespace

// Defined outside the unnamed namespace, which does not enclose `stats` and so could not hold this
// definition.
std::atomic<bool> stats::registered{false};

namespace {

void memoryUpdate(const TraceEvt& e) {
  if (!PeerStrInScopeName(e.Name).empty()) {
    observeChange(e.Delta, e.Memory, Hist::PreviousPeerMemory, Hist::PeerMemory);
  } else if (IsConnScope(e.Name)) {
    observeChange(e.Delta, e.Memory, Hist::PreviousConnMemory, Hist::ConnMemory);
  } else if (IsSystemScope(e.Name)) {
    // Set also stops the gauge following a counter, if it was tracking one.
    Cells().memorySystem.Set(e.Memory);
  } else if (IsTransientScope(e.Name)) {
    Cells().memoryTransient.Set(e.Memory);
  } else if (auto proto = ParseProtocolScopeName(e.Name); !proto.empty()) {
    Cells().memoryProtocol.Get({proto}).Set(e.Memory);
  }
}

void blockUpdate(const TraceEvt& e, std::string_view resource) {
  // Reduces the name to its class of scope, which keeps the number of label sets small: "peer:a"
  // becomes "peer" and "conn-3.span-1" becomes "conn". A name without either mark, such as
  // "system", stays whole, since substr accepts npos as a length.
  std::string_view scope = e.Name.substr(0, e.Name.find(':'));
  scope = scope.substr(0, scope.find('-'));
  auto& blocked = Cells().blocked;
  if (e.DeltaIn != 0) blocked.Get({"inbound", scope, resource}).Add(e.DeltaIn);
  if (e.DeltaOut != 0) blocked.Get({"outbound", scope, resource}).Add(e.DeltaOut);
  // Delta has no direction, hence the empty label. For a blocked connection it counts descriptors,
  // so it goes under "fd" and not under "connection". The counters grow by the amount asked for,
  // not by one per refusal.
  if (e.Delta != 0) blocked.Get({"", scope, e.Type == TraceEvtTyp::BlockAddConn ? "fd" : resource}).Add(e.Delta);
}

// ---- collection -----------------------------------------------------------------------

using Label = prometheus::ClientMetric::Label;

// A family of the table with no children yet.
prometheus::MetricFamily family(size_t i) {
  const auto& c = kRcmgrCollectors[i];
  prometheus::MetricFamily f;
  f.name = c.name;
  f.help = c.help;
  f.type = c.kind == MetricKind::Gauge ? prometheus::MetricType::Gauge : prometheus::MetricType::Histogram;
  return f;
}

// Label names in ascending order, as prometheus-cpp lists them.
void gauge(prometheus::MetricFamily& f, std::vector<Label> labels, const gaugeCell& cell) {
  if (!cell.Shown()) return;
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = static_cast<double>(cell.Value());
  f.metric.push_back(std::move(m));
}

void histogram(prometheus::MetricFamily& f, std::vector<Label> labels, Hist h) {
  const auto r = stats::Read(h);
  const auto bounds = stats::Bounds(h);
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  uint64_t cumulative = 0;
  // The cells count each bucket separately while Prometheus expects running totals: counts of 2,
  // 0, 1 are listed as 2, 2, 3. The extra last bucket gets an infinite bound, and its running
  // total serves as the sample count, so the two agree.
  for (size_t b = 0; b < r.counts.size(); ++b) {
    cumulative += r.counts[b];
    m.histogram.bucket.push_back({cumulative, b < bounds.size() ? bounds[b] : std::numeric_limits<double>::infinity()});
  }
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = r.sum;
  f.metric.push_back(std::move(m));
}

void dirHistograms(prometheus::MetricFamily& f, Hist in, Hist out) {
  histogram(f, {{"dir", "inbound"}}, in);
  histogram(f, {{"dir", "outbound"}}, out);
}

// The stream family also has children per protocol, so its wide gauges take an empty protocol
// label to keep the label names alike. The loop holds pointers to the arrays because cells contain
// atomics and cannot be copied.
void wideGauges(prometheus::MetricFamily& f, const gaugeCell (&system)[2], const gaugeCell (&transient)[2],
                bool withProtocol) {
  for (int d : {0, 1}) {
    for (auto [scope, cells] : {std::pair{"system", &system}, std::pair{"transient", &transient}}) {
      std::vector<Label> l{{"dir", std::string(kDirs[d])}};
      if (withProtocol) l.push_back({"protocol", ""});
      l.push_back({"scope", scope});
      gauge(f, std::move(l), (*cells)[d]);
    }
  }
}

class collectable final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    auto& c = Cells();
    std::vector<prometheus::MetricFamily> fams;
    // Families without samples are created as well, so that positions here match the table; the
    // empty ones are dropped only at the end.
    for (size_t i = 0; i < std::size(kRcmgrCollectors); ++i) fams.push_back(family(i));
    // The histograms by direction and the unlabelled ones, by their place in the table.
    const std::tuple<size_t, Hist, Hist> byDir[] = {
        {1, Hist::PeerConnsIn, Hist::PeerConnsOut},     {2, Hist::PreviousPeerConnsIn, Hist::PreviousPeerConnsOut},
        {4, Hist::PeerStreamsIn, Hist::PeerStreamsOut}, {5, Hist::PreviousPeerStreamsIn, Hist::PreviousPeerStreamsOut}};
    for (auto [i, in, out] : byDir) dirHistograms(fams[i], in, out);
    const std::pair<size_t, Hist> plain[] = {
        {7, Hist::PeerMemory}, {8, Hist::PreviousPeerMemory}, {9, Hist::ConnMemory}, {10, Hist::PreviousConnMemory}};
    for (auto [i, h] : plain) histogram(fams[i], {}, h);
    wideGauges(fams[0], c.connsSystem, c.connsTransient, false);
    wideGauges(fams[3], c.streamsSystem, c.streamsTransient, true);
    for (const auto& ch : c.streamsProtocol.Children()) {
      gauge(fams[3], {{"dir", ch.values[0]}, {"protocol", ch.values[1]}, {"scope", "protocol"}}, *ch.cell);
    }
    gauge(fams[6], {{"protocol", ""}, {"scope", "system"}}, c.memorySystem);
    gauge(fams[6], {{"protocol", ""}, {"scope", "transient"}}, c.memoryTransient);
    for (const auto& ch : c.memoryProtocol.Children()) {
      gauge(fams[6], {{"protocol", ch.values[0]}, {"scope", "protocol"}}, *ch.cell);
    }
    gauge(fams[11], {{"scope", "system"}}, c.fdsSystem);
    gauge(fams[11], {{"scope", "transient"}}, c.fdsTransient);
    for (const auto& ch : c.blocked.Children()) {
      // The cell's values are stored as dir, scope, resource, but the labels are listed by name,
      // so indices 2 and 1 change places.
      gauge(fams[12], {{"dir", ch.values[0]}, {"resource", ch.values[2]}, {"scope", ch.values[1]}}, *ch.cell);
    }
    std::vector<prometheus::MetricFamily> out;
    for (auto& f : fams) {
      if (!f.metric.empty()) out.push_back(std::move(f));  // a family is listed once it has a child
    }
    return out;
  }
};

std::shared_ptr<collectable> theCollectable() {
  // The shared pointer is allocated once and not destroyed, so the object outlasts static
  // destruction and repeated calls return the same one.
  static auto* c = new std::shared_ptr<collectable>(std::make_shared<collectable>());
  return *c;
}

}  // namespace

void MustRegisterWith(prometheus::Registry& reg) {
  // The families are claimed in `reg` so that a clash with another collector aborts
  // as before; their samples come from the cells, gathered by CollectDefaultMetrics.
  metricshelper::RegisterCollectors(reg, kRcmgrCollectors);
  auto& c = Cells();
  // These gauges are listed at once, with 0 until an event arrives. Stream gauges are left out and
  // appear with their first change.
  for (auto* g : {&c.connsSystem[0], &c.connsSystem[1], &c.connsTransient[0], &c.connsTransient[1], &c.memorySystem,
                  &c.memoryTransient, &c.fdsSystem, &c.fdsTransient}) {
    g->Show();
  }
  vantle::util::RegisterDefaultCollectable(theCollectable());
  // Set last: the release store pairs with the acquire load in ConsumeEvent, so a thread that sees
  // true also sees the registration above completed.
  registered.store(true, std::memory_order_release);
}

// Tests the name in the same order as memoryUpdate, so both paths choose the same destination;
// keep them in step. Peer and connection sinks carry no cell because their values go into
// histograms. The gauge pointers stay valid since cells are not destroyed.
memorySink MemorySinkFor(std::string_view name) {
  using K = memorySink::kind;
  if (!PeerStrInScopeName(name).empty()) return {K::peer};
  if (IsConnScope(name)) return {K::conn};
  if (IsSystemScope(name)) return {K::gauge, &Cells().memorySystem};
  if (IsTransientScope(name)) return {K::gauge, &Cells().memoryTransient};
  if (auto proto = ParseProtocolScopeName(name); !proto.empty()) return {K::gauge, &Cells().memoryProtocol.Get({proto})};
  return {};
}

void MemoryGone(const memorySink& sink, const std::atomic<int64_t>& counter) {
  // Must run while the counter is still alive, as Untrack copies its last value into the gauge. If
  // the gauge has since moved on to another counter, it is left as it is.
  if (sink.k == memorySink::kind::gauge) sink.gauge->Untrack(&counter);
}

StatsTraceReporter::StatsTraceReporter() = default;

std::shared_ptr<StatsTraceReporter> NewStatsTraceReporter() { return std::make_shared<StatsTraceReporter>(); }

void StatsTraceReporter::ConsumeEvent(const TraceEvt& e) {
  // Events before registration are dropped, not queued.
  if (!registered.load(std::memory_order_acquire)) return;
  switch (e.Type) {
    case TraceEvtTyp::AddStream:
    case TraceEvtTyp::RemoveStream: streamsUpdate(e); break;
    case TraceEvtTyp::AddConn:
    case TraceEvtTyp::RemoveConn: connsUpdate(e); break;
    case TraceEvtTyp::ReserveMemory:
    case TraceEvtTyp::ReleaseMemory: memoryUpdate(e); break;
    case TraceEvtTyp::BlockAddConn: blockUpdate(e, "connection"); break;
    case TraceEvtTyp::BlockAddStream: blockUpdate(e, "stream"); break;
    case TraceEvtTyp::BlockReserveMemory: blockUpdate(e, "memory"); break;
    default: break;
  }
}

}  // namespace p2p::rcmgr
