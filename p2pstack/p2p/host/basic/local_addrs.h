// The machine's addresses as the host expands wildcard listeners with them: the
// preferred source of each family's default route (plus the loopback addresses), or
// every interface address when no source is known; and every interface address but
// IPv6 link-local ones. Reads the calling thread's network namespace. Thread safe, but
// a pair of back-offs belongs to one caller at a time.
#pragma once

#include <optional>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "platform/ip.h"
#include "p2pstack/multiaddr/multiaddr.h"
#include "p2pstack/p2p/host/basic/backoff.h"

namespace p2p::basichost {

// The default route of `af` (AF_INET or AF_INET6) is its lowest-metric default unicast
// route, with or without a gateway. Its source is the route's preferred source, else
// the one the kernel picks for the route's gateway; none when neither is known. Fails
// when there is no default route or the table cannot be read.
vantle::util::Result<std::optional<vantle::platform::IPAddr>> defaultRouteSource(int af);

struct LocalAddrs {
  std::vector<multiaddr::Multiaddr> filtered;
  std::vector<multiaddr::Multiaddr> all;
};

// One refresh. A family's route lookup runs only outside its back-off; a failed
// interface listing gives the two loopback addresses for both lists.
LocalAddrs readLocalAddrs(ExpBackoff& v4, ExpBackoff& v6, const vantle::util::Clock& clock);

}  // namespace p2p::basichost
