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
// Thread safety: the handlers may be called from any thread.
#pragma once

#include <cstddef>

#include "api/features/network/statistics.h"
#include "internal/webServer/context.h"

namespace vantle::api::features::network {

inline constexpr std::size_t kPendingStatisticsRequests = 16;

webserver::HandlerFunc GetNetworkStatistics();  // GET /network/statistics/ws
webserver::HandlerFunc GetNATType();            // GET /network/nat/type

}  // namespace vantle::api::features::network
