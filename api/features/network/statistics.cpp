/*
 * Turns a request message into a source and a sample count, and that pair into a reply copied from
 * the matching traffic series. The series are reached through three global pointers, set by
 * UseTrafficSeries and loaded at each reply, so a change reaches sockets that are already open. An
 * unknown interface, or a source whose pointer is null, gives a reply with empty lists.
 */
#include "api/features/network/statistics.h"

#include <algorithm>
#include <atomic>

#include "internal/network/traffic/traffic.h"
#include "model/json.h"
#include "model/management.h"

namespace vantle::api::features::network {
namespace {

// Not owned here: whoever sets a series must keep it alive while replies may read it.
std::atomic<vantle::network::TrafficSeries*> g_wan{nullptr};
std::atomic<vantle::network::TrafficSeries*> g_dataplane{nullptr};
std::atomic<vantle::network::TrafficSeries*> g_controlplane{nullptr};

vantle::network::TrafficSeries* SeriesOf(TrafficSource s) {
  switch (s) {
    case TrafficSource::kWAN: return g_wan.load();
    case TrafficSource::kDataPlane: return g_dataplane.load();
    case TrafficSource::kControlPlane: return g_controlplane.load();
    case TrafficSource::kNone: break;
  }
  return nullptr;
}

}  // namespace

TrafficSource SourceOf(std::string_view iface) {
  if (iface.empty()) return TrafficSource::kWAN;
  if (iface == vantle::network::kDataPlaneSeriesIface) return TrafficSource::kDataPlane;
  if (iface == vantle::network::kControlPlaneSeriesIface) return TrafficSource::kControlPlane;
  return TrafficSource::kNone;
}

std::optional<StatisticsRequest> ParseStatisticsRequest(std::string_view message) {
  model::network::GetStatisticsInput in;
  if (!model::FromJson(message, in)) return std::nullopt;
  StatisticsRequest r;
  r.source = SourceOf(in.Iface);
  // Zero and negative lengths take the default, so the cast below never sees a negative number.
  const std::int64_t n = in.TimeLength > 0 ? in.TimeLength : kDefaultStatisticsSamples;
  // Nothing holds more than a full window; the cap keeps the size in range.
  r.samples = static_cast<std::size_t>(std::min<std::int64_t>(n, vantle::network::kTrafficWindow));
  return r;
}

void UseTrafficSeries(TrafficSeriesSet series) {
  g_wan.store(series.wan);
  g_dataplane.store(series.dataplane);
  g_controlplane.store(series.controlplane);
}

model::network::Traffic StatisticsReply(const StatisticsRequest& request) {
  model::network::Traffic t;
  // Loaded once, so the null test and the read use the same pointer.
  if (auto* series = SeriesOf(request.source)) t = series->Newest(request.samples);
  // A list left unset becomes an empty one, so the client gets [] for it.
  if (!t.Time) t.Time = std::vector<std::string>{};
  if (!t.Tx) t.Tx = std::vector<double>{};
  if (!t.Rx) t.Rx = std::vector<double>{};
  t.Status = true;
  return t;
}

}  // namespace vantle::api::features::network
