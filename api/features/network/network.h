// The network routes under "/api/v1/network": the per-second traffic series of the
// WAN interface and the two tunnels over a WebSocket, and the NAT type of the local
// network with its rating for direct links.
//
// The statistics socket answers each request message (statistics.h) with one text
// message, the JSON of the series' newest samples and a line feed; it sends nothing
// of its own and ignores messages that are not requests. Each reply is a copy taken
// under the series' lock, so its three lists have one length. Replies are written in
// order off the server's threads; a client that sends faster than it reads has at
// most kPendingStatisticsRequests requests waiting (the oldest go), and one whose reply
// is not taken within 5 s is closed.
//
// The NAT route waits for the detection (up to a minute, behind any detection already
// running) and always answers a rating, "Unknown" when nothing was decided.
//
// Thread safety: the handlers and UseTrafficSeries may be called from any thread.
#pragma once

#include <cstddef>

#include "api/features/network/statistics.h"
#include "internal/webServer/context.h"
#include "model/management.h"

namespace vantle::network {
class TrafficSeries;
}

namespace vantle::api::features::network {

inline constexpr std::size_t kPendingStatisticsRequests = 16;

webserver::HandlerFunc GetNetworkStatistics();  // GET /network/statistics/ws
webserver::HandlerFunc GetNATType();            // GET /network/nat/type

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
