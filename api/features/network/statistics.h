// What a message on the traffic-statistics WebSocket asks for: the series of one of
// the three recorded interfaces and how many of its newest samples.
//
// A message that is not the JSON of a statistics request asks for nothing (it gets no
// reply). An empty or missing `iface` names the WAN interface's series, "dp-tun0" and
// "cp-tun0" the planes' tunnels, any other name no series (an empty reply); a
// `time_length` of 0 or below (or missing) asks for the default 300 samples.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantle::api::features::network {

inline constexpr std::int64_t kDefaultStatisticsSamples = 300;

enum class TrafficSource { kWAN, kDataPlane, kControlPlane, kNone };

struct StatisticsRequest {
  TrafficSource source = TrafficSource::kWAN;
  std::size_t samples = kDefaultStatisticsSamples;  // at least 1
};

TrafficSource SourceOf(std::string_view iface);
std::optional<StatisticsRequest> ParseStatisticsRequest(std::string_view message);

}  // namespace vantle::api::features::network
