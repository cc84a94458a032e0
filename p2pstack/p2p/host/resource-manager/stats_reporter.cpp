#include "p2pstack/p2p/host/resource-manager/stats_reporter.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <array>
#include <atomic>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"

namespace p2p::rcmgr {
namespace {

using metricshelper::Collector;
using metricshelper::MetricKind;
using GaugeFamily = prometheus::Family<prometheus::Gauge>;
using HistogramFamily = prometheus::Family<prometheus::Histogram>;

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

const prometheus::Histogram::BucketBoundaries& countBuckets() {
  static const auto* b = new prometheus::Histogram::BucketBoundaries{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 32, 64, 128, 256};
  return *b;
}

const prometheus::Histogram::BucketBoundaries& memoryBuckets() {
  static const auto* b = new prometheus::Histogram::BucketBoundaries{
      1024, 4096, 32768, 1048576, 33554432, 268435456, 536870912, 1073741824, 2147483648.0, 4294967296.0};
  return *b;
}

// One histogram per direction, bound at start.
struct dirHistograms {
  prometheus::Histogram* inbound;
  prometheus::Histogram* outbound;
};

struct collectors {
  GaugeFamily* conns;
  prometheus::Gauge* connsInboundSystem;
  prometheus::Gauge* connsInboundTransient;
  prometheus::Gauge* connsOutboundSystem;
  prometheus::Gauge* connsOutboundTransient;
  dirHistograms peerConns, previousPeerConns;
  GaugeFamily* streams;
  dirHistograms peerStreams, previousPeerStreams;
  GaugeFamily* memory;
  prometheus::Gauge* memorySystem;  // the memory of every connection and stream passes here
  prometheus::Gauge* memoryTransient;
  prometheus::Histogram* peerMemory;
  prometheus::Histogram* previousPeerMemory;
  prometheus::Histogram* connMemory;
  prometheus::Histogram* previousConnMemory;
  prometheus::Gauge* fdsSystem;
  prometheus::Gauge* fdsTransient;
  GaugeFamily* blockedResources;
};

dirHistograms bindDirs(metricshelper::RegisteredFamily f) {
  auto* fam = std::get<HistogramFamily*>(f);
  return {&fam->Add({{"dir", "inbound"}}, countBuckets()), &fam->Add({{"dir", "outbound"}}, countBuckets())};
}

prometheus::Histogram* bindMemory(metricshelper::RegisteredFamily f) {
  return &std::get<HistogramFamily*>(f)->Add({}, memoryBuckets());
}

// Set once the collectors exist; until a node registers them the reporters have
// nothing to update (a node without metrics leaves no family behind).
std::atomic<const collectors*> registered{nullptr};

// Made once per process in the process-wide registry, on the first registration;
// never destroyed, since resource managers may report from threads that outlive main.
const collectors& theCollectors() {
  static const collectors* c = [] {
    auto f = metricshelper::RegisterCollectors(vantle::util::DefaultMetricsRegistry(), kRcmgrCollectors);
    auto* k = new collectors;
    k->conns = std::get<GaugeFamily*>(f[0]);
    k->connsInboundSystem = &k->conns->Add({{"dir", "inbound"}, {"scope", "system"}});
    k->connsInboundTransient = &k->conns->Add({{"dir", "inbound"}, {"scope", "transient"}});
    k->connsOutboundSystem = &k->conns->Add({{"dir", "outbound"}, {"scope", "system"}});
    k->connsOutboundTransient = &k->conns->Add({{"dir", "outbound"}, {"scope", "transient"}});
    k->peerConns = bindDirs(f[1]);
    k->previousPeerConns = bindDirs(f[2]);
    k->streams = std::get<GaugeFamily*>(f[3]);
    k->peerStreams = bindDirs(f[4]);
    k->previousPeerStreams = bindDirs(f[5]);
    k->memory = std::get<GaugeFamily*>(f[6]);
    k->memorySystem = &k->memory->Add({{"scope", "system"}, {"protocol", ""}});
    k->memoryTransient = &k->memory->Add({{"scope", "transient"}, {"protocol", ""}});
    k->peerMemory = bindMemory(f[7]);
    k->previousPeerMemory = bindMemory(f[8]);
    k->connMemory = bindMemory(f[9]);
    k->previousConnMemory = bindMemory(f[10]);
    auto* fds = std::get<GaugeFamily*>(f[11]);
    k->fdsSystem = &fds->Add({{"scope", "system"}});
    k->fdsTransient = &fds->Add({{"scope", "transient"}});
    k->blockedResources = std::get<GaugeFamily*>(f[12]);
    return k;
  }();
  return *c;
}

// Children already found, by family and label values. A family keeps every child it
// made for as long as it lives (and these live as long as the process), so keeping
// the pointers holds nothing more; it spares the per-event building and hashing of a
// label map, which was most of a stream's cost in the manager.
class childCache {
 public:
  prometheus::Gauge* find(std::string_view key) const {
    std::shared_lock lk(mu);
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : it->second;
  }
  void add(std::string_view key, prometheus::Gauge* g) {
    std::unique_lock lk(mu);
    byKey.emplace(std::string(key), g);
  }

