// The data plane's relay-assisted UDP hole punching: the runtime of internal/overlay
// with the data plane's lines, its route guard, the peer-table skip, the hole-punch hub
// events and the bypass routes kept while all traffic goes to a directly connected exit
// node.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/overlay/holepunch.h"

namespace vantle::dataplane::tun {
class TUN;
class EndpointRoutes;
}  // namespace vantle::dataplane::tun

namespace vantle::dataplane::overlay {

extern const vantle::overlay::HolePunchPlaneTable kDataPlaneHolePunch;

// The route-to-exit state as the plane holds it.
struct RouteToExitView {
  std::string exit;        // RouteToExit: the exit node in use, empty: none
  std::string connStatus;  // RouteToExitConnStatus
  std::vector<std::string> subnets;  // RouteSubnetToExitList
};

// Where the bypass host routes go: a TUN device's end-point routes, or (tests, the test
// node) a set of its own.
struct BypassRoutes {
  std::function<util::Status(std::string_view endpoint)> add, remove;
};
BypassRoutes BypassVia(tun::TUN& tun);
BypassRoutes BypassVia(tun::EndpointRoutes& routes);

struct HolePunchInputs {
  // Neighbour identifier text -> device name, from the link-status map.
  std::function<std::map<std::string, std::string>()> neighbours;
  std::function<std::string()> tunnelAddress;
  // A snapshot of the peer table's keys (tunnel addresses and shared subnets).
  std::function<std::vector<std::string>()> peerTableKeys;
  std::function<RouteToExitView()> routeToExit;
  BypassRoutes bypass;  // empty: no bypass routes
  vantle::overlay::HolePunchSuccessCallback onSuccess;
  // Tests.
  util::TimerService* timers = nullptr;
  std::shared_ptr<vantle::overlay::PunchNet> net;
  std::function<void(const vantle::overlay::PunchTaskArgs&)> startTask;
  std::function<void(const std::string&)> afterSend;
  std::function<void()> afterMessage;
  std::function<void(const std::string&)> afterTask;
  std::chrono::seconds punchPause = vantle::overlay::kPunchPause;
  std::chrono::seconds punchDialLimit = vantle::overlay::kPunchDialLimit;
};

// Whether the IPv4 value is one of the keys: a tunnel address equal to it, or a subnet
// (a key with "/") that holds it.
bool InPeerTable(const std::vector<std::string>& keys, const std::string& ipv4);

// All traffic to a directly connected exit node: no subnets routed to it, an exit, and
// its connection status exactly "direct".
bool ExitDirect(const RouteToExitView& v);

// Starts the runtime (returns at once); `relays` empty: the configured relay list.
std::shared_ptr<vantle::overlay::HolePunchRuntime> UDPHolePunchViaRelay(
    const util::ContextPtr& ctx, p2p::host::Host& host, vantle::overlay::HolePunchStages& stages,
    std::vector<std::string> relays, std::vector<std::string> identRelays, util::WaitGroup& wg,
    HolePunchInputs inputs);

}  // namespace vantle::dataplane::overlay
