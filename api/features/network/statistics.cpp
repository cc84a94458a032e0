#include "api/features/network/statistics.h"

#include "internal/network/traffic/traffic.h"
#include "model/json.h"
#include "model/management.h"

namespace vantle::api::features::network {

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
  const std::int64_t n = in.TimeLength > 0 ? in.TimeLength : kDefaultStatisticsSamples;
  // Nothing holds more than a full window; the cap keeps the size in range.
  r.samples = static_cast<std::size_t>(std::min<std::int64_t>(n, vantle::network::kTrafficWindow));
  return r;
}

}  // namespace vantle::api::features::network