 private:
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, prometheus::Gauge*, textHash, std::equal_to<>> byKey;
};

childCache& knownChildren() {
  static auto* c = new childCache;  // never destroyed, like the collectors
  return *c;
}

using LabelList = std::initializer_list<std::pair<const char*, std::string_view>>;

// The cache key of a child: the family's address, then each value closed by a unit
// separator. False when it does not fit (such a child is looked up every time).
bool childKey(GaugeFamily* fam, LabelList labels, std::array<char, 256>& buf, std::string_view& key) {
  size_t n = sizeof(fam);
  std::memcpy(buf.data(), &fam, n);
  for (const auto& l : labels) {
    if (n + l.second.size() + 1 > buf.size()) return false;
    std::memcpy(buf.data() + n, l.second.data(), l.second.size());
    n += l.second.size();
    buf[n++] = '\x1f';
  }
  key = std::string_view(buf.data(), n);
  return true;
}

// A child of a labelled family, looked up from label values written into a pooled
// list the first time.
prometheus::Gauge& lookUp(GaugeFamily* fam, LabelList labels) {
  auto tags = metricshelper::GetStringSlice();
  for (const auto& l : labels) tags->emplace_back(l.second);
  prometheus::Labels m;
  size_t i = 0;
  for (const auto& l : labels) m.emplace(l.first, (*tags)[i++]);
  tags->clear();
  metricshelper::PutStringSlice(std::move(tags));
  return fam->Add(m);
}

prometheus::Gauge& child(GaugeFamily* fam, LabelList labels) {
  std::array<char, 256> buf;
  std::string_view key;
  if (!childKey(fam, labels, buf, key)) return lookUp(fam, labels);
  if (auto* g = knownChildren().find(key)) return *g;
  auto& g = lookUp(fam, labels);
  knownChildren().add(key, &g);
  return g;
}

// A change of one side of a peer's (or connection's) holdings: the old value into the
// previous-value histogram, the new one into the current-value one.
void observeChange(int64_t delta, int64_t now, prometheus::Histogram* previous, prometheus::Histogram* current) {
  if (delta == 0) return;
  if (int64_t prev = now - delta; prev != 0) previous->Observe(static_cast<double>(prev));
  if (now != 0) current->Observe(static_cast<double>(now));
}

// The scope of system-wide counts, or "" when the scope is neither.
std::string_view wideScope(std::string_view name) {
  return IsSystemScope(name) || IsTransientScope(name) ? name : std::string_view();
}

void streamsUpdate(const collectors& c, const TraceEvt& e) {
  if (!PeerStrInScopeName(e.Name).empty()) {
    observeChange(e.DeltaOut, e.StreamsOut, c.previousPeerStreams.outbound, c.peerStreams.outbound);
    observeChange(e.DeltaIn, e.StreamsIn, c.previousPeerStreams.inbound, c.peerStreams.inbound);
    return;
  }
  for (auto [delta, count, dir] : {std::tuple{e.DeltaOut, e.StreamsOut, "outbound"},
                                   std::tuple{e.DeltaIn, e.StreamsIn, "inbound"}}) {
    if (delta == 0) continue;
    if (auto wide = wideScope(e.Name); !wide.empty()) {
      child(c.streams, {{"dir", dir}, {"scope", wide}, {"protocol", ""}}).Set(static_cast<double>(count));
    } else if (auto proto = ParseProtocolScopeName(e.Name); !proto.empty()) {
      child(c.streams, {{"dir", dir}, {"scope", "protocol"}, {"protocol", proto}}).Set(static_cast<double>(count));
    } else {
      return;
    }
  }
}

// A bound gauge set to `v`; storing an unchanged value is skipped, since a store is
// most of an update's cost and the gauge reads the same either way.
void setBound(prometheus::Gauge* g, int64_t v) {
  const auto d = static_cast<double>(v);
  if (g->Value() != d) g->Set(d);
}

void connsUpdate(const collectors& c, const TraceEvt& e) {
  if (!PeerStrInScopeName(e.Name).empty()) {
    observeChange(e.DeltaOut, e.ConnsOut, c.previousPeerConns.outbound, c.peerConns.outbound);
    observeChange(e.DeltaIn, e.ConnsIn, c.previousPeerConns.inbound, c.peerConns.inbound);
    return;
  }
  if (IsConnScope(e.Name)) return;
  const bool system = IsSystemScope(e.Name), transient = IsTransientScope(e.Name);
  if (!system && !transient) return;
  setBound(system ? c.connsInboundSystem : c.connsInboundTransient, e.ConnsIn);
  setBound(system ? c.connsOutboundSystem : c.connsOutboundTransient, e.ConnsOut);
  if (e.Delta != 0) setBound(system ? c.fdsSystem : c.fdsTransient, e.FD);
}

void memoryUpdate(const collectors& c, const TraceEvt& e) {
  if (!PeerStrInScopeName(e.Name).empty()) {
    observeChange(e.Delta, e.Memory, c.previousPeerMemory, c.peerMemory);
  } else if (IsConnScope(e.Name)) {
    observeChange(e.Delta, e.Memory, c.previousConnMemory, c.connMemory);
  } else if (IsSystemScope(e.Name)) {
    c.memorySystem->Set(static_cast<double>(e.Memory));
  } else if (IsTransientScope(e.Name)) {
    c.memoryTransient->Set(static_cast<double>(e.Memory));
  } else if (auto proto = ParseProtocolScopeName(e.Name); !proto.empty()) {
    child(c.memory, {{"scope", "protocol"}, {"protocol", proto}}).Set(static_cast<double>(e.Memory));
  }
}

void blockUpdate(const collectors& c, const TraceEvt& e, std::string_view resource) {
  std::string_view scope = e.Name.substr(0, e.Name.find(':'));
  scope = scope.substr(0, scope.find('-'));
  if (e.DeltaIn != 0) {
    child(c.blockedResources, {{"dir", "inbound"}, {"scope", scope}, {"resource", resource}})
        .Increment(static_cast<double>(e.DeltaIn));
  }
  if (e.DeltaOut != 0) {
    child(c.blockedResources, {{"dir", "outbound"}, {"scope", scope}, {"resource", resource}})
        .Increment(static_cast<double>(e.DeltaOut));
  }
  if (e.Delta != 0) {
    std::string_view what = e.Type == TraceEvtTyp::BlockAddConn ? "fd" : resource;
    child(c.blockedResources, {{"dir", ""}, {"scope", scope}, {"resource", what}})
        .Increment(static_cast<double>(e.Delta));
  }
}

}  // namespace

void MustRegisterWith(prometheus::Registry& reg) {
  registered.store(&theCollectors(), std::memory_order_release);
  metricshelper::RegisterCollectors(reg, kRcmgrCollectors);
}

StatsTraceReporter::StatsTraceReporter() = default;

std::shared_ptr<StatsTraceReporter> NewStatsTraceReporter() { return std::make_shared<StatsTraceReporter>(); }

void StatsTraceReporter::ConsumeEvent(const TraceEvt& e) {
  const collectors* k = registered.load(std::memory_order_acquire);
  if (!k) return;
  const collectors& c = *k;
  switch (e.Type) {
    case TraceEvtTyp::AddStream:
    case TraceEvtTyp::RemoveStream: streamsUpdate(c, e); break;
    case TraceEvtTyp::AddConn:
    case TraceEvtTyp::RemoveConn: connsUpdate(c, e); break;
    case TraceEvtTyp::ReserveMemory:
    case TraceEvtTyp::ReleaseMemory: memoryUpdate(c, e); break;
    case TraceEvtTyp::BlockAddConn: blockUpdate(c, e, "connection"); break;
    case TraceEvtTyp::BlockAddStream: blockUpdate(c, e, "stream"); break;
    case TraceEvtTyp::BlockReserveMemory: blockUpdate(c, e, "memory"); break;
    default: break;
  }
}

}  // namespace p2p::rcmgr
