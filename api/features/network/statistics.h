// What a message on the traffic-statistics WebSocket asks for: the series of one of
// the three recorded interfaces and how many of its newest samples.
//
// A message that is not the JSON of a statistics request asks for nothing (it gets no
// reply). An empty or missing `iface` names the WAN interface's series, "dp-tun0" and
// "cp-tun0" the planes' tunnels, any other name no series (an empty reply); a
// `time_length` of 0 or below (or missing) asks for the default 300 samples.
//
// The replies read the series that UseTrafficSeries names: a copy of the newest
// samples taken under the series' lock.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/management.h"

namespace vantle::network {
class TrafficSeries;
}

namespace vantle::api::features::network {

inline constexpr std::int64_t kDefaultStatisticsSamples = 300;

enum class TrafficSource { kWAN, kDataPlane, kControlPlane, kNone };

struct StatisticsRequest {
  TrafficSource source = TrafficSource::kWAN;
  std::size_t samples = kDefaultStatisticsSamples;  // at least 1
};

TrafficSource SourceOf(std::string_view iface);
std::optional<StatisticsRequest> ParseStatisticsRequest(std::string_view message);

// The series the socket reads, owned by whoever records them (the daemon's start);
// they must outlive every reader. Until set, every series is empty.
struct TrafficSeriesSet {
  vantle::network::TrafficSeries* wan = nullptr;
  vantle::network::TrafficSeries* dataplane = nullptr;
  vantle::network::TrafficSeries* controlplane = nullptr;
};
void UseTrafficSeries(TrafficSeriesSet series);

// The reply to one request: the newest samples of its series, status true.
model::network::Traffic StatisticsReply(const StatisticsRequest& request);

}  // namespace vantle::api::features::network
